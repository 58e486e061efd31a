#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace norla::platform {

// A running child: its id and the read ends of its standard output and error.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// The shell's child processes. Each runs in a process group of its own so
// that closing the shell ends it with everything it started.
class Processes {
 public:
  // Starts argv[0], looked up on PATH, with standard input from /dev/null.
  // Fails once the shell has closed. The caller owns the two descriptors.
  Result<Child> spawn(const std::vector<std::string>& argv);

  // Waits for the child to end, reaps it and returns its wait status.
  Result<int> wait(const Child& child);

  // Ends the child's group now (from any thread); `wait` still reaps it.
  void kill(const Child& child);

  // Ends every running child's group and refuses new ones; any thread.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::set<pid_t> running_;
  bool closed_ = false;
};

}  // namespace norla::platform
