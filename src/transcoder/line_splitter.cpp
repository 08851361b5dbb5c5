/*
 * Lines that lie whole inside one chunk go to the handler as views into that chunk without a copy;
 * only text that began in an earlier chunk is gathered in a buffer first.
 */
#include "transcoder/line_splitter.hpp"

namespace vexmoor::transcoder {

void LineSplitter::emit(std::string_view line) {
  if (on_line_) on_line_(line);
}

void LineSplitter::feed(std::string_view chunk) {
  std::size_t pos = 0;
  // An empty chunk must leave the flag set: "a\r", "" and "\nb" still count as one line end, with
  // no extra empty line.
  if (after_cr_ && !chunk.empty()) {
    after_cr_ = false;
    if (chunk.front() == '\n') pos = 1;  // the rest of a "\r\n"
  }
  while (pos < chunk.size()) {
    const std::size_t end = chunk.find_first_of(line_ends_, pos);
    if (end == std::string_view::npos) {
      partial_.append(chunk.substr(pos));
      return;
    }
    const std::string_view piece = chunk.substr(pos, end - pos);
    if (partial_.empty()) {
      emit(piece);
    } else {
      partial_.append(piece);
      // Moved out first so a handler that throws leaves no stale text behind.
      const std::string line = std::move(partial_);
      partial_.clear();
      emit(line);
    }
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos == chunk.size()) {
        after_cr_ = true;
      } else if (chunk[pos] == '\n') {
        ++pos;
      }
    }
  }
}

void LineSplitter::finish() {
  after_cr_ = false;
  if (partial_.empty()) return;
  const std::string line = std::move(partial_);
  partial_.clear();
  emit(line);
}

}  // namespace vexmoor::transcoder
