// The multipart/form-data parser. The input's first line is a Content-Type
// value ("multipart/form-data; boundary=X") or else a bare boundary; the rest
// is the body. The body is parsed twice, whole and in small uneven chunks:
// chunk borders are invisible to a streaming parser, so both runs must see
// the same parts, the same bytes and the same outcome.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "api/multipart.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vexmoor;

struct Outcome {
  std::string events;  // parts and their bytes, in order
  bool failed = false;
  bool done = false;

  bool operator==(const Outcome&) const = default;
};

Outcome parse(const std::string& boundary, std::string_view body, std::size_t chunk_seed) {
  Outcome outcome;
  bool in_part = false;
  api::MultipartHandlers handlers;
  handlers.on_part_begin = [&](const api::PartInfo& info) {
    if (in_part) fuzz::fail("part begun inside a part");
    in_part = true;
    outcome.events +=
        "<" + info.name + "|" + info.filename.value_or("(none)") + "|" + info.content_type + ">";
  };
  handlers.on_part_data = [&](std::string_view bytes) {
    if (!in_part) fuzz::fail("data outside a part");
    if (bytes.empty()) fuzz::fail("empty data slice");
    outcome.events.append(bytes);
  };
  handlers.on_part_end = [&] {
    if (!in_part) fuzz::fail("part ended twice");
    in_part = false;
    outcome.events += "</>";
  };
  api::MultipartParser parser(boundary, handlers,
                              {.max_header_bytes = 512, .max_parts = 16, .max_preamble_bytes = 512});
  try {
    if (chunk_seed == 0) {
      parser.feed(body);
    } else {
      for (std::size_t pos = 0, step = 0; pos < body.size(); ++step) {
        const std::size_t n = 1 + (chunk_seed * (step + 3)) % 7;
        parser.feed(body.substr(pos, n));
        pos += n;
      }
    }
    parser.finish();
  } catch (const api::MultipartError&) {
    outcome.failed = true;
    // A spent parser keeps refusing.
    try {
      parser.feed("x");
      fuzz::fail("a spent parser accepted more input");
    } catch (const api::MultipartError&) {
    }
  }
  outcome.done = parser.done();
  if (!outcome.failed && in_part) fuzz::fail("finished with a part still open");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (fuzz::prepare_process(), true);
  (void)ready;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  std::string_view first_line = input.substr(0, line_end);
  if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
  const std::string_view body = input.substr(line_end + 1);

  std::string boundary;
  if (auto from_type = api::boundary_from_content_type(first_line)) {
    if (from_type->empty() || from_type->size() > 70) fuzz::fail("boundary outside 1..70 characters");
    boundary = *from_type;
  } else {
    boundary = std::string(first_line);
  }
  try {
    api::MultipartParser probe(boundary, {});
  } catch (const std::invalid_argument&) {
    return 0;
  }

  const Outcome whole = parse(boundary, body, 0);
  const Outcome chunked = parse(boundary, body, 1 + size % 5);
  if (!(whole == chunked)) fuzz::fail("whole and chunked parses differ");
  return 0;
}
