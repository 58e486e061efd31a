#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace norla::platform {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(ProcessesTest, RunsAChildWithItsOutputs) {
  Processes processes;
  auto child = processes.spawn({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_EQ(read_all(child->out), "out\n");
  EXPECT_EQ(read_all(child->err), "err\n");
  auto status = processes.wait(*child);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(ProcessesTest, AMissingProgramIsTheSystemText) {
  Processes processes;
  auto child = processes.spawn({"norla-no-such-program"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message, "No such file or directory");
}

TEST(ProcessesTest, ClosingEndsRunningChildrenWithWhatTheyStartedAndRefusesNewOnes) {
  Processes processes;
  // The child starts a grandchild that would outlive it, and reports its id.
  auto child = processes.spawn({"sh", "-c", "sleep 300 & echo $!; wait"});
  ASSERT_TRUE(child.ok()) << child.error().message;
  std::string line;
  char c;
  while (::read(child->out, &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  std::thread closer([&] { processes.close(); });
  closer.join();
  auto status = processes.wait(*child);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(*status));
  ::close(child->out);
  ::close(child->err);
  // The grandchild was in the child's group: gone too (a zombie at most, for init to reap).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) {
      std::string state;
      FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
      if (f) {
        char buf[256] = {};
        std::fgets(buf, sizeof buf, f);
        std::fclose(f);
        state = buf;
        gone = state.find(") Z") != std::string::npos;
      }
    }
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the grandchild " << grandchild << " still runs";
  auto refused = processes.spawn({"true"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the window was closed");
}

}  // namespace
}  // namespace norla::platform
