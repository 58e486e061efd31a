#include "updater/install.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "updater/archive.h"

namespace norla::updater {
namespace fs = std::filesystem;
namespace {

fs::path sibling(const fs::path& payload, const char* suffix) {
  return payload.parent_path() / ("." + payload.filename().string() + suffix);
}

Result<Json> read_marker(const fs::path& payload) {
  std::ifstream in(payload / kPayloadMarker);
  if (!in) return make_error("no marker");
  std::stringstream text;
  text << in.rdbuf();
  Json marker = Json::parse(text.str(), nullptr, false);
  if (marker.is_discarded() || !marker.is_object()) return make_error("a broken marker");
  return marker;
}

Result<void> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return make_error(std::string("the update could not be saved: ") + std::strerror(errno));
  int rc = fsync(fd);
  ::close(fd);
  if (rc != 0) return make_error(std::string("the update could not be saved: ") + std::strerror(errno));
  return Ok{};
}

int exchange(const fs::path& a, const fs::path& b) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

}  // namespace

fs::path Installation::staging() const { return sibling(payload, ".new"); }
fs::path Installation::previous() const { return sibling(payload, ".old"); }
fs::path Installation::download() const { return sibling(payload, ".download"); }

Result<Installation> find_installation(const fs::path& executable) {
  std::error_code ec;
  fs::path real = fs::canonical(executable, ec);
  if (ec) return make_error("the running app could not be found on disk");
  fs::path payload = real.parent_path();
  if (!read_marker(payload))
    return make_error("this copy of Norla was not installed from a release package and cannot update itself");
  return Installation{payload};
}

Result<void> stage(const Installation& installation, const fs::path& package, const std::string& version) {
  fs::path dir = installation.staging();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!fs::create_directory(dir, ec) || ec)
    return make_error("the update could not be unpacked beside the app: " + ec.message());
  auto fail = [&](Error error) -> Result<void> {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return error;
  };
  if (auto unpacked = extract_package(package, dir); !unpacked) return fail(std::move(unpacked).take_error());
  auto marker = read_marker(dir);
  if (!marker || !marker->contains("version") || (*marker)["version"] != version)
    return fail(make_error("the update package is not the version it was offered as"));
  struct stat st;
  if (::lstat((dir / kExecutableName).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail(make_error("the update package holds no app to start"));
  if (auto synced = sync_dir(installation.payload.parent_path()); !synced) return fail(std::move(synced).take_error());
  return Ok{};
}

Result<void> swap_in(const Installation& installation) {
  std::error_code ec;
  fs::remove_all(installation.previous(), ec);
  if (exchange(installation.staging(), installation.payload) != 0) {
    // File systems without an atomic exchange: two renames, the old payload
    // first out of the way. The window between them is one system call.
    if (errno != EINVAL && errno != ENOSYS)
      return make_error(std::string("the update could not be installed: ") + std::strerror(errno));
    if (::rename(installation.payload.c_str(), installation.previous().c_str()) != 0)
      return make_error(std::string("the update could not be installed: ") + std::strerror(errno));
    if (::rename(installation.staging().c_str(), installation.payload.c_str()) != 0) {
      int saved = errno;
      ::rename(installation.previous().c_str(), installation.payload.c_str());
      return make_error(std::string("the update could not be installed: ") + std::strerror(saved));
    }
    return sync_dir(installation.payload.parent_path());
  }
  // The staging name now holds the old payload.
  if (::rename(installation.staging().c_str(), installation.previous().c_str()) != 0)
    return make_error(std::string("the update was installed, but the old version could not be set aside: ") +
                      std::strerror(errno));
  return sync_dir(installation.payload.parent_path());
}

void remove_leftovers(const Installation& installation) {
  std::error_code ec;
  for (const fs::path& path : {installation.previous(), installation.staging(), installation.download()})
    fs::remove_all(path, ec);
}

}  // namespace norla::updater
