#pragma once
// Cuts a byte stream that arrives in chunks of any size into lines. A line
// ends at "\n" or "\r"; "\r\n" counts as one end even when a chunk boundary
// falls between the two. Lines have no length limit. Without
// `carriage_return_ends_line` only "\n" ends a line (the "\r" stays in it).
#include <functional>
#include <string>
#include <string_view>

namespace vexmoor::transcoder {

class LineSplitter {
 public:
  using LineHandler = std::function<void(std::string_view)>;

  // `on_line` receives each line without its end.
  explicit LineSplitter(LineHandler on_line, bool carriage_return_ends_line = true)
      : on_line_(std::move(on_line)), line_ends_(carriage_return_ends_line ? "\r\n" : "\n") {}

  // Takes the next chunk of the stream.
  void feed(std::string_view chunk);

  // Ends the stream: a last line without a line end is delivered too.
  void finish();

 private:
  void emit(std::string_view line);

  LineHandler on_line_;
  const char* line_ends_;
  std::string partial_;    // the line begun in earlier chunks
  bool after_cr_ = false;  // the last byte seen was "\r"
};

}  // namespace vexmoor::transcoder
