// MD5 through CommonCrypto, which is part of libSystem: nothing to ship.
#ifdef __APPLE__

#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <limits>

#include "common/errors.hpp"
#include "platform/digest.hpp"

// The system marks MD5 as unfit for security; here it only has to match
// what storage reports as an ETag.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace vexmoor::platform {

struct Md5Digest::State {
  CC_MD5_CTX context;
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {
  reset();
}

Md5Digest::~Md5Digest() = default;
Md5Digest::Md5Digest(Md5Digest&&) noexcept = default;
Md5Digest& Md5Digest::operator=(Md5Digest&&) noexcept = default;

void Md5Digest::reset() {
  if (CC_MD5_Init(&state_->context) != 1) throw RuntimeFailure("Cannot start an MD5 digest");
}

void Md5Digest::update(const void* data, std::size_t size) {
  // The length is 32 bits wide: larger blocks go in pieces.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto piece = static_cast<CC_LONG>(std::min<std::size_t>(size, std::numeric_limits<CC_LONG>::max()));
    if (CC_MD5_Update(&state_->context, bytes, piece) != 1)
      throw RuntimeFailure("Cannot compute an MD5 digest");
    bytes += piece;
    size -= piece;
  }
}

std::array<unsigned char, 16> Md5Digest::finish() {
  std::array<unsigned char, CC_MD5_DIGEST_LENGTH> digest{};
  if (CC_MD5_Final(digest.data(), &state_->context) != 1)
    throw RuntimeFailure("Cannot compute an MD5 digest");
  reset();
  return digest;
}

}  // namespace vexmoor::platform

#endif  // __APPLE__
