#include "host/access_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "common/log.hpp"
#include "host/logs.hpp"
#include "platform/system.hpp"

namespace vexmoor::host {
namespace {

constexpr std::string_view ORIGINS_VARIABLE = "TRANSCODER_ALLOWED_ORIGINS";
// An Origin header is the client's text: the warning shows at most this much.
constexpr std::size_t MAX_LOGGED_ORIGIN = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The names the service answers to in Host.
bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// localhost and every name under .localhost: browsers resolve these to
// loopback themselves, whatever DNS says, so no remote site can be served
// under such an origin (Tauri pages on Windows are http(s)://tauri.localhost).
bool is_localhost_name(std::string_view name) {
  constexpr std::string_view SUFFIX = ".localhost";
  if (name == "localhost") return true;
  if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX)) return false;
  std::string_view labels = name.substr(0, name.size() - SUFFIX.size());
  while (true) {
    std::size_t dot = labels.find('.');
    std::string_view label = labels.substr(0, dot);
    if (label.empty() || !std::all_of(label.begin(), label.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '-' || c == '_';
        }))
      return false;
    if (dot == std::string_view::npos) return true;
    labels.remove_prefix(dot + 1);
  }
}

bool is_loopback_origin_name(std::string_view name) {
  return is_localhost_name(name) || name == "127.0.0.1" || name == "[::1]";
}

// The origin as the warning shows it: cut short, control bytes replaced.
std::string printable(std::string_view origin) {
  std::string out(origin.substr(0, MAX_LOGGED_ORIGIN));
  for (char& c : out)
    if (std::iscntrl(static_cast<unsigned char>(c))) c = '?';
  if (origin.size() > MAX_LOGGED_ORIGIN) out += "...";
  return out;
}

// Splits "name:port" (name may be a bracketed IPv6 literal). False when the
// text is not of that form or the port is not a number.
bool split_host_port(std::string_view text, std::string_view& name, std::optional<int>& port) {
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(0, close + 1);
    if (close + 1 == text.size()) {
      port.reset();
      return true;
    }
    if (text[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = text.find(':');
    name = text.substr(0, colon);
    if (colon == std::string_view::npos) {
      port.reset();
      return !name.empty();
    }
  }
  std::string_view digits = text.substr(colon + 1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
      value > 65535)
    return false;
  port = value;
  return !name.empty();
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Schemes a web site can be served from, or that a browser uses for a site's
// documents: an origin with one of these must be a loopback one.
constexpr std::array WEB_SCHEMES{"http", "https", "ws", "wss", "ftp", "blob", "data", "javascript", "about"};

}  // namespace

AccessPolicy::AccessPolicy(int port, std::vector<std::string> extra_origins)
    : port_(port),
      extra_origins_(std::move(extra_origins)),
      any_origin_(std::find(extra_origins_.begin(), extra_origins_.end(), "*") != extra_origins_.end()) {}

std::vector<std::string> AccessPolicy::origins_from_env() {
  std::vector<std::string> origins;
  auto value = platform::env("TRANSCODER_ALLOWED_ORIGINS");
  if (!value) return origins;
  std::string_view rest = *value;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) origins.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return origins;
}

AccessDecision AccessPolicy::check_host(const std::optional<std::string>& host) const {
  const AccessDecision refused{false, "Invalid Host header"};
  if (!host) return refused;
  std::string_view name;
  std::optional<int> port;
  if (!split_host_port(*host, name, port) || !port || *port != port_) return refused;
  if (!is_loopback_name(lower(name))) return refused;
  return {};
}

bool AccessPolicy::origin_allowed(std::string_view origin) const {
  if (any_origin_) return true;
  if (std::find(extra_origins_.begin(), extra_origins_.end(), origin) != extra_origins_.end()) return true;
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and anything malformed
  std::string scheme = lower(origin.substr(0, sep));
  if (!valid_scheme(scheme)) return false;
  std::string_view rest = origin.substr(sep + 3);
  if (scheme == "file") return rest.empty();
  bool web = std::find(WEB_SCHEMES.begin(), WEB_SCHEMES.end(), scheme) != WEB_SCHEMES.end();
  if (!web) return true;
  if (scheme != "http" && scheme != "https") return false;
  std::string_view name;
  std::optional<int> port;
  if (!split_host_port(rest, name, port)) return false;
  return is_loopback_origin_name(lower(name));
}

AccessDecision AccessPolicy::check_origin(const std::optional<std::string>& origin,
                                          const std::optional<std::string>& sec_fetch_site) const {
  if (!origin) {
    if (sec_fetch_site && lower(trim(*sec_fetch_site)) == "cross-site")
      return {false, "Cross-site requests are not allowed"};
    return {};
  }
  if (origin_allowed(*origin)) return {};
  // Said once per origin, so that whoever wires up a desktop shell sees why
  // it is refused and what to set, even after web pages were refused first.
  const std::string shown = printable(*origin);
  if (logged_refusals_.size() < MAX_LOGGED_REFUSALS && logged_refusals_.insert(shown).second) {
    LOG_WARNING(access_log(),
                "Refused request from origin '{}': set {}={} to allow it (comma-separated list; "
                "later refusals of this origin are not logged)",
                shown, ORIGINS_VARIABLE, shown);
  }
  return {false, "Origin not allowed"};
}

}  // namespace vexmoor::host
