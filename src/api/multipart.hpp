#pragma once
// Streaming multipart/form-data parser. Upload bodies can be far larger than
// memory, so the parser hands part data on as it arrives and keeps only a
// part's header block and at most one partial delimiter (boundary + 4 bytes)
// between feeds. It knows nothing of sockets or HTTP: the caller feeds the
// body in chunks of any size and reacts to the callbacks.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexmoor::api {

// The body is not well-formed multipart/form-data, or breaks a limit.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data" Content-Type, or nullopt when the type differs or the
// boundary is missing or not a valid 1..70 character boundary.
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

// What a part's headers say about it.
struct PartInfo {
  std::string name;                     // form field name (may be empty, never absent)
  std::optional<std::string> filename;  // set for file parts; may be present but empty
  std::string content_type;             // as sent, else text/plain (field) or application/octet-stream (file)
};

// Bounds that keep memory and work finite whatever the client sends.
struct MultipartLimits {
  std::size_t max_header_bytes = 16 * 1024;    // one part's header block, line ends included
  std::size_t max_parts = 1000;                // parts per body
  std::size_t max_preamble_bytes = 16 * 1024;  // bytes allowed before the opening boundary
};

// Called in body order; a callback that throws aborts the parse (the exception leaves feed()).
struct MultipartHandlers {
  std::function<void(const PartInfo&)> on_part_begin;  // headers read, data follows
  std::function<void(std::string_view)> on_part_data;  // next non-empty slice; valid during the call only
  std::function<void()> on_part_end;                   // part complete, its closing delimiter checked
};

// Push parser for one body. After a MultipartError (or a callback's exception) the parser is spent:
// further feed() and finish() calls throw MultipartError.
class MultipartParser {
 public:
  // Throws std::invalid_argument when `boundary` is not a valid boundary.
  MultipartParser(std::string boundary, MultipartHandlers handlers, MultipartLimits limits = {});

  // Consumes the next bytes of the body; throws MultipartError on malformed input.
  void feed(std::string_view chunk);

  // Declares the body complete; throws MultipartError when the closing boundary was not seen.
  void finish();

  // True once the closing boundary has been read (anything fed afterwards is ignored).
  bool done() const { return state_ == State::epilogue; }

 private:
  enum class State { preamble, after_boundary, close_dash, padding, boundary_cr, headers, data, epilogue };

  std::size_t scan_for_delimiter(std::string_view chunk, std::size_t pos);
  void deliver(std::string_view bytes);
  void boundary_line_byte(char c);
  void end_part();
  void begin_part();
  void header_byte(char c);
  void header_line(std::string_view line);
  void headers_complete();

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartHandlers handlers_;
  MultipartLimits limits_;
  State state_ = State::preamble;
  std::size_t matched_ = 0;  // length of the delimiter prefix seen at the end of the previous chunk
  bool spent_ = false;
  bool part_open_ = false;
  std::size_t parts_ = 0;
  std::size_t preamble_bytes_ = 0;
  std::size_t header_bytes_ = 0;
  bool line_cr_ = false;
  std::string line_;
  bool have_disposition_ = false;
  bool have_content_type_ = false;
  PartInfo info_;
};

}  // namespace vexmoor::api
