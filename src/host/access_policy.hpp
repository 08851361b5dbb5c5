#pragma once
// Who may talk to the service. It listens on loopback only, but a web page in
// the user's browser can still send it requests (and DNS rebinding can make a
// foreign name resolve to 127.0.0.1), so every request, WebSocket upgrades
// included, must name the service by a loopback Host and come from no web
// origin other than the local ones or those the user lists.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::host {

struct AccessDecision {
  bool allowed = true;
  std::string detail;  // why, when refused
};

class AccessPolicy {
 public:
  // `extra_origins`: exact origins allowed besides the built-in ones. "null"
  // lets in pages without an origin (loaded from file:// by a desktop shell),
  // "*" every origin; the Host check applies either way.
  AccessPolicy(int port, std::vector<std::string> extra_origins);

  // Reads TRANSCODER_ALLOWED_ORIGINS (comma-separated, exact origins).
  static std::vector<std::string> origins_from_env();

  // Host must be 127.0.0.1:<port>, localhost:<port> or [::1]:<port>.
  AccessDecision check_host(const std::optional<std::string>& host) const;

  // A request without Origin passes unless the browser marks it cross-site;
  // with Origin, only loopback http(s) (localhost, *.localhost, 127.0.0.1,
  // [::1]), file://, non-web schemes or listed origins pass. The first origin
  // refused is logged as a warning naming the variable that would allow it;
  // later refusals are not, so a page cannot flood the log. Not thread-safe:
  // the service calls it from its one loop thread.
  AccessDecision check_origin(const std::optional<std::string>& origin,
                              const std::optional<std::string>& sec_fetch_site) const;

  // True for an origin that check_origin lets through.
  bool origin_allowed(std::string_view origin) const;

 private:
  int port_;
  std::vector<std::string> extra_origins_;
  bool any_origin_ = false;
  // Origins whose refusal was logged; bounded, so a flood of made-up
  // origins cannot grow it.
  static constexpr std::size_t MAX_LOGGED_REFUSALS = 32;
  mutable std::set<std::string> logged_refusals_;
};

}  // namespace vexmoor::host
