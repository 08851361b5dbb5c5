#include "host/access_policy.hpp"

#include <gtest/gtest.h>

namespace vexmoor::host {
namespace {

TEST(AccessPolicyTest, HostMustNameTheServiceOnLoopback) {
  const AccessPolicy policy(8123, {});
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8123", true},     {"localhost:8123", true},       {"LOCALHOST:8123", true},
      {"[::1]:8123", true},         {"127.0.0.1", false},           {"localhost", false},
      {"127.0.0.1:8124", false},    {"evil.example:8123", false},   {"localhost.evil.example:8123", false},
      {"127.0.0.2:8123", false},    {"[::1]", false},               {"[::1:8123", false},
      {"localhost:81x3", false},    {"localhost:", false},          {"localhost:99999999999999", false},
      {"", false},                  {":8123", false},               {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("<none>"));
    auto decision = policy.check_host(c.host);
    EXPECT_EQ(decision.allowed, c.allowed);
    if (!c.allowed) {
      EXPECT_FALSE(decision.detail.empty());
    }
  }
}

TEST(AccessPolicyTest, OriginsFromTheWebAreRefused) {
  const AccessPolicy policy(8123, {"https://studio.vexmoor.example"});
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1:5173", true},
      {"https://localhost", true},
      {"http://[::1]:8080", true},
      {"file://", true},
      {"app://vexmoor", true},
      {"tauri://localhost", true},
      {"vscode-webview://abc123", true},
      {"https://studio.vexmoor.example", true},   // listed
      {"https://studio.vexmoor.example:444", false},  // exact match only
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example:80", false},
      {"ws://localhost:3000", false},
      {"null", false},
      {"", false},
      {"localhost:3000", false},
      {"1http://localhost", false},
      {"file://evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(policy.check_origin(c.origin, std::nullopt).allowed, c.allowed);
  }
}

TEST(AccessPolicyTest, RequestsWithoutOriginPassUnlessMarkedCrossSite) {
  const AccessPolicy policy(8123, {});
  EXPECT_TRUE(policy.check_origin(std::nullopt, std::nullopt).allowed);
  EXPECT_TRUE(policy.check_origin(std::nullopt, std::string("none")).allowed);
  EXPECT_TRUE(policy.check_origin(std::nullopt, std::string("same-origin")).allowed);
  EXPECT_FALSE(policy.check_origin(std::nullopt, std::string("cross-site")).allowed);
  // A listed origin is still subject to nothing else.
  EXPECT_TRUE(policy.check_origin(std::string("http://localhost:1"), std::string("cross-site")).allowed);
}

}  // namespace
}  // namespace vexmoor::host
