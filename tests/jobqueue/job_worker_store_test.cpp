// The worker when a job's outcome cannot be stored: it says so in the log
// and goes on with the next job.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/steady_timer.hpp>

#include "config/settings.hpp"
#include "jobqueue/job_worker.hpp"
#include "platform/system.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::jobqueue {
namespace {

// Completes every broadcast at once without sending anything, so the queue and worker can run with
// no clients attached.
struct SilentBroadcaster final : Broadcaster {
  Task<void> broadcast_job(JobEvent) override { co_return; }
  Task<void> broadcast_queue() override { co_return; }
};

TEST(JobWorkerStoreTest, UnstorableOutcomeIsLoggedAndTheNextJobStillRuns) {
  testing::TempDir dir;
  // These settings are shared by the whole process, so the last line of the test resets them for
  // whatever runs next.
  config::reset_settings_for_tests(config::Settings{});  // no FFmpeg: every job fails at once
  const auto db = dir.path() / "jobs.db";
  const std::string video = (dir.path() / "clip.mov").string();
  testing::write_file(video, "bytes");

  asio::io_context io;
  SilentBroadcaster broadcaster;
  JobQueue queue(io, db, broadcaster);
  queue.set_worker(make_job_worker(io));
  // Both jobs are added before the table is dropped and before the queue starts. They are accepted
  // normally, and only recording their outcome can fail.
  const std::string first = queue.add_job(video, "playlist", std::nullopt, std::nullopt);
  const std::string second = queue.add_job(video, "playlist", std::nullopt, std::nullopt);

  // The table goes away under the running service.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(platform::utf8_of(db).c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, "DROP TABLE jobs", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);

  transcoder::test::LogCapture log;
  queue.start();
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        asio::steady_timer poll(io);
        // Polls up to 300 times with 50 ms between, about 15 seconds, so a job that never fails
        // ends in a failed check rather than a hang.
        for (int i = 0; i < 300 && queue.get_job(second)->status != status::ERROR; ++i) {
          poll.expires_after(std::chrono::milliseconds(50));
          co_await poll.async_wait(asio::use_awaitable);
        }
        co_await queue.stop();
        // A coroutine spawned with asio::detached loses its exceptions, so this flag is the
        // evidence that it got past stopping the queue.
        stopped = true;
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(stopped);
  const std::string text = log.text();
  for (const std::string& id : {first, second}) {
    // The queue must still answer with the failed status although the table is gone, so this state
    // cannot come from the database.
    EXPECT_EQ(queue.get_job(id)->status, status::ERROR) << id;
    EXPECT_EQ(queue.get_job(id)->error, "FFmpeg error: FFmpeg path not configured");
    EXPECT_NE(text.find("[Job " + id + "] Could not record the failure: "), std::string::npos) << id;
  }
  config::reset_settings_for_tests();
}

}  // namespace
}  // namespace vexmoor::jobqueue
