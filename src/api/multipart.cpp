/*
 * Turns a multipart/form-data body, fed in chunks of any size, into callbacks for a part's start,
 * bytes and end. feed() drives a state machine: scan_for_delimiter() moves part data in bulk,
 * while delimiter lines and part headers go byte by byte through boundary_line_byte() and
 * header_byte(). A finished header block is parsed into info_ and reported, then data follows
 * until the next delimiter. finish() must come after the last chunk, since only it notices a body
 * that stops early. An exception leaves spent_ set, after which both calls refuse.
 */
#include "api/multipart.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace vexmoor::api {
namespace {

constexpr std::size_t kMaxBoundary = 70;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 9110 token characters.
bool is_tchar(char c) {
  return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 2046 boundary characters. None of them is CR, which the delimiter search relies on.
bool is_bchar(char c) {
  return is_alnum(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool is_control(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // controls, which would refuse UTF-8 file names.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

bool valid_boundary(std::string_view b) {
  // A trailing blank is refused because blanks after the boundary on a delimiter line are read as
  // padding.
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (char c : b)
    if (!is_bchar(c)) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t skip_ows(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ows(s[i])) ++i;
  return i;
}

struct Param {
  std::string name;  // lower case
  std::string value;
  bool quoted = false;
};

// Parses the `;`-separated parameters that follow a type in a header value.
// Unquoted values run to the next `;` or blank; callers check their characters.
// False on bad syntax (missing `=`, unterminated quoted string, stray bytes).
bool parse_params(std::string_view s, std::vector<Param>& out) {
  // Each round reads one `;` and the parameter behind it. On false, `out` may already hold earlier
  // parameters, so callers must not use it.
  std::size_t i = 0;
  while (true) {
    i = skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    i = skip_ows(s, i + 1);
    // The second `;` is not consumed here: the next round takes it as its own separator.
    if (i == s.size() || s[i] == ';') continue;  // empty parameter, e.g. a trailing `;`
    Param p;
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    if (i == start) return false;
    // `*` is a token character, so `filename*` arrives as one name, distinct from `filename`.
    for (char c : s.substr(start, i - start)) p.name.push_back(lower(c));
    i = skip_ows(s, i);
    if (i == s.size() || s[i] != '=') return false;
    i = skip_ows(s, i + 1);
    if (i < s.size() && s[i] == '"') {
      p.quoted = true;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next byte literal: `"a\"b"` yields a"b. One with nothing behind it
        // is a syntax error.
        if (c == '\\') {
          if (i == s.size()) return false;
          c = s[i++];
        }
        p.value.push_back(c);
      }
      if (!closed) return false;
    } else {
      const std::size_t vstart = i;
      while (i < s.size() && s[i] != ';' && !is_ows(s[i]) && s[i] != '"') ++i;
      // An empty value has to be written as `""`. A quote inside a bare value ends the run, and
      // the next round refuses it for not being `;`.
      if (i == vstart) return false;
      p.value.assign(s.substr(vstart, i - vstart));
    }
    out.push_back(std::move(p));
  }
}

// Splits "type; params" into the trimmed type and the parameter text.
std::pair<std::string_view, std::string_view> split_type(std::string_view value) {
  const std::size_t semi = value.find(';');
  if (semi == std::string_view::npos) return {trim_ows(value), {}};
  // The `;` stays in front of the second half because parse_params() expects one before each
  // parameter.
  return {trim_ows(value.substr(0, semi)), value.substr(semi)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 5987 ext-value: charset "'" [language] "'" percent-encoded bytes. Gives UTF-8.
std::string decode_ext_value(std::string_view v) {
  // In UTF-8''a%20b the quotes are at 5 and 6, giving charset UTF-8, an empty language and the
  // bytes `a b`.
  const std::size_t q1 = v.find('\'');
  const std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) throw MultipartError("malformed filename* parameter");
  const std::string_view charset = v.substr(0, q1);
  const bool utf8 = iequals(charset, "UTF-8");
  if (!utf8 && !iequals(charset, "ISO-8859-1"))
    throw MultipartError("unsupported filename* charset '" + std::string(charset) + "'");
  for (char c : v.substr(q1 + 1, q2 - q1 - 1))
    if (!is_alnum(c) && c != '-') throw MultipartError("malformed filename* parameter");

  std::string bytes;
  const std::string_view encoded = v.substr(q2 + 1);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      // Both digits must exist: for a lone `%4` the size is 2 and 0 + 2 < 2 fails, so it is
      // refused and not read past its end.
      const bool complete = i + 2 < encoded.size();
      const int hi = complete ? hex_value(encoded[i + 1]) : -1;
      const int lo = complete ? hex_value(encoded[i + 2]) : -1;
      if (hi < 0 || lo < 0) throw MultipartError("malformed percent escape in filename*");
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (is_alnum(c) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      bytes.push_back(c);
    } else {
      throw MultipartError("malformed filename* parameter");
    }
  }
  if (utf8) {
    if (!is_valid_utf8(bytes)) throw MultipartError("filename* is not valid UTF-8");
    return bytes;
  }
  std::string out;  // ISO-8859-1 bytes are the first 256 code points
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      // 0xe9 becomes 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9, the UTF-8 form of U+00E9.
      out.push_back(static_cast<char>(0xc0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
    }
  }
  return out;
}

// Fills info.name and info.filename from one header value. A filename left unset is what marks the
// part as a plain field, so an empty but present one must stay set.
void parse_disposition(std::string_view value, PartInfo& info) {
  const auto [type, rest] = split_type(value);
  if (!iequals(type, "form-data")) throw MultipartError("part is not form-data: '" + std::string(type) + "'");
  std::vector<Param> params;
  if (!parse_params(rest, params)) throw MultipartError("malformed Content-Disposition header");

  std::optional<std::string> name, filename, filename_ext;
  for (auto& p : params) {
    std::optional<std::string>* slot = p.name == "name"        ? &name
                                       : p.name == "filename"  ? &filename
                                       : p.name == "filename*" ? &filename_ext
                                                               : nullptr;
    if (slot == nullptr) continue;  // size, creation-date and the like carry nothing we use
    if (slot->has_value()) throw MultipartError("duplicate Content-Disposition parameter '" + p.name + "'");
    if (!p.quoted) {
      for (char c : p.value)
        if (!is_tchar(c)) throw MultipartError("malformed Content-Disposition header");
    }
    if (slot == &filename_ext) {
      if (p.quoted) throw MultipartError("malformed filename* parameter");
      *slot = decode_ext_value(p.value);
    } else {
      *slot = std::move(p.value);
    }
  }
  if (!name) throw MultipartError("part has no name");
  info.name = std::move(*name);
  // filename* wins over filename, in whichever order they came.
  info.filename = filename_ext ? std::move(filename_ext) : std::move(filename);
  // Runs on the decoded name, so `%0A` in a filename* is caught, as is a tab inside quotes.
  if (info.filename) {
    // The name ends up next to paths; a control byte there is never legitimate.
    for (char c : *info.filename)
      if (is_control(c)) throw MultipartError("control character in file name");
  }
}

}  // namespace

// Failures give nullopt without a reason. The type and the parameter names match in any case, but
// the boundary keeps its own, since the delimiter search compares bytes exactly.
std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
  const auto [type, rest] = split_type(content_type);
  if (!iequals(type, "multipart/form-data")) return std::nullopt;
  std::vector<Param> params;
  if (!parse_params(rest, params)) return std::nullopt;
  std::optional<std::string> boundary;
  for (auto& p : params) {
    if (p.name != "boundary") continue;
    if (boundary) return std::nullopt;  // two boundaries: no way to tell which one the body uses
    boundary = std::move(p.value);
  }
  if (!boundary || !valid_boundary(*boundary)) return std::nullopt;
  return boundary;
}

// `boundary` is copied into delimiter_, not moved, so the body can still check it. For the
// boundary `abc` the delimiter is 7 bytes long, and matched_ starts as if its CR LF had been seen.
MultipartParser::MultipartParser(std::string boundary, MultipartHandlers handlers, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), handlers_(std::move(handlers)), limits_(limits) {
  if (!valid_boundary(boundary)) throw std::invalid_argument("invalid multipart boundary");
  // The body may open with the boundary itself: act as if a line break came before it.
  matched_ = 2;
}

void MultipartParser::feed(std::string_view chunk) {
  if (spent_) throw MultipartError("multipart parser already failed");
  spent_ = true;  // stays set when anything below throws
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    switch (state_) {
      case State::preamble:
      case State::data:
        pos = scan_for_delimiter(chunk, pos);
        break;
      case State::headers:
        header_byte(chunk[pos++]);
        break;
      case State::after_boundary:
      case State::close_dash:
      case State::padding:
      case State::boundary_cr:
        boundary_line_byte(chunk[pos++]);
        break;
      case State::epilogue:
        pos = chunk.size();
        break;
    }
  }
  spent_ = false;
}

void MultipartParser::finish() {
  if (spent_) throw MultipartError("multipart parser already failed");
  // Seeing `--` after a boundary is enough; no line break is required behind it.
  if (state_ == State::epilogue) return;
  spent_ = true;
  if (state_ == State::preamble) throw MultipartError("missing opening boundary");
  throw MultipartError("body ended before the closing boundary");
}

// Passes on bytes up to the next delimiter. Only a delimiter prefix at the end of
// the chunk is held back (as a count: its bytes are those of `delimiter_`).
std::size_t MultipartParser::scan_for_delimiter(std::string_view chunk, std::size_t pos) {
  const std::string_view delim = delimiter_;
  // Resumes a delimiter split between chunks. With the boundary `abc`, a chunk ending in CR LF `-`
  // leaves matched_ at 3, and `-abc` in the next one completes all 7.
  if (matched_ > 0) {
    while (matched_ < delim.size() && pos < chunk.size() && chunk[pos] == delim[matched_]) {
      ++matched_;
      ++pos;
    }
    if (matched_ == delim.size()) {
      matched_ = 0;
      state_ = State::after_boundary;
      return pos;
    }
    if (pos == chunk.size()) return pos;
    // The held bytes were content after all. The delimiter has its only CR in
    // front, so no other match can start inside them.
    const std::size_t held = matched_;
    matched_ = 0;
    // The earlier chunk is gone, so the bytes are taken from the delimiter they matched. The byte
    // that broke the match is scanned below, since it may itself be a CR.
    deliver(delim.substr(0, held));
  }
  const std::string_view rest = chunk.substr(pos);
  const std::size_t found = rest.find(delim);
  if (found != std::string_view::npos) {
    deliver(rest.substr(0, found));
    state_ = State::after_boundary;
    return pos + found + delim.size();
  }
  // Only the last CR, and only one within a delimiter's length of the end, can
  // begin a delimiter that the next chunk completes.
  const std::size_t tail_start = rest.size() - std::min(rest.size(), delim.size() - 1);
  const std::size_t cr = rest.substr(tail_start).rfind('\r');
  // A CR followed by other bytes is plain content. With 10 bytes ending in CR LF `-` and a 7-byte
  // delimiter, tail_start is 4 and cr is 3: 7 bytes go out and 3 are held.
  if (cr != std::string_view::npos && delim.starts_with(rest.substr(tail_start + cr))) {
    deliver(rest.substr(0, tail_start + cr));
    matched_ = rest.size() - tail_start - cr;
  } else {
    deliver(rest);
  }
  return chunk.size();
}

void MultipartParser::deliver(std::string_view bytes) {
  // Keeps empty slices from on_part_data, for instance when a part has no content.
  if (bytes.empty()) return;
  // Preamble bytes are dropped but counted across chunks, so a body without a boundary fails early
  // instead of being read to its end.
  if (state_ == State::preamble) {
    preamble_bytes_ += bytes.size();
    // The 2 are the line break assumed before the body.
    if (preamble_bytes_ > limits_.max_preamble_bytes + 2)
      throw MultipartError("missing opening boundary: none within the first " +
                           std::to_string(limits_.max_preamble_bytes) + " bytes");
    return;
  }
  if (handlers_.on_part_data) handlers_.on_part_data(bytes);
}

// The rest of a delimiter line: "--" closes the body; optional blanks and CRLF start a part.
void MultipartParser::boundary_line_byte(char c) {
  // The open part ends only once the line is complete, on the second `-` or on the LF. Stray
  // bytes, as in `--abcX`, throw before on_part_end is called.
  switch (state_) {
    case State::after_boundary:
      if (c == '-') {
        state_ = State::close_dash;
        return;
      }
      if (c == '\r') {
        state_ = State::boundary_cr;
        return;
      }
      if (is_ows(c)) {
        state_ = State::padding;
        return;
      }
      break;
    case State::close_dash:
      if (c == '-') {
        // With no part open this returns at once, so a body of just the closing boundary is
        // accepted as an empty form.
        end_part();
        state_ = State::epilogue;
        return;
      }
      break;
    case State::padding:
      if (is_ows(c)) return;
      if (c == '\r') {
        state_ = State::boundary_cr;
        return;
      }
      break;
    case State::boundary_cr:
      if (c == '\n') {
        // The old part must end before begin_part() resets the per-part fields, and before its
        // limit check can throw.
        end_part();
        begin_part();
        return;
      }
      break;
    default:
      break;
  }
  throw MultipartError("unexpected bytes after boundary");
}

void MultipartParser::end_part() {
  if (!part_open_) return;
  part_open_ = false;
  if (handlers_.on_part_end) handlers_.on_part_end();
}

void MultipartParser::begin_part() {
  // Checked before counting: with the default of 1000, part 1001 throws.
  if (parts_ >= limits_.max_parts)
    throw MultipartError("more than " + std::to_string(limits_.max_parts) + " parts");
  ++parts_;
  state_ = State::headers;
  // What follows belongs to a single part; a leftover flag would make the next part's first header
  // look like a duplicate.
  header_bytes_ = 0;
  line_cr_ = false;
  line_.clear();
  have_disposition_ = false;
  have_content_type_ = false;
  info_ = PartInfo{};
}

void MultipartParser::header_byte(char c) {
  // CR and LF count too, and the limit also bounds line_: with the default of 16384, byte 16385
  // throws.
  if (++header_bytes_ > limits_.max_header_bytes)
    throw MultipartError("part header block exceeds " + std::to_string(limits_.max_header_bytes) + " bytes");
  if (line_cr_) {
    if (c != '\n') throw MultipartError("bare CR in part headers");
    line_cr_ = false;
    if (line_.empty()) {
      headers_complete();
    } else {
      header_line(line_);
      line_.clear();
    }
    return;
  }
  if (c == '\r') {
    line_cr_ = true;
  } else if (c == '\n') {
    throw MultipartError("part header line does not end with CRLF");
  } else {
    line_.push_back(c);
  }
}

void MultipartParser::header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  // A blank in the name also catches folded continuation lines, which we do not accept.
  if (colon == std::string_view::npos || colon == 0) throw MultipartError("malformed part header line");
  const std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!is_tchar(c)) throw MultipartError("malformed part header line");
  const std::string_view value = trim_ows(line.substr(colon + 1));
  for (char c : value)
    if (is_control(c) && c != '\t') throw MultipartError("control character in part header");

  // Other headers are dropped once their syntax has been checked.
  if (iequals(name, "Content-Disposition")) {
    if (have_disposition_) throw MultipartError("duplicate Content-Disposition header");
    have_disposition_ = true;
    parse_disposition(value, info_);
  } else if (iequals(name, "Content-Type")) {
    if (have_content_type_) throw MultipartError("duplicate Content-Type header");
    have_content_type_ = true;
    info_.content_type.assign(value);
  }
}

void MultipartParser::headers_complete() {
  if (!have_disposition_) throw MultipartError("part has no Content-Disposition header");
  // An empty Content-Type value gets the default too. The test is on presence, so an empty file
  // name still counts as a file.
  if (info_.content_type.empty())
    info_.content_type = info_.filename ? "application/octet-stream" : "text/plain";
  // Set before the callback runs. The blank line's CRLF does not count toward a delimiter: even an
  // empty part needs a line break of its own before the boundary.
  state_ = State::data;
  matched_ = 0;
  part_open_ = true;
  if (handlers_.on_part_begin) handlers_.on_part_begin(info_);
}

}  // namespace vexmoor::api
