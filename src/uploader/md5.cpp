// The digest itself comes from the system's crypto library.
#include "uploader/md5.hpp"

namespace vexmoor::uploader {

void Md5::reset() {
  digest_.reset();
}

void Md5::update(const void* data, std::size_t size) {
  digest_.update(data, size);
}

std::string Md5::finish_hex() {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (const unsigned char byte : digest_.finish()) {
    // High nibble first, so a byte of 0xAF indexes 10 and then 15 and comes out as "af".
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 15];
  }
  return hex;
}

std::string md5_hex(std::string_view bytes) {
  Md5 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish_hex();
}

bool is_md5_etag(std::string_view etag) {
  if (etag.size() != 32) return false;
  // Upper-case digits pass as well, whereas finish_hex() writes lower case, so comparing the two
  // as text has to ignore case.
  for (char c : etag) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace vexmoor::uploader
