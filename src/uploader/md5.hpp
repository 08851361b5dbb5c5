#pragma once
// MD5 (RFC 1321) of bytes as they stream past, to compare with the ETag that
// object storage answers for a plain PUT: the digest of what it stored. A
// check against corruption in transit, not a security measure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/digest.hpp"

namespace vexmoor::uploader {

class Md5 {
 public:
  Md5() { reset(); }
  void reset();
  void update(const void* data, std::size_t size);
  // The digest of everything given since the last reset, as 32 lower-case
  // hex digits. Ends the digest: reset() before the next update().
  std::string finish_hex();

 private:
  platform::Md5Digest digest_;
};

std::string md5_hex(std::string_view bytes);

// Whether an ETag (enclosing quotes removed) is a plain MD5 digest: 32 hex
// digits. Multipart-style ("-N") and encrypted-object ETags are not.
bool is_md5_etag(std::string_view etag);

}  // namespace vexmoor::uploader
