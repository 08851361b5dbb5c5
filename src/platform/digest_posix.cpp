// MD5 through OpenSSL's EVP interface.
#if !defined(_WIN32) && !defined(__APPLE__)

#include <openssl/evp.h>

#include "common/errors.hpp"
#include "platform/digest.hpp"

namespace vexmoor::platform {
namespace {

// Fetched once: an implicit fetch at every start would look the algorithm
// up in the provider tables again.
const EVP_MD* md5_algorithm() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // The static is set on the first call and kept for the life of the process, so a failed fetch
  // stays null and each later call throws below without trying again.
  static const EVP_MD* algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
#else
  static const EVP_MD* algorithm = EVP_md5();
#endif
  if (algorithm == nullptr)
    throw RuntimeFailure("Cannot compute MD5 digests: the crypto library offers none");
  return algorithm;
}

}  // namespace

// Owns the OpenSSL context. Copying is deleted because two owners would free the same context
// twice.
struct Md5Digest::State {
  State() : context(EVP_MD_CTX_new()) {
    if (context == nullptr) throw RuntimeFailure("Cannot compute an MD5 digest: out of memory");
  }
  ~State() { EVP_MD_CTX_free(context); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  EVP_MD_CTX* context;
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {
  reset();
}

Md5Digest::~Md5Digest() = default;
// A moved-from digest has a null state_, which the other methods use unchecked: only destroy it or
// assign to it.
Md5Digest::Md5Digest(Md5Digest&&) noexcept = default;
Md5Digest& Md5Digest::operator=(Md5Digest&&) noexcept = default;

void Md5Digest::reset() {
  // Initialising a used context drops its earlier input, so one context serves digest after
  // digest.
  if (EVP_DigestInit_ex(state_->context, md5_algorithm(), nullptr) != 1)
    throw RuntimeFailure("Cannot start an MD5 digest");
}

void Md5Digest::update(const void* data, std::size_t size) {
  // An empty block never reaches OpenSSL, so its pointer may be null.
  if (size > 0 && EVP_DigestUpdate(state_->context, data, size) != 1)
    throw RuntimeFailure("Cannot compute an MD5 digest");
}

std::array<unsigned char, 16> Md5Digest::finish() {
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size())
    throw RuntimeFailure("Cannot compute an MD5 digest");
  // A finalised context takes no more input until it is initialised again.
  reset();
  return digest;
}

}  // namespace vexmoor::platform

#endif  // !_WIN32 && !__APPLE__
