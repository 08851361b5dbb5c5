/*
 * Answers GET / with a fixed status object and GET /logs with the end of the log file. A /logs
 * request parses its line count, hands the file to read_log_tail off the loop, then resumes to
 * build the JSON. The documentation functions describe those answers separately, so a change to a
 * handler's members must be repeated there.
 */
#include "host/service_routes.hpp"

#include <deque>
#include <fstream>
#include <stdexcept>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "host/json_schema.hpp"
#include "host/logs.hpp"
#include "platform/system.hpp"

namespace vexmoor::host {
namespace {

// For "  ab " first is 2 and last is 3, so two characters are kept. Text of white space alone
// gives an empty string.
std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

namespace schema = http::schema;

http::RouteDoc root_doc() {
  return {.summary = "Whether the service is running",
          .answers = {schema::answer(200, "The service is running",
                                     schema::record({{"service", schema::constant("Vexmoor Transcoder")},
                                                     {"status", schema::constant("running")}}))}};
}

http::RouteDoc logs_doc() {
  http::Json lines = schema::integer("How many of the file's last lines to answer");
  // The same constant the handler falls back to, so the documented default follows it.
  lines["default"] = DEFAULT_LOG_LINES;
  const http::Json tail = schema::record(
      {{"status", schema::constant("ok")},
       {"log_file", schema::text("The log file's path")},
       {"lines",
        schema::array_of(schema::text(), "The last lines, oldest first, without surrounding white space")},
       {"total_lines", schema::integer("Every line of the file (0 when there is no file yet)")}});
  // The differing status constants keep this apart from the successful shape, as one_of needs.
  const http::Json unreadable = schema::record(
      {{"status", schema::constant("error")}, {"error", schema::text("Why the file could not be read")}});
  return {.summary = "The last lines of the service's log file",
          .query = {{"lines", "", std::move(lines)}},
          .answers = {schema::answer(200, "The lines, or why the file could not be read",
                                     schema::one_of({tail, unreadable})),
                      schema::invalid_request("`lines` is not an integer")}};
}

}  // namespace

LogTail read_log_tail(const std::filesystem::path& file, long long count) {
  LogTail tail;
  std::error_code ec;
  // A failed check also returns false here, so it gives the same empty tail as a missing file.
  if (!std::filesystem::exists(file, ec)) return tail;
  tail.exists = true;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + file.string());

  std::deque<std::string> kept;
  std::string line;
  // Tells an unfinished last line from a file that ends in a line ending: "a\nb" counts 2 lines,
  // "a\n" only 1.
  bool line_open = false;
  auto finish_line = [&] {
    ++tail.total_lines;
    if (count > 0) {
      // Converted only once the line is complete, so a character whose bytes fall in two buffers
      // is decoded whole. Blank lines are kept as empty strings and use up a place.
      kept.push_back(trimmed(to_valid_utf8(line)));
      // With count 2 and lines a, b, c, adding c makes three, so a is dropped. Memory therefore
      // holds at most count finished lines, plus one for a moment.
      if (kept.size() > static_cast<std::size_t>(count)) kept.pop_front();
    }
    line.clear();
    line_open = false;
  };
  // A line ends at \n, \r\n or \r; a final line without an ending still counts.
  char buffer[65536];
  // Lives outside the read loop because \r may end one buffer and its \n begin the next.
  // "a\r\n\r\nb" gives three lines: a, an empty one and b.
  bool after_cr = false;
  // The last, partly filled buffer makes read fail, yet its bytes still count; gcount is 0 only
  // when nothing is left.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      const char c = buffer[i];
      if (after_cr) {
        after_cr = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        finish_line();
        after_cr = c == '\r';
      } else {
        line.push_back(c);
        line_open = true;
      }
    }
  }
  // Reaching the end sets the fail and end flags as well, so only the bad flag marks a real read
  // error.
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  if (line_open) finish_line();
  tail.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return tail;
}

void add_service_routes(http::Router& router, std::string log_file_path) {
  router.add("GET", "/", [](http::Request&) -> Task<http::Response> {
    LOG_DEBUG(main_log(), "Root endpoint called");
    co_return http::Response::json({{"service", "Vexmoor Transcoder"}, {"status", "running"}});
  });
  router.describe("GET", "/", root_doc());

  router.add(
      "GET", "/logs", [path = std::move(log_file_path)](http::Request& request) -> Task<http::Response> {
        // Parsed outside the try, so a rejected `lines` does not turn into the "error" answer
        // below.
        const long long count = http::query_int(request, "lines", DEFAULT_LOG_LINES);
        std::string failure;
        LogTail tail;
        try {
          // The log is never rotated and may be large: read it off the loop.
          // Named first: g++ 12 may destroy a temporary made inside a co_await twice.
          const auto read = [path, count] { return read_log_tail(platform::path_from_utf8(path), count); };
          // The work holds its own copies of path and count, so it does not depend on the request
          // while it runs elsewhere.
          auto reading = run_blocking(read);
          tail = co_await std::move(reading);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (!failure.empty()) {
          LOG_ERROR(main_log(), "Failed to read logs: {}", failure);
          co_return http::Response::json({{"status", "error"}, {"error", failure}});
        }
        // A missing file is answered here too, with no lines and a total of 0.
        http::Json answer = {
            {"status", "ok"}, {"log_file", path}, {"lines", tail.lines}, {"total_lines", tail.total_lines}};
        co_return http::Response::json(answer);
      });
  router.describe("GET", "/logs", logs_doc());
}

}  // namespace vexmoor::host
