// Throughput of the upload client's multipart transfer of one large file to
// local S3-compatible storage (the stand-in media service and s3rver of
// tests/peers), next to the AWS command line tool sending the same file to
// the same storage and bucket:
//   ours via proxy   upload_media_asset: initiate, 10 MiB parts five at a
//                    time to the presigned URLs (the Node proxy in front of
//                    storage, where the URLs point), confirm;
//   ours direct      initiate, upload_multipart to the same presigned URLs but
//                    connected straight to storage (http_proxy names the
//                    storage port, so the Host header and signature stay as
//                    signed), then CompleteMultipartUpload sent to storage;
//   aws default      aws s3 cp at storage, its default 8 MiB parts, 10 at a time;
//   aws matched      aws s3 cp at storage, 10 MiB parts, 5 at a time.
// Each run of each side is timed from start to a completed object. Also the
// resident memory this process gained while our transfers ran.
//
// Usage: upload_transfer_bench FILE [RUNS] [AWS_BINARY]
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "config/settings.hpp"
#include "support/media_peer.hpp"
#include "support/temp_env.hpp"
#include "uploader/media_upload.hpp"
#include "uploader/presigned_transfer.hpp"

extern char** environ;

using namespace vexmoor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
T on_loop(asio::io_context& io, Task<T> task) {
  std::promise<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e)
      result.set_exception(e);
    else
      result.set_value(std::move(value));
  });
  return result.get_future().get();
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request to storage signed with its built-in account (header SigV4).
// Gives the status; the answer body goes to `answer` when given.
long storage_call(const std::string& method, const std::string& url, const std::string& body = {},
                  std::string* answer = nullptr) {
  CURL* curl = curl_easy_init();
  std::string sink;
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl, CURLOPT_USERPWD, "S3RVER:S3RVER");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer != nullptr ? answer : &sink);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

// Runs argv with extra environment entries, output to /dev/null; wall time.
double run_command(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS] [AWS_BINARY]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string aws = argc > 3 ? argv[3] : "aws";
  const auto file_size = fs::file_size(file);
  const double mib = static_cast<double>(file_size) / (1024.0 * 1024.0);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  testing::TempDir dir;
  logging::install_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});

  testing::MediaPeer peer;  // files above 100 MiB get the multipart transfer
  const std::string bucket = peer.ready_info().at("bucket").get<std::string>();
  const std::string storage = peer.storage_url();
  config::Settings settings;
  settings.api_url = peer.api_url();
  settings.auth_token = peer.token();
  config::reset_settings_for_tests(settings);

  // Both sides' AWS tool settings; the credentials are the emulator's account.
  const fs::path default_config = dir.path() / "aws-default.ini";
  const fs::path matched_config = dir.path() / "aws-matched.ini";
  std::ofstream(default_config) << "[default]\nregion = us-east-1\n";
  std::ofstream(matched_config) << "[default]\nregion = us-east-1\ns3 =\n  multipart_chunksize = 10MB\n"
                                   "  max_concurrent_requests = 5\n  multipart_threshold = 100MB\n";
  const std::vector<std::string> aws_env_base = {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
                                                 "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
                                                 "AWS_PAGER=", "AWS_EC2_METADATA_DISABLED=true"};
  auto aws_env = [&](const fs::path& config) {
    auto env = aws_env_base;
    env.push_back("AWS_CONFIG_FILE=" + config.string());
    return env;
  };

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  const long hwm_before = status_kib("VmHWM");
  const long rss_before = status_kib("VmRSS");
  std::vector<double> proxied, direct, direct_transfer, aws_default, aws_matched;
  std::string object_check = "not checked";

  for (int run = 1; run <= runs; ++run) {
    // Ours, through the proxy: exactly the service's path.
    {
      const auto start = Clock::now();
      std::string path = file;
      std::optional<std::string> playlist = "bench";
      const auto record =
          on_loop(io, uploader::upload_media_asset(std::move(path), "", uploader::AssetCategory::RAW,
                                                   std::move(playlist)));
      proxied.push_back(seconds_since(start));
      const auto asset = peer.asset(uploader::id_text(record.asset_id));
      if (run == 1) {
        const auto check = peer.compare_object(uploader::id_text(record.asset_id), file);
        object_check =
            std::string(check.identical ? "identical" : "DIFFERENT") + ", " +
            (asset ? asset->strategy + " in " + std::to_string(asset->part_count) + " parts" : "?");
      }
      storage_call("DELETE", storage + "/" + bucket + "/" + uploader::id_text(record.s3_key));
    }
    // Ours, straight to storage.
    {
      const auto start = Clock::now();
      std::string name = fs::path(file).filename().string();
      std::string type = "application/octet-stream";
      std::optional<std::string> playlist = "bench";
      const auto answer =
          on_loop(io, uploader::initiate_media_upload("", std::move(name),
                                                      static_cast<std::int64_t>(file_size), std::move(type),
                                                      uploader::AssetCategory::RAW, std::move(playlist)));
      std::vector<uploader::PartUrl> urls;
      for (const auto& part : answer.at("parts")) urls.push_back({part.at("part_number"), part.at("url")});
      const std::string key = answer.at("s3_key");
      const std::string upload_id = answer.at("upload_id");
      ::setenv("http_proxy", storage.c_str(), 1);
      const auto transfer_start = Clock::now();
      std::string path = file;
      const auto parts = on_loop(io, uploader::upload_multipart(std::move(path), file_size, std::move(urls)));
      direct_transfer.push_back(seconds_since(transfer_start));
      ::unsetenv("http_proxy");
      std::string xml = "<CompleteMultipartUpload>";
      for (const auto& p : parts)
        xml += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>\"" + p.etag +
               "\"</ETag></Part>";
      xml += "</CompleteMultipartUpload>";
      std::string reply;
      const long status =
          storage_call("POST", storage + "/" + bucket + "/" + key + "?uploadId=" + upload_id, xml, &reply);
      direct.push_back(seconds_since(start));
      if (status != 200 || reply.find("<Error>") != std::string::npos)
        throw std::runtime_error("completing the direct upload failed: " + std::to_string(status) + " " +
                                 reply);
      storage_call("DELETE", storage + "/" + bucket + "/" + key);
    }
    // The AWS command line tool, straight to storage.
    const std::string target = "s3://" + bucket + "/aws-bench/" + fs::path(file).filename().string();
    const std::vector<std::string> cp = {
        aws, "s3", "cp", file, target, "--endpoint-url", storage, "--only-show-errors"};
    aws_default.push_back(run_command(cp, aws_env(default_config)));
    storage_call("DELETE", storage + "/" + bucket + "/aws-bench/" + fs::path(file).filename().string());
    aws_matched.push_back(run_command(cp, aws_env(matched_config)));
    storage_call("DELETE", storage + "/" + bucket + "/aws-bench/" + fs::path(file).filename().string());
    std::printf(
        "run %d: ours via proxy %.2f s, ours direct %.2f s (transfer %.2f s), aws default %.2f s, aws "
        "matched %.2f s\n",
        run, proxied.back(), direct.back(), direct_transfer.back(), aws_default.back(), aws_matched.back());
    std::fflush(stdout);
  }
  const long hwm_after = status_kib("VmHWM");

  guard.reset();
  loop.join();

  auto line = [&](const char* label, const std::vector<double>& times) {
    const double m = median(times);
    std::printf("%-38s median %6.2f s  %6.0f MiB/s  (best %.2f s)\n", label, m, mib / m,
                *std::min_element(times.begin(), times.end()));
  };
  std::printf("file: %.0f MiB, %d run(s), aws: %s; stored object vs file: %s\n", mib, runs, aws.c_str(),
              object_check.c_str());
  line("ours via Node proxy (upload_media_asset)", proxied);
  line("ours direct to storage (upload_multipart)", direct);
  line("  of which the part transfer", direct_transfer);
  line("aws s3 cp direct, default 8 MiB x 10", aws_default);
  line("aws s3 cp direct, 10 MiB x 5", aws_matched);
  std::printf("ratio ours/aws throughput, both direct (aws default): %.2f\n",
              median(aws_default) / median(direct));
  std::printf("ratio ours/aws throughput, both direct (aws 10 MiB x 5): %.2f\n",
              median(aws_matched) / median(direct));
  std::printf("ratio ours via proxy / aws direct (default):           %.2f\n",
              median(aws_default) / median(proxied));
  std::printf(
      "bench process resident memory: %.1f MiB before, peak %.1f MiB (peak growth %.1f MiB during our "
      "transfers)\n",
      rss_before / 1024.0, hwm_after / 1024.0, (hwm_after - hwm_before) / 1024.0);
  curl_global_cleanup();
  return 0;
}
