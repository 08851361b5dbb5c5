#pragma once
// MD5 from the system's crypto library (libcrypto on Linux, CommonCrypto on
// macOS, CNG on Windows): several times faster than a portable one, and kept up to date by
// the system. Only the bytes stream past; the digest ends at finish().
#include <array>
#include <cstddef>
#include <memory>

namespace vexmoor::platform {

class Md5Digest {
 public:
  // Throws RuntimeFailure when the system offers no MD5 (a FIPS-only setup).
  Md5Digest();
  ~Md5Digest();
  Md5Digest(Md5Digest&&) noexcept;
  Md5Digest& operator=(Md5Digest&&) noexcept;
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // Forgets every byte given so far.
  void reset();
  void update(const void* data, std::size_t size);
  // The digest of everything given since the last reset; starts afresh.
  std::array<unsigned char, 16> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexmoor::platform
