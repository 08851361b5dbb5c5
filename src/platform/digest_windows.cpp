// MD5 through CNG (bcrypt): one algorithm provider for the process, one
// hash object per digest, its memory kept by the system.
#ifdef _WIN32

// bcrypt.h needs the types windows.h declares.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "platform/digest.hpp"

namespace vexmoor::platform {
namespace {

// The cast to unsigned makes a negative status print as its bit pattern: -1 gives 0xFFFFFFFF.
[[noreturn]] void throw_digest_failure(const char* what, NTSTATUS status) {
  throw RuntimeFailure(fmt::format("{}: status 0x{:08X}", what, static_cast<unsigned long>(status)));
}

BCRYPT_ALG_HANDLE md5_provider() {
  // Opened on first use and shared by every digest until the process ends. If the lambda throws,
  // the static stays uninitialised and the next call tries again.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) throw_digest_failure("Cannot compute MD5 digests", status);
    return opened;
  }();
  return provider;
}

}  // namespace

struct Md5Digest::State {
  State() = default;
  ~State() { close(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Closes the previous hash first, so a restart leaks no handle. If creation then fails, the
  // exception leaves the digest without a running hash.
  void open() {
    close();
    const NTSTATUS status = ::BCryptCreateHash(md5_provider(), &hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) throw_digest_failure("Cannot start an MD5 digest", status);
  }
  void close() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    // Cleared so that a second close, from open() or the destructor, does not destroy the same
    // handle twice.
    hash = nullptr;
  }

  BCRYPT_HASH_HANDLE hash = nullptr;
};

Md5Digest::Md5Digest() : state_(std::make_unique<State>()) {
  reset();
}

Md5Digest::~Md5Digest() = default;
Md5Digest::Md5Digest(Md5Digest&&) noexcept = default;
Md5Digest& Md5Digest::operator=(Md5Digest&&) noexcept = default;

void Md5Digest::reset() {
  state_->open();
}

void Md5Digest::update(const void* data, std::size_t size) {
  // The CNG call takes a non-const pointer though it only reads the input, hence the const_cast.
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  // The length of one call is 32 bits wide.
  while (size > 0) {
    // 5 GiB (5368709120 bytes) goes as 4294967295 bytes, then 1073741825.
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = ::BCryptHashData(state_->hash, bytes, piece, 0);
    if (!BCRYPT_SUCCESS(status)) throw_digest_failure("Cannot compute an MD5 digest", status);
    bytes += piece;
    size -= piece;
  }
}

std::array<unsigned char, 16> Md5Digest::finish() {
  std::array<unsigned char, 16> digest{};
  const NTSTATUS status =
      ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) throw_digest_failure("Cannot compute an MD5 digest", status);
  // A hash created without the reusable flag cannot be used after finishing, so a new one is made
  // here; if that throws, the computed digest is not returned.
  reset();
  return digest;
}

}  // namespace vexmoor::platform

#endif  // _WIN32
