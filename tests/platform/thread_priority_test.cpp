// A thread put in the background runs at niceness 19 under the normal
// scheduling policy (the idle one would starve it beside the user's busy
// programs), as read back from the kernel; other threads keep theirs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.hpp"

namespace vexmoor::platform {
namespace {

// Fields of /proc/thread-self/stat after the command name: 19 is the
// niceness, 41 the scheduling policy (0 is SCHED_OTHER, 5 SCHED_IDLE).
struct ThreadPriority {
  int nice = 0;
  int policy = 0;
};

ThreadPriority this_thread_priority() {
  std::ifstream file("/proc/thread-self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // values[0] is field 3 (the state).
  return {std::stoi(values.at(19 - 3)), std::stoi(values.at(41 - 3))};
}

TEST(ThreadPriorityTest, ABackgroundThreadIsNiceButNotIdleAndTheOthersKeepTheirs) {
  ThreadPriority lowered;
  std::thread worker([&] {
    make_this_thread_background();
    lowered = this_thread_priority();
  });
  worker.join();
  EXPECT_EQ(lowered.nice, 19);
  EXPECT_EQ(lowered.policy, 0);
  const ThreadPriority own = this_thread_priority();
  EXPECT_EQ(own.policy, 0);
  EXPECT_LT(own.nice, 19);
}

}  // namespace
}  // namespace vexmoor::platform
