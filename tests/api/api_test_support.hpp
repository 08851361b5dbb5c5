#pragma once
// A running service with a temporary home (and temporary folder) for the
// endpoint and WebSocket tests.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::testing {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // The worker is held at its FFmpeg check (a stand-in that does not answer
  // for a minute), so submitted jobs stay queued while a test looks at them.
  void start() {
    const auto held = home.path() / "held-ffmpeg";
    write_file(held, "#!/bin/sh\nsleep 60\n");
    std::filesystem::permissions(held, std::filesystem::perms::owner_all);
    ServiceProcess::Options options;
    options.env["FFMPEG_PATH"] = held.string();
    options.env["OCIO"] = std::nullopt;  // a studio config only where a test sets one
    service = std::make_unique<ServiceProcess>(home.path(), options);
  }
  void restart() {
    service.reset();
    start();
  }
  int port() const { return service->port(); }

  // A small file in the temporary home.
  std::string make_file(const std::string& name, const std::string& bytes = "video bytes") {
    const auto path = home.path() / name;
    write_file(path, bytes);
    return path.string();
  }
  std::filesystem::path uploads() const { return home.path() / "vexmoor_uploads"; }

  HttpResult post_json(const std::string& target, const nlohmann::ordered_json& body) {
    return http_request(port(), "POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
  std::string create_job(const std::string& path, const std::string& playlist = "playlist-1") {
    auto result = post_json("/transcode", {{"file_path", path}, {"playlist_id", playlist}});
    EXPECT_EQ(result.status, 200) << result.body;
    return result.json()["job_id"].get<std::string>();
  }
  nlohmann::ordered_json queue_jobs() { return http_request(port(), "GET", "/queue").json()["jobs"]; }

  TempDir home;
  std::unique_ptr<ServiceProcess> service;
};

}  // namespace vexmoor::testing
