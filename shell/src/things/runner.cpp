#include "things/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/utf8.h"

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

struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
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

  std::vector<std::string> argv = {"osascript", "-l", "JavaScript", file.path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Processes& processes = shell.processes();
  auto spawned = processes.spawn(argv);
  if (!spawned) return make_error("Couldn't ask Things for your data: " + spawned.error().message);
  const platform::Child child = *spawned;
  Fd out(child.out);

  // Standard error is read on its own thread so neither pipe can fill up and
  // stall the child while we read standard output here.
  auto collected = std::make_shared<std::string>();
  std::thread reader;
  try {
    reader = std::thread([&shell, collected, fd = child.err] { *collected = collect_progress(shell, fd); });
  } catch (const std::system_error& e) {
    ::close(child.err);
    processes.kill(child);
    (void)processes.wait(child);
    return make_error(std::string("Couldn't listen to Things: ") + e.what());
  }

  std::string output;
  int read_error = 0;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(out.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      processes.kill(child);
      break;
    }
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  // Reaping ends the child's whole group, so the reader meets the end of its pipe.
  auto status = processes.wait(child);
  reader.join();
  file.remove();
  if (processes.closed()) return make_error("the window was closed");
  if (read_error) return make_error("Couldn't read Things: " + os_error(read_error));
  if (!status) return make_error("Couldn't ask Things for your data: " + status.error().message);

  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return make_error(explain_things_error(*collected));
  std::string_view text = trim(output);
  if (!valid_utf8(text)) return make_error("Things returned something Norla couldn't read.");
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return make_error("Things returned something Norla couldn't read.");
  return value;
}

}  // namespace norla::things
