/*
 * Checks an incremental multipart/form-data parser and the function that finds its boundary in a
 * Content-Type. body_of joins raw parts into a body; parse feeds that body in pieces of a chosen
 * size and gathers the callbacks into an Outcome, which is compared with the expected parts or
 * error. Many tests repeat a body over the sizes from chunk_sizes, because the result must not
 * depend on where the pieces are cut. Tests about hold-back, slices and the state after a failure
 * drive MultipartParser directly.
 */
#include "api/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexmoor::api {
namespace {

// Must stay longer than 20 characters and contain capitals: the delimiter look-alikes below take
// its first 20 characters, or its lower-case form, as something that is not the boundary.
const std::string kBoundary = "----VexmoorFormBoundary7MA4YWxkTrZu0gW";

// What the callbacks told about one part. A missing filename and an empty one are different values
// here, as they are to the parser.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
  // Set by on_part_end alone, so a part that was begun but cut short never equals an expected one.
  bool ended = false;
  bool operator==(const Part&) const = default;
};

// Found by GoogleTest through the namespace of Part. Only the first 64 bytes of the data are
// printed, with the full size, so a failed comparison of a 200 KiB part stays readable.
void PrintTo(const Part& p, std::ostream* os) {
  *os << "{name=" << ::testing::PrintToString(p.name) << " filename=" << ::testing::PrintToString(p.filename)
      << " type=" << ::testing::PrintToString(p.content_type) << " data(" << p.data.size()
      << ")=" << ::testing::PrintToString(p.data.substr(0, 64)) << " ended=" << p.ended << "}";
}

// Compared as a whole when two chunkings must agree: the parts, how far they got, the message and
// the call that reported it all have to match.
struct Outcome {
  std::vector<Part> parts;
  std::optional<std::string> error;  // MultipartError message
  bool error_in_finish = false;
  bool operator==(const Outcome&) const = default;
};

// Feeds `body` in pieces of `chunk` bytes, then finishes, collecting what comes out.
// Any exception other than MultipartError escapes and fails the test.
Outcome parse(std::string_view body, std::size_t chunk, const std::string& boundary = kBoundary,
              MultipartLimits limits = {}) {
  Outcome out;
  bool in_part = false;
  MultipartHandlers handlers;
  // The handlers also check the order of calls: begin, any number of data calls, end, and no part
  // inside another. They capture locals by reference, which is sound because the parser does not
  // outlive this function.
  handlers.on_part_begin = [&](const PartInfo& info) {
    EXPECT_FALSE(in_part) << "part began inside another";
    in_part = true;
    out.parts.push_back({info.name, info.filename, info.content_type, {}, false});
  };
  handlers.on_part_data = [&](std::string_view bytes) {
    // The parser must not report empty slices. An empty part therefore shows as a begin and an end
    // with no data call between them.
    EXPECT_FALSE(bytes.empty());
    if (!in_part) {
      ADD_FAILURE() << "data outside a part";
      // Returns after noting the failure, since parts may be empty here and back() needs an
      // element.
      return;
    }
    out.parts.back().data.append(bytes);
  };
  handlers.on_part_end = [&] {
    if (!in_part) {
      ADD_FAILURE() << "end outside a part";
      return;
    }
    in_part = false;
    out.parts.back().ended = true;
  };
  MultipartParser parser(boundary, handlers, limits);
  try {
    // chunk must be at least 1, or the loop would not advance. substr shortens the last piece to
    // what is left, and an empty body is never fed at all: it goes straight to finish().
    for (std::size_t pos = 0; pos < body.size(); pos += chunk) parser.feed(body.substr(pos, chunk));
  } catch (const MultipartError& e) {
    // finish() is not called after a refused feed. The parts gathered up to the error stay in the
    // outcome, so they are compared too.
    out.error = e.what();
    return out;
  }
  try {
    parser.finish();
    // A finish() that succeeds means the closing boundary was read and no part is left open.
    EXPECT_TRUE(parser.done());
    EXPECT_FALSE(in_part);
  } catch (const MultipartError& e) {
    out.error = e.what();
    out.error_in_finish = true;
    // Running out of bytes must not look like completion, so done() stays false after a refused
    // finish().
    EXPECT_FALSE(parser.done());
  }
  return out;
}

// Chunkings that put chunk borders everywhere, in particular inside delimiters.
std::vector<std::size_t> chunk_sizes(std::size_t body_size, std::size_t boundary_size = kBoundary.size()) {
  // For the default boundary of 38 characters the middle sizes are 37, 38, 39 and 42, the last
  // being a full delimiter: CRLF, two dashes and the boundary. The max calls keep a size of 0 out
  // when the boundary has one character or the body is empty.
  std::vector<std::size_t> sizes = {1,
                                    2,
                                    3,
                                    7,
                                    std::max<std::size_t>(1, boundary_size - 1),
                                    boundary_size,
                                    boundary_size + 1,
                                    boundary_size + 4,
                                    64 * 1024,
                                    std::max<std::size_t>(1, body_size)};
  // unique drops only neighbouring duplicates, hence the sort. A one-character boundary yields 1
  // three times and 2 twice; one of each remains.
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// One part as raw header lines (each ending CRLF) and its data.
struct RawPart {
  std::string headers;
  std::string data;
};

std::string disposition(std::string_view params) {
  return "Content-Disposition: form-data; " + std::string(params) + "\r\n";
}

// Name and value go in as they stand. A quote or backslash in the name would change the header, so
// tests of escaping write their headers out by hand.
RawPart field(const std::string& name, const std::string& value) {
  return {disposition("name=\"" + name + "\""), value};
}

RawPart file(const std::string& name, const std::string& filename, const std::string& type,
             const std::string& data) {
  return {
      disposition("name=\"" + name + "\"; filename=\"" + filename + "\"") + "Content-Type: " + type + "\r\n",
      data};
}

// The CRLF written after the data belongs to the next delimiter, not to the part: a value "v"
// becomes "v", CRLF, "--", boundary, and must come out as "v" alone.
std::string body_of(const std::vector<RawPart>& parts, const std::string& boundary = kBoundary) {
  std::string body;
  for (const auto& p : parts) body += "--" + boundary + "\r\n" + p.headers + "\r\n" + p.data + "\r\n";
  body += "--" + boundary + "--\r\n";
  return body;
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// A field as the parser should report it: no filename, and text/plain because field() sends no
// Content-Type.
Part field_part(const std::string& name, const std::string& value) {
  return {name, std::nullopt, "text/plain", value, true};
}

// Fields and a binary file must come out identical for boundaries of 1, 3, 38 and 70 characters,
// whatever the size of the pieces.
TEST(MultipartParserTest, UploadFormComesOutTheSameInEveryChunking) {
  std::string video;
  // Each byte value once, NUL, CR and LF included, then 200 KiB of random bytes, so that the file
  // spans several pieces even at 64 KiB.
  for (int i = 0; i < 256; ++i) video.push_back(static_cast<char>(i));
  video += random_bytes(200 * 1024, 7);
  const std::vector<std::string> boundaries = {
      kBoundary, "b", "x y",
      "'()+_,-./:=?0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV",  // every kind of char
  };
  // Guards the hand-written string: 70 characters is the longest boundary accepted, as
  // InvalidBoundaryIsRefused shows with 71.
  ASSERT_EQ(boundaries.back().size(), 70u);
  for (const auto& boundary : boundaries) {
    SCOPED_TRACE(boundary);
    const std::string body = body_of({field("playlist_id", "PL123"), field("project_id", "proj-9"),
                                      field("settings", R"({"preset":"fast","crf":23})"),
                                      file("file", "clip.mov", "video/quicktime", video)},
                                     boundary);
    const std::vector<Part> expected = {
        field_part("playlist_id", "PL123"),
        field_part("project_id", "proj-9"),
        field_part("settings", R"({"preset":"fast","crf":23})"),
        {"file", "clip.mov", "video/quicktime", video, true},
    };
    for (std::size_t chunk : chunk_sizes(body.size(), boundary.size())) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const Outcome out = parse(body, chunk, boundary);
      ASSERT_FALSE(out.error) << *out.error;
      ASSERT_EQ(out.parts, expected);
    }
  }
}

// Data that starts like a delimiter has to be held back until the next bytes decide, then released
// unchanged and in order.
TEST(MultipartParserTest, ContentThatResemblesADelimiterComesOutIntact) {
  const std::string& b = kBoundary;
  const std::string lower_b = [&] {
    std::string s = b;
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  // The doubled CR cases need the search to start again at the second CR. With the payload "\r"
  // the body has CR, CR, LF, "--" and the boundary: the first CR is data and the second opens the
  // delimiter.
  const std::vector<std::string> payloads = {
      "\r",
      "\r\n",
      "\r\n-",
      "\r\n--",
      "\r\r\n--" + b.substr(0, 5),
      "\r\n--" + b.substr(0, b.size() - 1),             // all but the last boundary char
      "\r\n--" + b.substr(0, b.size() - 1) + "\r\n--",  // ...followed by another start
      "\r\n--" + b.substr(0, 10) + "\r\n--" + b.substr(0, 10),
      "\r\n-" + b,                // one dash short
      "\n--" + b,                 // LF only
      "x--" + b + "\r\n",         // not at a line start
      "\r\n--" + lower_b,         // boundaries are case-sensitive
      "\r\n--" + b.substr(0, 3),  // partial delimiter right before the real one
      "\r\n\r\n--" + b.substr(0, 20) + "\r",
      std::string(100, '\r'),
      std::string("\0\r\n--\0", 6),
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(::testing::PrintToString(payload));
    // Three positions for each payload: filling a part that another follows, enclosed by ordinary
    // bytes, and filling the last part before the closing boundary.
    const std::string body = body_of({file("file", "a.bin", "application/octet-stream", payload),
                                      file("file2", "b.bin", "application/octet-stream", "x" + payload + "x"),
                                      file("last", "c.bin", "application/octet-stream", payload)});
    for (std::size_t chunk : chunk_sizes(body.size())) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const Outcome out = parse(body, chunk);
      ASSERT_FALSE(out.error) << *out.error;
      ASSERT_EQ(out.parts.size(), 3u);
      EXPECT_EQ(out.parts[0].data, payload);
      EXPECT_EQ(out.parts[1].data, "x" + payload + "x");
      EXPECT_EQ(out.parts[2].data, payload);
    }
  }
}

// With no data, the delimiter's CRLF directly follows the blank line that ends the headers. Such
// parts must still begin and end, and a body holding only the closing boundary is a valid form
// without parts.
TEST(MultipartParserTest, EmptyPartsAndEmptyForms) {
  struct Case {
    std::string label;
    std::string body;
    std::vector<Part> expected;
  };
  const std::vector<Case> cases = {
      {"empty field", body_of({field("project_id", "")}), {field_part("project_id", "")}},
      {"empty file and empty file name",
       body_of({file("file", "", "application/octet-stream", "")}),
       {{"file", "", "application/octet-stream", "", true}}},
      {"empty parts in a row",
       body_of({field("a", ""), field("b", ""), field("c", "")}),
       {field_part("a", ""), field_part("b", ""), field_part("c", "")}},
      {"empty between full ones",
       body_of({field("a", "1"), field("b", ""), field("c", "3")}),
       {field_part("a", "1"), field_part("b", ""), field_part("c", "3")}},
      {"form without parts", "--" + kBoundary + "--\r\n", {}},
      {"form without parts, no final line break", "--" + kBoundary + "--", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t chunk : chunk_sizes(c.body.size())) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const Outcome out = parse(c.body, chunk);
      ASSERT_FALSE(out.error) << *out.error;
      EXPECT_EQ(out.parts, c.expected);
    }
  }
}

TEST(MultipartParserTest, NamesAndFileNamesFromContentDisposition) {
  struct Case {
    std::string header_value;
    std::string name;
    std::optional<std::string> filename;
  };
  // Rules shown here: parameter names ignore case, unknown parameters are skipped, and a backslash
  // in quotes yields the character after it, so "\c\l\i\p.mov" gives clip.mov. filename* wins over
  // filename in either order and is turned into UTF-8, so %E9 in ISO-8859-1 becomes C3 A9. A plain
  // filename is not checked for UTF-8.
  const std::vector<Case> cases = {
      {R"(form-data; name="file"; filename="clip.mov")", "file", "clip.mov"},
      {R"(form-data; name="playlist_id")", "playlist_id", std::nullopt},
      {R"(form-data; name=playlist_id)", "playlist_id", std::nullopt},
      {R"(form-data; name=file; filename=clip.mov)", "file", "clip.mov"},
      {R"(Form-Data; NAME="file"; FileName="clip.mov")", "file", "clip.mov"},
      {R"(form-data;name="file";filename="clip.mov")", "file", "clip.mov"},
      {"form-data ; name = \"file\"\t; filename = \"clip.mov\" ;", "file", "clip.mov"},
      {R"(form-data; name="file"; filename="a \"quoted\" name.mov")", "file", R"(a "quoted" name.mov)"},
      {R"(form-data; name="file"; filename="C:\\Videos\\clip.mov")", "file", R"(C:\Videos\clip.mov)"},
      {R"(form-data; name="na\me"; filename="\c\l\i\p.mov")", "name", "clip.mov"},
      {R"(form-data; name="file"; filename="semi;colon=x.mov")", "file", "semi;colon=x.mov"},
      {R"(form-data; name="file"; filename="fallback.mov"; filename*=UTF-8''%E2%9C%93.mov)", "file",
       "\xE2\x9C\x93.mov"},
      {R"(form-data; name="file"; filename*=utf-8'en'%e2%9c%93.mov; filename="fallback.mov")", "file",
       "\xE2\x9C\x93.mov"},
      {R"(form-data; name="file"; filename*=UTF-8''plain-name.MOV)", "file", "plain-name.MOV"},
      {R"(form-data; name="file"; filename*=ISO-8859-1''caf%E9.mov)", "file", "caf\xC3\xA9.mov"},
      {"form-data; name=\"file\"; filename=\"r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.mov\"", "file",
       "r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.mov"},
      {"form-data; name=\"file\"; filename=\"\xFF\xFE.mov\"", "file", "\xFF\xFE.mov"},  // bytes kept as sent
      {R"(form-data; name="file"; filename="")", "file", ""},
      {R"(form-data; name="")", "", std::nullopt},
      {R"(form-data; name="video file"; size=1024; filename="clip.mov"; creation-date="Wed, 12 Feb 1997")",
       "video file", "clip.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_value);
    const std::string body = body_of({{"Content-Disposition: " + c.header_value + "\r\n", "data"}});
    // One byte at a time and all at once: the two extremes are enough here, as delimiters are not
    // the subject.
    for (std::size_t chunk : {std::size_t{1}, body.size()}) {
      const Outcome out = parse(body, chunk);
      ASSERT_FALSE(out.error) << *out.error;
      ASSERT_EQ(out.parts.size(), 1u);
      EXPECT_EQ(out.parts[0].name, c.name);
      EXPECT_EQ(out.parts[0].filename, c.filename);
      EXPECT_EQ(out.parts[0].data, "data");
    }
  }
}

TEST(MultipartParserTest, ContentTypeIsKeptOrDefaulted) {
  struct Case {
    std::string headers;
    std::string content_type;
  };
  const std::string as_field = "Content-Disposition: form-data; name=\"f\"\r\n";
  const std::string as_file = "Content-Disposition: form-data; name=\"f\"; filename=\"a.mov\"\r\n";
  // The default depends on whether a filename is present, even an empty one:
  // application/octet-stream with it, text/plain without. A Content-Type with no value counts as
  // absent, surrounding blanks are trimmed, parameters are kept, and the header may come before
  // Content-Disposition.
  const std::vector<Case> cases = {
      {as_field, "text/plain"},
      {as_file, "application/octet-stream"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n", "application/octet-stream"},
      {as_field + "Content-Type: application/json\r\n", "application/json"},
      {"content-type:   video/quicktime  \r\n" + as_file, "video/quicktime"},
      {as_file + "CONTENT-TYPE: text/plain; charset=UTF-8\r\n", "text/plain; charset=UTF-8"},
      {as_field + "Content-Type:\r\n", "text/plain"},
      {as_file + "Content-Type: \r\n", "application/octet-stream"},
      {as_file + "Content-Transfer-Encoding: binary\r\nX-Extra:1\r\n", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const Outcome out = parse(body_of({{c.headers, "v"}}), 3);
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.parts[0].content_type, c.content_type);
  }
}

TEST(MultipartParserTest, PreambleEpilogueAndPaddingAreIgnored) {
  const std::string& b = kBoundary;
  // Ends with the closing dashes and no line break, so that each case can choose what follows
  // them.
  const std::string parts = "--" + b + "\r\n" + disposition("name=\"a\"") + "\r\n1\r\n--" + b + "\r\n" +
                            disposition("name=\"b\"") + "\r\n2\r\n--" + b + "--";
  // A boundary inside a preamble line does not open the form, as it is not at a line start. After
  // the closing dashes nothing counts any more, not even a complete delimiter. Spaces and tabs
  // between a boundary and its CRLF are allowed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", parts + "\r\n"},
      {"preamble", "This is a preamble.\r\nIt has two lines.\r\n" + parts + "\r\n"},
      {"preamble mentions the boundary", "see --" + b + " below\r\n" + parts},
      {"empty preamble line", "\r\n" + parts},
      {"epilogue", parts + "\r\nepilogue\r\n--" + b + "\r\ngarbage\r\n--" + b + "--\r\n"},
      {"bytes right after the closing dashes", parts + "trailing"},
      {"transport padding", "--" + b + " \t \r\n" + disposition("name=\"a\"") + "\r\n1\r\n--" + b + "\t\r\n" +
                                disposition("name=\"b\"") + "\r\n2\r\n--" + b + "--"},
  };
  const std::vector<Part> expected = {field_part("a", "1"), field_part("b", "2")};
  for (const auto& [label, body] : cases) {
    SCOPED_TRACE(label);
    for (std::size_t chunk : chunk_sizes(body.size())) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const Outcome out = parse(body, chunk);
      ASSERT_FALSE(out.error) << *out.error;
      EXPECT_EQ(out.parts, expected);
    }
  }
}

// Each broken body must be refused with the right message and by the same call, feed or finish, in
// every chunking.
TEST(MultipartParserTest, MalformedBodiesAreRefused) {
  // finish is expected where the bytes simply stop too soon or no opening boundary ever came; feed
  // where the bytes already read prove the body wrong.
  enum class At { feed, finish };
  struct Case {
    std::string label;
    std::string body;
    At at;
    std::string message;  // part of the error text
    MultipartLimits limits = {};
  };
  const std::string& b = kBoundary;
  const std::string open = "--" + b + "\r\n";
  // Starts with a CRLF because with_header puts its value in front without one; ok_part below
  // brings its own CRLF and is followed by a bare "--" and boundary.
  const std::string close = "\r\n--" + b + "--\r\n";
  const std::string named = disposition("name=\"a\"");
  // The caller supplies the CRLF of each header line; this adds only the blank line. An empty
  // argument therefore makes a part with no headers at all.
  auto with_header = [&](const std::string& headers) { return open + headers + "\r\nvalue" + close; };
  auto with_disposition = [&](const std::string& value) {
    return with_header("Content-Disposition: " + value + "\r\n");
  };
  const std::string ok_part = named + "\r\nv\r\n";

  // The oversized preamble uses the default limits, so it relies on that limit being below 17 x
  // 1024 = 17408 bytes. The 64-byte header cases leave room for the plain block of 44 bytes; the
  // endless line shows that the limit strikes without waiting for a line end.
  const std::vector<Case> cases = {
      {"empty body", "", At::finish, "missing opening boundary"},
      {"preamble only", "hello world\r\n", At::finish, "missing opening boundary"},
      {"boundary not at a line start", "x" + open + named + "\r\nvalue", At::finish,
       "missing opening boundary"},
      {"preamble over the limit", std::string(17 * 1024, 'p') + "\r\n" + open + ok_part + "--" + b + "--",
       At::feed, "missing opening boundary"},
      {"no closing boundary", open + named + "\r\nvalue", At::finish, "closing boundary"},
      {"ends inside the delimiter", open + named + "\r\nvalue\r\n--" + b.substr(0, 5), At::finish,
       "closing boundary"},
      {"ends after a delimiter", open + named + "\r\nvalue\r\n--" + b, At::finish, "closing boundary"},
      {"ends after a single closing dash", open + named + "\r\nvalue\r\n--" + b + "-", At::finish,
       "closing boundary"},
      {"ends inside the headers", open + "Content-Disp", At::finish, "closing boundary"},
      {"ends after the opening boundary", open, At::finish, "closing boundary"},
      {"no name", with_disposition("form-data; filename=\"a.mov\""), At::feed, "no name"},
      {"no Content-Disposition", with_header("Content-Type: text/plain\r\n"), At::feed,
       "no Content-Disposition"},
      {"no headers at all", with_header(""), At::feed, "no Content-Disposition"},
      {"not form-data", with_disposition("attachment; name=\"a\""), At::feed, "not form-data"},
      {"disposition without type", with_disposition("name=\"a\""), At::feed, "not form-data"},
      {"header without colon", with_header("Content-Disposition form-data; name=\"a\"\r\n"), At::feed,
       "malformed part header line"},
      {"header with empty name", with_header(named + ": x\r\n"), At::feed, "malformed part header line"},
      {"blank before the colon", with_header("Content-Disposition : form-data; name=\"a\"\r\n"), At::feed,
       "malformed part header line"},
      {"folded header line", with_header(named + "\t; filename=\"x\"\r\n"), At::feed,
       "malformed part header line"},
      {"header line ends with LF", with_header("Content-Disposition: form-data; name=\"a\"\n"), At::feed,
       "CRLF"},
      {"bare CR in a header", with_header("Content-Disposition: form-data;\r name=\"a\"\r\n"), At::feed,
       "bare CR"},
      {"NUL in a header value",
       with_header("Content-Disposition: form-data; name=\"a" + std::string(1, '\0') + "\"\r\n"), At::feed,
       "control character"},
      {"unterminated quoted string", with_disposition("form-data; name=\"a"), At::feed,
       "malformed Content-Disposition"},
      {"parameter without value", with_disposition("form-data; name"), At::feed,
       "malformed Content-Disposition"},
      {"parameter with empty value", with_disposition("form-data; name="), At::feed,
       "malformed Content-Disposition"},
      {"bytes between parameters", with_disposition("form-data; name=\"a\" x"), At::feed,
       "malformed Content-Disposition"},
      {"unquoted value with a separator", with_disposition("form-data; name=a/b"), At::feed,
       "malformed Content-Disposition"},
      {"duplicate name", with_disposition("form-data; name=\"a\"; name=\"b\""), At::feed, "duplicate"},
      {"duplicate filename", with_disposition("form-data; name=\"a\"; filename=x; filename=y"), At::feed,
       "duplicate"},
      {"duplicate Content-Disposition", with_header(named + named), At::feed,
       "duplicate Content-Disposition header"},
      {"duplicate Content-Type", with_header(named + "Content-Type: a/b\r\nContent-Type: a/b\r\n"), At::feed,
       "duplicate Content-Type header"},
      {"filename* bad escape", with_disposition("form-data; name=f; filename*=UTF-8''%G1.mov"), At::feed,
       "percent escape"},
      {"filename* cut escape", with_disposition("form-data; name=f; filename*=UTF-8''a%E"), At::feed,
       "percent escape"},
      {"filename* not UTF-8", with_disposition("form-data; name=f; filename*=UTF-8''%E2%9C.mov"), At::feed,
       "not valid UTF-8"},
      {"filename* overlong UTF-8", with_disposition("form-data; name=f; filename*=UTF-8''%C0%AF.mov"),
       At::feed, "not valid UTF-8"},
      {"filename* other charset", with_disposition("form-data; name=f; filename*=KOI8-R''abc"), At::feed,
       "unsupported filename* charset"},
      {"filename* without language quote", with_disposition("form-data; name=f; filename*=UTF-8'abc"),
       At::feed, "malformed filename*"},
      {"filename* quoted", with_disposition("form-data; name=f; filename*=\"UTF-8''abc\""), At::feed,
       "malformed filename*"},
      {"filename* raw non-attr char", with_disposition("form-data; name=f; filename*=UTF-8''a*b"), At::feed,
       "malformed filename*"},
      {"control byte in filename*", with_disposition("form-data; name=f; filename*=UTF-8''a%00b"), At::feed,
       "control character in file name"},
      {"tab in filename", with_disposition("form-data; name=f; filename=\"a\tb\""), At::feed,
       "control character in file name"},
      {"garbage after a boundary", open + ok_part + "--" + b + "xyz\r\n" + ok_part + "--" + b + "--",
       At::feed, "unexpected bytes after boundary"},
      {"garbage after the opening boundary", "--" + b + "x\r\n" + ok_part + "--" + b + "--", At::feed,
       "unexpected bytes after boundary"},
      {"single dash then line break", open + ok_part + "--" + b + "-\r\n", At::feed,
       "unexpected bytes after boundary"},
      {"padding then garbage", "--" + b + "  x\r\n" + ok_part, At::feed, "unexpected bytes after boundary"},
      {"CR without LF after a boundary", "--" + b + "\rX", At::feed, "unexpected bytes after boundary"},
      {"LF only after a boundary", "--" + b + "\n" + ok_part, At::feed, "unexpected bytes after boundary"},
      {"header block over the limit",
       with_header(named + "X-Pad: " + std::string(100, 'x') + "\r\n"),
       At::feed,
       "header block exceeds 64 bytes",
       {.max_header_bytes = 64}},
      {"endless header line",
       open + std::string(100000, 'h'),
       At::feed,
       "header block exceeds 64 bytes",
       {.max_header_bytes = 64}},
      {"too many parts",
       open + ok_part + "--" + b + "\r\n" + ok_part + "--" + b + "\r\n" + ok_part + "--" + b + "--",
       At::feed,
       "more than 2 parts",
       {.max_parts = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t chunk : chunk_sizes(c.body.size())) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const Outcome out = parse(c.body, chunk, kBoundary, c.limits);
      ASSERT_TRUE(out.error);
      // Only a fragment is looked for, so the rest of the wording may change freely.
      EXPECT_NE(out.error->find(c.message), std::string::npos) << *out.error;
      EXPECT_EQ(out.error_in_finish, c.at == At::finish);
    }
  }
}

// Each limit is inclusive: a body that reaches it exactly passes, and one unit more is refused.
TEST(MultipartParserTest, LimitsAllowExactlyTheirValue) {
  const std::string& b = kBoundary;
  const std::string headers = disposition("name=\"a\"");
  const std::string one_part = body_of({{headers, "v"}});
  // The line is 42 bytes with its CRLF and the blank line adds 2, so the block counts as 44: a
  // limit of 44 passes and 43 fails.
  const std::size_t header_block = headers.size() + 2;  // with the blank line
  const std::string three_parts = body_of({field("a", "1"), field("b", "2"), field("c", "3")});
  const std::string preamble = std::string(500, 'p');
  // The CRLF that ends the preamble is not charged to it: 500 bytes plus CRLF fit a limit of 500.
  // For the same reason a lone CRLF passes with a limit of 0, while "x" and CRLF does not.
  const std::string with_preamble = preamble + "\r\n" + one_part;

  struct Case {
    std::string label;
    std::string body;
    MultipartLimits limits;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"header block at the limit", one_part, {.max_header_bytes = header_block}, true},
      {"header block one over", one_part, {.max_header_bytes = header_block - 1}, false},
      {"parts at the limit", three_parts, {.max_parts = 3}, true},
      {"one part too many", three_parts, {.max_parts = 2}, false},
      {"preamble at the limit", with_preamble, {.max_preamble_bytes = preamble.size()}, true},
      {"preamble one over", with_preamble, {.max_preamble_bytes = preamble.size() - 1}, false},
      {"no preamble allowed, none sent", one_part, {.max_preamble_bytes = 0}, true},
      {"no preamble allowed, empty line sent", "\r\n" + one_part, {.max_preamble_bytes = 0}, true},
      {"no preamble allowed, one byte sent", "x\r\n" + one_part, {.max_preamble_bytes = 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t chunk : {std::size_t{1}, b.size() + 1, c.body.size()}) {
      const Outcome out = parse(c.body, chunk, kBoundary, c.limits);
      EXPECT_EQ(!out.error, c.ok) << out.error.value_or("");
    }
  }
}

// The route writes file data to disk as it comes: the parser may hold back only
// what could still be the start of a delimiter, never the part.
TEST(MultipartParserTest, DataIsPassedOnAsItArrives) {
  const std::string& b = kBoundary;
  std::size_t delivered = 0;
  std::string data;
  const char* chunk_begin = nullptr;
  const char* chunk_end = nullptr;
  // Bytes delivered from somewhere other than the piece being fed, that is, from held-back data
  // released later. Of the 32 rounds, 8 end in a delimiter-like tail, which gives the bound at the
  // end: 8 x (38 + 4) = 336 bytes out of about 2 MiB.
  std::size_t outside_chunk = 0;
  MultipartHandlers handlers;
  handlers.on_part_data = [&](std::string_view bytes) {
    delivered += bytes.size();
    data.append(bytes);
    if (bytes.data() < chunk_begin || bytes.data() + bytes.size() > chunk_end) outside_chunk += bytes.size();
  };
  MultipartParser parser(b, handlers);
  auto feed = [&](const std::string& chunk) {
    // Set before feed(), because the data handler runs inside it and compares against these
    // borders.
    chunk_begin = chunk.data();
    chunk_end = chunk.data() + chunk.size();
    parser.feed(chunk);
  };
  feed("--" + b + "\r\n" + disposition("name=\"file\"; filename=\"big.bin\"") + "\r\n");

  std::string sent;
  for (unsigned i = 0; i < 32; ++i) {
    std::string chunk = random_bytes(64 * 1024, i);
    // Happens for i = 1, 5, 9 up to 29. Every such i is below the 38 characters of the boundary,
    // so the tail is never a complete delimiter.
    if (i % 4 == 1) chunk += "\r\n--" + b.substr(0, i % b.size());  // a tail that may be a delimiter
    feed(chunk);
    sent += chunk;
    // sent counts part data only, not the headers fed earlier, so the difference is exactly what
    // the parser still keeps.
    const std::size_t held = sent.size() - delivered;
    if (i % 4 == 1) {
      // The whole tail has to be kept and nothing before it: for i = 5 that is CRLF, two dashes
      // and 5 characters, 9 bytes.
      EXPECT_EQ(held, 4 + i % b.size()) << "chunk " << i;
    } else {
      // Random data may end in a delimiter's first bytes by chance, so some hold-back is allowed,
      // but less than one full delimiter of 42 bytes.
      EXPECT_LT(held, b.size() + 4) << "chunk " << i;
    }
  }
  feed("\r\n--" + b + "--\r\n");
  parser.finish();
  EXPECT_EQ(data, sent);
  // Apart from released hold-backs, data comes as slices of the chunk being fed.
  EXPECT_LE(outside_chunk, 8 * (b.size() + 4));
}

TEST(MultipartParserTest, WholeBodyInOneChunkIsPassedOnWithoutCopies) {
  const std::string body =
      body_of({field("playlist_id", "PL1"), file("file", "a.bin", "x/y", random_bytes(5000, 3))});
  MultipartHandlers handlers;
  std::size_t slices = 0;
  handlers.on_part_data = [&](std::string_view bytes) {
    ++slices;
    // Each slice must lie within body itself; a copy made by the parser would point elsewhere.
    EXPECT_GE(bytes.data(), body.data());
    EXPECT_LE(bytes.data() + bytes.size(), body.data() + body.size());
  };
  MultipartParser parser(kBoundary, handlers);
  parser.feed(body);
  parser.finish();
  // CR bytes inside the random file must not split it either: one data call for the field and one
  // for the file.
  EXPECT_EQ(slices, 2u);  // one slice per part
}

TEST(MultipartParserTest, FailureIsFinal) {
  {
    MultipartParser parser(kBoundary, {});
    EXPECT_THROW(parser.feed("--" + kBoundary + "x"), MultipartError);
    // These bytes would do no harm by themselves; they are refused because the parser has already
    // failed.
    EXPECT_THROW(parser.feed("\r\n"), MultipartError);
    EXPECT_THROW(parser.finish(), MultipartError);
    EXPECT_FALSE(parser.done());
  }
  {
    MultipartParser parser(kBoundary, {});
    parser.feed("--" + kBoundary + "\r\n" + disposition("name=\"a\"") + "\r\nv");
    EXPECT_THROW(parser.finish(), MultipartError);
    // Exactly the bytes that were lacking, yet too late: a finish() that came too early cannot be
    // made good by feeding more.
    EXPECT_THROW(parser.feed("\r\n--" + kBoundary + "--"), MultipartError);
  }
  {
    // A handler that fails (the disk is full) stops the parse for good.
    MultipartHandlers handlers;
    handlers.on_part_data = [](std::string_view) { throw std::runtime_error("disk full"); };
    MultipartParser parser(kBoundary, handlers);
    // The handler's own exception leaves feed() with its type unchanged. Later calls throw
    // MultipartError instead, since the part's data is incomplete.
    EXPECT_THROW(parser.feed(body_of({field("a", "v")})), std::runtime_error);
    EXPECT_THROW(parser.feed("x"), MultipartError);
    EXPECT_THROW(parser.finish(), MultipartError);
  }
}

TEST(MultipartParserTest, DoneOnceTheClosingBoundaryIsRead) {
  MultipartParser parser(kBoundary, {});
  const std::string body = body_of({field("a", "v")});
  // The body ends in "--" and CRLF, so this is the position just after the second closing dash.
  // The first feed stops one byte short of it.
  const std::size_t close_end = body.size() - 2;  // before the final CRLF
  parser.feed(body.substr(0, close_end - 1));
  EXPECT_FALSE(parser.done());
  parser.feed(body.substr(close_end - 1, 1));
  // The second dash alone completes the form; the parser does not wait for the line break.
  EXPECT_TRUE(parser.done());
  // Bytes after the end are accepted and dropped, and finish() may then be called more than once.
  parser.feed("\r\nanything at all\r\n--garbage");
  EXPECT_TRUE(parser.done());
  EXPECT_NO_THROW(parser.finish());
  EXPECT_NO_THROW(parser.finish());
}

TEST(MultipartParserTest, InvalidBoundaryIsRefused) {
  // The NUL case gives its length, because a string built from the bare literal would stop at the
  // NUL and be the valid boundary "nul". A bad boundary is an invalid_argument from the
  // constructor, not a MultipartError, as no body has been read yet.
  for (const std::string& boundary :
       {std::string(), std::string(71, 'a'), std::string("ends with space "), std::string("cr\rlf"),
        std::string("quote\"d"), std::string("semi;colon"), std::string("nul\0", 4),
        std::string("\xC3\xA9")}) {
    SCOPED_TRACE(::testing::PrintToString(boundary));
    EXPECT_THROW(MultipartParser(boundary, {}), std::invalid_argument);
  }
  EXPECT_NO_THROW(MultipartParser(std::string(70, 'a'), {}));
}

TEST(MultipartBoundaryTest, BoundaryFromContentType) {
  const std::string b70(70, 'z');
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // The answer is all or nothing: a broken parameter, a repeated boundary or one the parser would
  // refuse gives nullopt, even when a usable value stands elsewhere in the header. The literal
  // with \x01 is split in two because a hex escape would otherwise take the following b as another
  // digit.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;boundary=abc", "abc"},
      {"  multipart/form-data ;\tboundary=abc  ", "abc"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {R"(multipart/form-data; boundary="quoted boundary:with=chars")", "quoted boundary:with=chars"},
      {R"(multipart/form-data; boundary="esc\aped")", "escaped"},
      {"multipart/form-data; charset=utf-8; boundary=abc", "abc"},
      {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
      {"multipart/form-data; boundary=abc;", "abc"},
      {"multipart/form-data; boundary=" + b70, b70},
      {"multipart/form-data; boundary=" + b70 + "z", std::nullopt},
      {R"(multipart/form-data; boundary="")", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data-x; boundary=abc", std::nullopt},
      {"multipart/form-data boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
      {R"(multipart/form-data; boundary="ends with space ")", std::nullopt},
      {R"(multipart/form-data; boundary="bad\"quote")", std::nullopt},
      {R"(multipart/form-data; boundary="unterminated)", std::nullopt},
      {"multipart/form-data; boundary=abc def", std::nullopt},
      {"multipart/form-data; boundary=a\x01"
       "b",
       std::nullopt},
      {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/form-data; garbage; boundary=abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content_type));
    EXPECT_EQ(boundary_from_content_type(c.content_type), c.boundary);
  }
}

// Damaged bodies must either parse or throw MultipartError, and do so the same
// way however they are chunked.
TEST(MultipartParserTest, DamagedBodiesParseOrFailTheSameInEveryChunking) {
  // A fixed seed makes the 1500 damaged bodies the same on each run; the trace prints the body
  // that failed.
  std::mt19937 rng(20240611);
  const std::vector<std::string> boundaries = {kBoundary, "b", "q r"};
  std::vector<std::pair<std::string, std::string>> seeds;  // boundary, body
  for (const auto& boundary : boundaries) {
    seeds.emplace_back(boundary, body_of({field("playlist_id", "PL1"), field("settings", "{}"),
                                          file("file", "clip.mov", "video/mp4", random_bytes(300, 1))},
                                         boundary));
    // Brings in what the first body lacks: a preamble, an encoded filename* and data ending in the
    // start of a delimiter. For the boundary "b" that start is already the whole delimiter.
    seeds.emplace_back(
        boundary,
        "pre\r\n" + body_of({{"Content-Disposition: form-data; name=f; filename*=UTF-8''%E2%9C%93\r\n"
                              "Content-Type: a/b\r\n",
                              "\r\n--" + boundary.substr(0, 1)}},
                            boundary));
  }
  const std::vector<std::string> fragments = {"\r\n", "\r\n--", "--", "\"", ";", "\\", ":", "%", "\r", "\n"};
  int parsed = 0;
  int refused = 0;
  for (int iteration = 0; iteration < 1500; ++iteration) {
    const auto& [boundary, seed] = seeds[rng() % seeds.size()];
    // A copy, because boundary and seed refer into seeds and later rounds start from them again.
    std::string body = seed;
    const int mutations = 1 + static_cast<int>(rng() % 3);
    // Stops once the body is empty, which the truncation below can cause when at is 0: a remainder
    // by size 0 is undefined.
    for (int m = 0; m < mutations && !body.empty(); ++m) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 5) {
        case 0:
          body.resize(at);
          break;
        case 1:
          body[at] = static_cast<char>(rng() & 0xff);
          break;
        case 2:
          body.erase(at, 1 + rng() % 8);
          break;
        case 3:
          body.insert(at, fragments[rng() % fragments.size()]);
          break;
        default:
          // Inserts anything from a bare CRLF and dashes up to the complete boundary, so real
          // delimiters turn up in odd places as well.
          body.insert(at, "\r\n--" + boundary.substr(0, rng() % (boundary.size() + 1)));
          break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(body));
    // Small enough for damaged bodies to run into them, for instance when inserted delimiters add
    // parts beyond 4.
    const MultipartLimits limits{.max_header_bytes = 256, .max_parts = 4, .max_preamble_bytes = 64};
    const Outcome whole = parse(body, std::max<std::size_t>(1, body.size()), boundary, limits);
    const Outcome bytewise = parse(body, 1, boundary, limits);
    const Outcome odd = parse(body, 1 + rng() % 40, boundary, limits);
    // Equality covers refused bodies too: the data delivered before the error, its message and the
    // call that threw must not depend on the chunking.
    ASSERT_EQ(bytewise, whole);
    ASSERT_EQ(odd, whole);
    (whole.error ? refused : parsed)++;
  }
  // The mutations must exercise both outcomes, or the test says little.
  EXPECT_GT(parsed, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace vexmoor::api
