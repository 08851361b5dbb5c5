/*
 * Works out from the text of presigned URLs when they stop working. earliest_expiry asks
 * presigned_expiry about each URL, which picks raw query values and turns them into Unix seconds.
 * Missing or malformed values travel up as nullopt, and earliest_expiry passes over such URLs.
 */
#include "uploader/upload_state.hpp"

#include <charconv>

namespace vexmoor::uploader {
namespace {

// The value of `name` in the query of `url`, undecoded.
std::optional<std::string> query_value(const std::string& url, const std::string& name) {
  const auto query = url.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::size_t at = query + 1;
  while (at < url.size()) {
    // npos is the largest size_t, so min gives the nearer delimiter, and npos only when neither is
    // left.
    const auto end = std::min(url.find('&', at), url.find('#', at));
    const std::string pair = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The match starts at the pair's beginning, so a search for Expires does not stop at
    // X-Amz-Expires.
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (end == std::string::npos || url[end] == '#') break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty, overflowing or partly numeric text gives nullopt, as "3600s" does.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's formula).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March, which puts the leap day last. 1970-01-01 becomes year 1969 with era 4,
  // yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYYMMDDTHHMMSSZ" in Unix seconds.
std::optional<std::int64_t> amz_date(const std::string& text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  const auto field = [&](std::size_t at, std::size_t length) {
    return number(std::string_view(text).substr(at, length));
  };
  const auto y = field(0, 4), mo = field(4, 2), d = field(6, 2), h = field(9, 2), mi = field(11, 2),
             s = field(13, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  return days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
         *mi * 60 + *s;
}

}  // namespace

std::optional<std::int64_t> presigned_expiry(const std::string& url) {
  const auto date = query_value(url, "X-Amz-Date");
  const auto expires = query_value(url, "X-Amz-Expires");
  if (!date || !expires) {
    const auto at = query_value(url, "Expires");
    if (!at) return std::nullopt;
    return number(*at);
  }
  const auto start = amz_date(*date);
  const auto seconds = number(*expires);
  if (!start || !seconds) return std::nullopt;
  // 20240101T000000Z with 3600 gives 1704067200 + 3600 = 1704070800.
  return *start + *seconds;
}

std::int64_t earliest_expiry(const std::vector<std::string>& urls) {
  std::int64_t earliest = 0;
  for (const auto& url : urls) {
    const auto expiry = presigned_expiry(url);
    // While earliest is 0 nothing has been found yet, so the first known expiry replaces it.
    if (expiry && (earliest == 0 || *expiry < earliest)) earliest = *expiry;
  }
  return earliest;
}

}  // namespace vexmoor::uploader
