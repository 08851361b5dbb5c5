// FFmpeg's context tags carry heap addresses that change on every run; the
// lines quoted in a job's error keep the tag's name only.
#include <gtest/gtest.h>

#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

TEST(HeapAddressTest, TagsLoseTheirAddressesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"[dpx @ 0x55b0c1d2e3f0] Packing to 32bit required", "[dpx] Packing to 32bit required"},
      {"[tiff @ 0x5643867E1840] This format is not supported (bpp=96, 3 components)",
       "[tiff] This format is not supported (bpp=96, 3 components)"},
      {"[graph 0 input from stream 0:0 @ 0x55a712d4ee00] w:64 [Parsed_scale_0 @ 0x55a7] x",
       "[graph 0 input from stream 0:0] w:64 [Parsed_scale_0] x"},
      {"Error while decoding stream #0:0: Invalid data", "Error while decoding stream #0:0: Invalid data"},
      {"mail me @ 0xdead beef", "mail me @ 0xdead beef"},  // not a tag's end
      {"[x @ 0x]", "[x @ 0x]"},
      {"", ""},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(without_heap_addresses(line), expected) << line;
}

}  // namespace
}  // namespace vexmoor::transcoder
