#include "platform/relaunch.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace norla::platform {
namespace {

constexpr const char* kPredecessorEnv = "NORLA_PREDECESSOR";

}  // namespace

Result<void> start_successor(const std::filesystem::path& executable) {
  std::string pid = std::to_string(getpid());
  if (setenv(kPredecessorEnv, pid.c_str(), 1) != 0) return make_error("the app could not be restarted");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  pid_t child = -1;
  int rc = posix_spawn(&child, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  unsetenv(kPredecessorEnv);
  if (rc != 0) return make_error(std::string("the app could not be restarted: ") + std::strerror(rc));
  return Ok{};
}

void await_predecessor(std::chrono::milliseconds limit) {
  const char* value = std::getenv(kPredecessorEnv);
  if (!value) return;
  pid_t pid = static_cast<pid_t>(std::strtol(value, nullptr, 10));
  unsetenv(kPredecessorEnv);
  if (pid <= 1) return;
  // A pidfd turns readable when the process has ended, reaped or not.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return;
  }
  auto until = std::chrono::steady_clock::now() + limit;
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace norla::platform
