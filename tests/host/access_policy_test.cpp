/*
 * Checks which Host and Origin headers let a request through to the local service, and what a
 * refusal says and logs. A policy is built from the service's port and a list of extra origins.
 * The Host check goes by the port and fixed loopback names; the Origin check goes by built-in
 * rules and the list, and turns to the browser's fetch-site mark when there is no Origin. Both
 * return a decision with a flag and, on refusal, a detail text. Refused origins are remembered
 * once logged, so the order of calls matters in the log tests.
 */
#include "host/access_policy.hpp"

#include <gtest/gtest.h>

#include "support/checks.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::host {
namespace {

TEST(AccessPolicyTest, HostMustNameTheServiceOnLoopback) {
  // Listing origins, even "*", never widens the Host check.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"*"}}) {
    const AccessPolicy policy(8123, extra);
    struct Case {
      std::optional<std::string> host;
      bool allowed;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:8123", true},
        {"localhost:8123", true},
        {"LOCALHOST:8123", true},
        {"[::1]:8123", true},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:8124", false},
        {"evil.example:8123", false},
        {"localhost.evil.example:8123", false},
        {"127.0.0.2:8123", false},
        {"[::1]", false},
        {"[::1:8123", false},
        {"localhost:81x3", false},
        {"localhost:", false},
        {"localhost:99999999999999", false},
        {"", false},
        {":8123", false},
        {std::nullopt, false},
        {"tauri.localhost:8123", false},  // origins may be under .localhost, the Host may not
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host.value_or("<none>") + (extra.empty() ? "" : " with *"));
      auto decision = policy.check_host(c.host);
      EXPECT_EQ(decision.allowed, c.allowed);
      if (!c.allowed) {
        EXPECT_EQ(decision.detail, "Invalid Host header");
      }
    }
  }
}

TEST(AccessPolicyTest, OriginsFromTheWebAreRefused) {
  const AccessPolicy policy(8123, {"https://studio.vexmoor.example"});
  struct Case {
    std::string origin;
    bool allowed;
  };
  // With http or https, the host must be a loopback name or end in .localhost with well-formed
  // labels before it; the port is free. "a..localhost" has an empty label, "ev!l" a bad character,
  // and "evillocalhost" lacks the dot. App schemes such as tauri pass, ws does not, and file
  // passes without a host but not with evil.example.
  const std::vector<Case> cases = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1:5173", true},
      {"https://localhost", true},
      {"http://[::1]:8080", true},
      {"http://tauri.localhost", true},  // Tauri on Windows
      {"https://tauri.localhost", true},
      {"http://a.b.localhost:1234", true},
      {"http://App-1.LOCALHOST:80", true},
      {"file://", true},
      {"app://vexmoor", true},
      {"tauri://localhost", true},  // Tauri on macOS and Linux
      {"vscode-webview://abc123", true},
      {"https://studio.vexmoor.example", true},       // listed
      {"https://studio.vexmoor.example:444", false},  // exact match only
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhost.evil.com", false},
      {"http://evillocalhost", false},
      {"http://tauri.localhost.evil.example", false},
      {"http://.localhost", false},
      {"http://a..localhost", false},
      {"http://ev!l.localhost", false},
      {"http://127.0.0.1.evil.example:80", false},
      {"ws://localhost:3000", false},
      {"ws://tauri.localhost", false},
      {"null", false},  // any site can make it from a sandboxed frame
      {"", false},
      {"localhost:3000", false},
      {"1http://localhost", false},
      {"file://evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto decision = policy.check_origin(c.origin, std::nullopt);
    EXPECT_EQ(decision.allowed, c.allowed);
    EXPECT_EQ(policy.origin_allowed(c.origin), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(decision.detail, "Origin not allowed");
    }
  }
}

TEST(AccessPolicyTest, NullAndEveryOriginOnlyWhenListed) {
  struct Case {
    std::vector<std::string> extra;
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, "null", false},
      {{"https://studio.vexmoor.example"}, "null", false},
      {{"null"}, "null", true},
      {{"https://studio.vexmoor.example", "null"}, "null", true},
      {{"null"}, "https://example.com", false},
      {{"null"}, "http://tauri.localhost", true},  // built-in ones stay
      {{"*"}, "https://example.com", true},
      {{"*"}, "null", true},
      {{"*"}, "ws://evil.example", true},
      {{"https://example.com"}, "https://example.com", true},
      {{"https://*.example.com"}, "https://a.example.com", false},  // no patterns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " with " + ::testing::PrintToString(c.extra));
    const AccessPolicy policy(8123, c.extra);
    EXPECT_EQ(policy.check_origin(c.origin, std::nullopt).allowed, c.allowed);
  }
}

TEST(AccessPolicyTest, ListedOriginsComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> origins;
  };
  // Unset and empty both give an empty list. Entries are split at commas, trimmed and dropped when
  // empty: the last value has four parts, of which two remain.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"null", {"null"}},
      {"*", {"*"}},
      {" null , https://studio.example ,,", {"null", "https://studio.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    vexmoor::testing::ScopedEnv env;
    env.set("TRANSCODER_ALLOWED_ORIGINS", c.value);
    EXPECT_EQ(AccessPolicy::origins_from_env(), c.origins);
  }
}

TEST(AccessPolicyTest, RequestsWithoutOriginPassUnlessMarkedCrossSite) {
  const AccessPolicy policy(8123, {});
  // Programs that are not browsers often send no Origin, and browsers leave it out of some
  // requests, so its absence alone is no ground for refusal; the cross-site mark is.
  EXPECT_TRUE(policy.check_origin(std::nullopt, std::nullopt).allowed);
  EXPECT_TRUE(policy.check_origin(std::nullopt, std::string("none")).allowed);
  EXPECT_TRUE(policy.check_origin(std::nullopt, std::string("same-origin")).allowed);
  EXPECT_FALSE(policy.check_origin(std::nullopt, std::string("cross-site")).allowed);
  // An allowed origin is subject to nothing else.
  EXPECT_TRUE(policy.check_origin(std::string("http://localhost:1"), std::string("cross-site")).allowed);
}

using testing::count;
using transcoder::test::LogCapture;

TEST(AccessPolicyTest, EachRefusedOriginIsLoggedOnceUpToABound) {
  LogCapture capture;
  const AccessPolicy policy(8123, {});
  EXPECT_TRUE(policy.check_origin(std::string("http://localhost:3000"), std::nullopt).allowed);
  EXPECT_FALSE(policy.check_origin(std::nullopt, std::string("cross-site")).allowed);
  EXPECT_EQ(capture.text(), "");  // neither is an origin refusal

  // A web page refused first must not hide why the desktop shell's page is.
  EXPECT_FALSE(policy.check_origin(std::string("https://evil.example"), std::nullopt).allowed);
  EXPECT_FALSE(policy.check_origin(std::string("null"), std::nullopt).allowed);
  EXPECT_FALSE(policy.check_origin(std::string("https://evil.example"), std::nullopt).allowed);
  EXPECT_FALSE(policy.check_origin(std::string("null"), std::nullopt).allowed);
  std::string text = capture.text();
  // Four refusals of two origins give two lines: a repeat is not logged again, and the second
  // origin is not hidden by the first.
  EXPECT_EQ(count(text, "\n"), 2u) << text;
  EXPECT_EQ(count(text, "[WARNING]"), 2u) << text;
  EXPECT_EQ(count(text, "origin 'https://evil.example'"), 1u) << text;
  EXPECT_EQ(count(text, "origin 'null'"), 1u) << text;
  EXPECT_NE(text.find("TRANSCODER_ALLOWED_ORIGINS=null"), std::string::npos) << text;

  // A flood of made-up origins logs a bounded number of lines.
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(policy.check_origin("https://site" + std::to_string(i) + ".example", std::nullopt).allowed);
  text = capture.text();
  // The bound is on the lines, not the refusals: the loop expects all 100 origins to be turned
  // away.
  EXPECT_EQ(count(text, "\n"), 32u) << text;
}

TEST(AccessPolicyTest, TheLoggedOriginIsCutShortAndPrintable) {
  LogCapture capture;
  const AccessPolicy policy(8123, {});
  EXPECT_FALSE(policy.check_origin("https://x\x1b[31m." + std::string(1000, 'a'), std::nullopt).allowed);
  const std::string text = capture.text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  // 1000 letters were sent, but not even 200 in a row are logged.
  EXPECT_EQ(count(text, std::string(200, 'a')), 0u);
  // The escape byte, which a terminal would take as the start of a colour code, is replaced by one
  // '?' and the text around it stays readable.
  EXPECT_NE(text.find("x?[31m.aaa"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexmoor::host
