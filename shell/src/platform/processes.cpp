#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace norla::platform {

Result<Child> Processes::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_error("nothing to run");
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    return make_error(std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // A descriptor some library opened without close-on-exec (a socket, the
  // endpoint's listener) must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Child child;
  int spawned;
  {
    // Under the lock, so a close meanwhile either refuses this child or kills it.
    std::lock_guard lock(mutex_);
    spawned = closed_ ? ECANCELED : ::posix_spawnp(&child.pid, args[0], &actions, &attributes, args.data(), environ);
    if (spawned == 0) running_.insert(child.pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return make_error(spawned == ECANCELED ? "the window was closed" : std::strerror(spawned));
  }
  child.out = out[0];
  child.err = err[0];
  return child;
}

Result<int> Processes::wait(const Child& child) {
  // Wait without reaping first: the id stays ours until it leaves the set,
  // so a close meanwhile can never signal a stranger that reused it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    std::lock_guard lock(mutex_);
    running_.erase(child.pid);
    return make_error(std::strerror(e));
  }
  {
    std::lock_guard lock(mutex_);
    running_.erase(child.pid);
    // Whatever the child left running in its group ends with it.
    ::kill(-child.pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    return make_error(std::strerror(errno));
  }
  return status;
}

void Processes::kill(const Child& child) {
  std::lock_guard lock(mutex_);
  if (running_.count(child.pid)) ::kill(-child.pid, SIGKILL);
}

void Processes::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (pid_t pid : running_) ::kill(-pid, SIGKILL);
}

bool Processes::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace norla::platform
