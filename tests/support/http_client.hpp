#pragma once
// A small blocking HTTP client for tests, and raw-socket helpers for sending
// malformed or partial requests.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexmoor::testing {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
  std::optional<std::string> header(const std::string& lower_name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request to 127.0.0.1:port. A "Host: 127.0.0.1:<port>" header is
// added unless `headers` names Host (an empty value omits it).
HttpResult http_request(int port, const std::string& method, const std::string& target,
                        const Headers& headers = {}, const std::string& body = "");

// Sends raw bytes and returns whatever comes back until the peer closes or
// `timeout` passes.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                         const std::string& address = "127.0.0.1");

// True when a TCP connection to address:port succeeds.
bool can_connect(const std::string& address, int port);

}  // namespace vexmoor::testing
