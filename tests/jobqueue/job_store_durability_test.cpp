// Commits must survive the process that made them ending without any
// clean-up: the worker may be killed in the middle of a job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jobqueue/job_store.hpp"
#include "jobqueue/store_test_support.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::jobqueue {
namespace {

using testing::TempDir;

TEST(JobStoreDurability, ConnectionUsesWalAndFullSync) {
  TempDir dir;
  JobStore store(dir.path() / "jobs.db");
  const auto durability = store.durability();
  EXPECT_EQ(durability.journal_mode, "wal");
  EXPECT_EQ(durability.synchronous, 2);  // FULL
  // WAL is a property of the file, so other connections see it too.
  EXPECT_EQ(testing::RawDb(store.path()).column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

enum class ChildEnd { Exit, Killed };

// Runs in the forked child: commits, then ends the process while the
// connection is still open, so nothing is closed or checkpointed.
[[noreturn]] void commit_then_vanish(const std::filesystem::path& file, ChildEnd end) {
  try {
    JobStore store(file);
    store.insert(testing::sample_job("job-child"));
    JobUpdate update;
    update.progress = 37;
    store.update("job-child", update);
    if (end == ChildEnd::Killed) kill(getpid(), SIGKILL);
    _exit(0);
  } catch (...) {
    _exit(3);
  }
}

class JobStoreChildCrash : public ::testing::TestWithParam<ChildEnd> {};

TEST_P(JobStoreChildCrash, CommittedRowSurvivesAbruptEnd) {
  TempDir dir;
  const auto file = dir.path() / "jobs.db";
  { JobStore created(file); }

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) commit_then_vanish(file, GetParam());

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (GetParam() == ChildEnd::Killed) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The commit sits in the write-ahead log that nobody checkpointed.
  ASSERT_TRUE(std::filesystem::exists(file.string() + "-wal"));

  JobStore reopened(file);
  const auto job = reopened.find("job-child");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->progress, 37);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobStoreChildCrash, ::testing::Values(ChildEnd::Exit, ChildEnd::Killed),
                         [](const auto& param) {
                           return param.param == ChildEnd::Exit ? "Exit" : "SigKill";
                         });

}  // namespace
}  // namespace vexmoor::jobqueue
