#include "things/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/utf8.h"

extern char** environ;

namespace norla::things {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The script file lives in a directory only we can enter, created fresh for
// this run, so no other local user can swap the code osascript executes.
class ScriptFile {
 public:
  static Result<ScriptFile> create(std::string_view script, std::size_t arg_count) {
    const char* tmpdir = std::getenv("TMPDIR");
    fs::path base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string pattern = (base / "norla-things-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return make_error("Couldn't prepare the Things reader: " + os_error(errno));
    ScriptFile file(pattern);
    file.path_ = file.dir_ / ("norla-things-" + std::to_string(::getpid()) + "-" + std::to_string(arg_count) + ".js");
    int fd = ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return make_error("Couldn't prepare the Things reader: " + os_error(errno));
    std::size_t written = 0;
    while (written < script.size()) {
      ssize_t n = ::write(fd, script.data() + written, script.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return make_error("Couldn't prepare the Things reader: " + os_error(err));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return make_error("Couldn't prepare the Things reader: " + os_error(errno));
    return file;
  }

  ScriptFile(ScriptFile&& other) noexcept : dir_(std::move(other.dir_)), path_(std::move(other.path_)) {
    other.dir_.clear();
  }
  ~ScriptFile() { remove(); }

  const fs::path& path() const { return path_; }
  // Failures to clean up are of no consequence to the run.
  void remove() {
    if (dir_.empty()) return;
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    fs::remove(dir_, ec);
    dir_.clear();
  }

 private:
  explicit ScriptFile(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  fs::path path_;
};

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

void handle_line(platform::Shell& shell, std::string& line, std::string& collected) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!valid_utf8(line)) return;
  if (line.size() >= kProgressPrefix.size() && line.compare(0, kProgressPrefix.size(), kProgressPrefix) == 0) {
    Json progress = Json::parse(line.begin() + static_cast<long>(kProgressPrefix.size()), line.end(), nullptr, false);
    if (!progress.is_discarded()) shell.emit(kProgressEvent, progress);
    return;
  }
  if (!blank(line)) {
    collected += line;
    collected += '\n';
  }
}

}  // namespace

std::string collect_progress(platform::Shell& shell, int fd) {
  std::string collected, line;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf));
      handle_line(shell, line, collected);
      line.clear();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) handle_line(shell, line, collected);
  ::close(fd);
  return collected;
}

std::string explain_things_error(std::string_view text) {
  if (text.find("-1743") != std::string_view::npos)
    return "macOS blocked Norla from talking to Things. Open System Settings, go to Privacy & Security → "
           "Automation, allow Norla to control Things, and try again.";
  if (text.find("-600") != std::string_view::npos) return "Things didn't respond. Open Things and try again.";
  if (text.find("-1712") != std::string_view::npos)
    return "Things didn't answer in time. If it's busy, wait a moment and try again.";
  const std::string lower = ascii_lower(text);
  if (text.find("-2700") != std::string_view::npos || lower.find("can't be found") != std::string::npos ||
      lower.find("application not found") != std::string::npos)
    return "Things doesn't seem to be installed on this Mac.";
  return "Couldn't read your Things library. Leave Things open and try again.";
}

Result<Json> run_osascript(platform::Shell& shell, std::string_view script, const std::vector<std::string>& args) {
  auto file = NORLA_TRY(ScriptFile::create(script, args.size()));

  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("Couldn't read Things.");
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("Couldn't listen to Things.");
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  std::vector<std::string> argv_text = {"osascript", "-l", "JavaScript", file.path().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "osascript", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return make_error("Couldn't ask Things for your data: " + os_error(spawned));
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;

  // Standard error is read on its own thread so neither pipe can fill up and
  // stall the child while we read standard output here.
  auto collected = std::make_shared<std::string>();
  int err_fd = std::exchange(err.read, -1);
  std::thread reader([&shell, collected, err_fd] { *collected = collect_progress(shell, err_fd); });

  std::string output;
  int read_error = 0;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(out.read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  int wait_error = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    wait_error = errno;
    break;
  }
  file.remove();
  if (read_error || wait_error) {
    reader.detach();  // it ends with the pipe; its text is not needed
    if (read_error) return make_error("Couldn't read Things: " + os_error(read_error));
    return make_error("Couldn't ask Things for your data: " + os_error(wait_error));
  }
  reader.join();

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return make_error(explain_things_error(*collected));
  std::string_view text = trim(output);
  if (!valid_utf8(text)) return make_error("Things returned something Norla couldn't read.");
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return make_error("Things returned something Norla couldn't read.");
  return value;
}

}  // namespace norla::things
