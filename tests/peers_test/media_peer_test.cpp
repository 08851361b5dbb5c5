// The launcher of the stand-in media service: it starts the peer, the peer
// checks the token and picks the transfer at the threshold, and the control
// calls read back what it saw.
#include "support/media_peer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/http_client.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::testing {
namespace {

// Largest size still sent in one piece. The cases below expect 1048576 bytes to give SINGLE and
// 1048577 to give MULTIPART, so the comparison in the peer is a strict "greater than".
constexpr std::uint64_t kThreshold = 1024 * 1024;

// Takes the digits after the last colon. Searching from the end skips the colon of "http:", and
// the URL must end with its port, since std::stoi throws when no digits follow the colon.
int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Posts an upload request for a clip of the given size. The ordered_json keeps the keys as
// inserted, and the logged body is later compared as text, so reordering these fields breaks that
// check.
HttpResult initiate(const MediaPeer& peer, const std::string& authorization, std::uint64_t size) {
  nlohmann::ordered_json body = {{"file_name", "clip.mp4"},
                                 {"file_size", size},
                                 {"content_type", "video/mp4"},
                                 {"asset_category", "RAW"}};
  Headers headers = {{"Content-Type", "application/json"}};
  // An empty authorization leaves the header out altogether, which is how the first case tests a
  // request without a token.
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  return http_request(peer.api_port(), "POST", "/api/v1/mediaassets/upload", headers, body.dump());
}

TEST(MediaPeer, ChecksTheTokenAndChoosesTheTransferAtTheThreshold) {
  MediaPeer::Options options;
  options.token = "launch-token";
  options.multipart_threshold = kThreshold;
  MediaPeer peer(options);
  EXPECT_EQ(peer.api_url(), "http://127.0.0.1:" + std::to_string(peer.api_port()) + "/api/v1");

  struct Case {
    std::string authorization;
    std::uint64_t size;
    int status;
    std::string strategy;
  };
  const Case cases[] = {
      {"", 10, 401, ""},
      {"Bearer wrong", 10, 401, ""},
      {"Bearer launch-token", kThreshold, 201, "SINGLE"},
      {"Bearer launch-token", kThreshold + 1, 201, "MULTIPART"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization + " " + std::to_string(c.size));
    HttpResult result = initiate(peer, c.authorization, c.size);
    ASSERT_EQ(result.status, c.status) << result.body;
    auto answer = result.json();
    // A refusal carries no strategy or URLs, so the lookups below must be skipped for it.
    if (c.status != 201) {
      EXPECT_TRUE(answer.contains("detail"));
      continue;
    }
    EXPECT_EQ(answer["strategy"], c.strategy);
    const std::string url = c.strategy == "SINGLE" ? answer["upload_url"].get<std::string>()
                                                   : answer["parts"][0]["url"].get<std::string>();
    // With position 0, rfind can match only at the start, which makes this a "starts with" test.
    EXPECT_EQ(url.rfind(peer.proxy_url() + "/", 0), 0u) << url;
  }

  // A part PUT through the proxy with a fault queued for it.
  const auto multipart = initiate(peer, "Bearer launch-token", kThreshold + 1).json();
  const std::string part_url = multipart["parts"][0]["url"];
  // The fault applies to one request for part 1: the first PUT below gets 503 and the identical
  // second one gets 200.
  peer.add_part_fault(1, MediaPeer::Fault::answer(503));
  // What is left after cutting the proxy URL is the request target, beginning with a slash.
  const std::string target = part_url.substr(peer.proxy_url().size());
  EXPECT_EQ(http_request(port_of(peer.proxy_url()), "PUT", target, {}, "abc").status, 503);
  EXPECT_EQ(http_request(port_of(peer.proxy_url()), "PUT", target, {}, "abc").status, 200);
  const auto parts = peer.part_requests(1);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].fault, "status");
  EXPECT_EQ(parts[1].status, 200);
  EXPECT_FALSE(parts[1].has_header("content-type"));

  const auto logged = peer.media_requests("upload");
  // Four requests from the loop and one for the multipart upload. The two refused ones are logged
  // as well.
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0].body,
            R"({"file_name":"clip.mp4","file_size":10,"content_type":"video/mp4","asset_category":"RAW"})");
  // Refused requests create no asset, so 5 - 2 = 3.
  EXPECT_EQ(peer.assets().size(), 3u);

  // Clearing the token makes the peer refuse the very value it accepted before.
  peer.set_token("");
  EXPECT_EQ(initiate(peer, "Bearer launch-token", 10).status, 401);
}

TEST(MediaPeer, HttpsModeReportsItsAuthorities) {
  MediaPeer::Options options;
  options.https = true;
  MediaPeer peer(options);
  EXPECT_EQ(peer.api_url().rfind("https://127.0.0.1:", 0), 0u) << peer.api_url();
  // HTTPS covers the API address alone; the proxy stays on plain HTTP.
  EXPECT_EQ(peer.proxy_url().rfind("http://127.0.0.1:", 0), 0u) << peer.proxy_url();
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(peer.ca_file() && peer.other_ca_file());
  const std::string ca = read_file(*peer.ca_file());
  EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(ca, read_file(*peer.other_ca_file()));
}

}  // namespace
}  // namespace vexmoor::testing
