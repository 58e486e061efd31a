#include "updater/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norla::updater {
namespace {

constexpr size_t kBlock = 512;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Error refused(const std::string& why) { return make_error("the update package was refused: " + why); }
Error broken() { return make_error("the update package is damaged or truncated"); }

class GzipReader {
 public:
  explicit GzipReader(const std::filesystem::path& path) : file_(gzopen(path.c_str(), "rb")) {}
  ~GzipReader() {
    if (file_) gzclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  // Reads exactly n bytes; false at a short read or a stream error.
  bool read(void* out, size_t n) {
    auto* at = static_cast<char*>(out);
    while (n > 0) {
      int chunk = gzread(file_, at, static_cast<unsigned>(std::min<size_t>(n, 1 << 20)));
      if (chunk <= 0) return false;
      at += chunk;
      n -= static_cast<size_t>(chunk);
    }
    return true;
  }

 private:
  gzFile file_;
};

std::string field(const char* at, size_t size) { return std::string(at, strnlen(at, size)); }

std::optional<uint64_t> number(const char* at, size_t size) {
  if (static_cast<unsigned char>(at[0]) & 0x80) {  // base-256, for large values
    uint64_t v = static_cast<unsigned char>(at[0]) & 0x7f;
    for (size_t i = 1; i < size; ++i) {
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(at[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < size && at[i] == ' ') ++i;
  bool any = false;
  for (; i < size && at[i] >= '0' && at[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(at[i] - '0');
    any = true;
  }
  for (; i < size; ++i)
    if (at[i] != ' ' && at[i] != '\0') return std::nullopt;
  return any ? std::optional<uint64_t>(v) : std::optional<uint64_t>(0);
}

bool checksum_ok(const std::array<char, kBlock>& h) {
  auto stored = number(&h[148], 8);
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

// "a/./b/" -> {"a", "b"}; nullopt for absolute paths and any "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return out;
}

// Where a link points, seen from the folder holding it; nullopt when that
// leaves the tree.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(link.begin(), link.end() - 1);
  while (!target.empty()) {
    size_t end = target.find('/');
    std::string_view part = target.substr(0, end);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

// pax records: "<length> <key>=<value>\n", repeated.
std::map<std::string, std::string> pax_records(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos) break;
    uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return out;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > data.size()) return out;
    std::string_view record = data.substr(space + 1, length - space - 1);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    size_t eq = record.find('=');
    if (eq != std::string_view::npos) out[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
    data.remove_prefix(length);
  }
  return out;
}

class Extractor {
 public:
  Extractor(Fd root, const ExtractLimits& limits) : limits_(limits) { dirs_.push_back(std::move(root)); }

  Result<void> run(GzipReader& in) {
    std::optional<std::string> long_name, long_link;
    std::map<std::string, std::string> pax;
    uint64_t entries = 0;
    for (;;) {
      std::array<char, kBlock> h{};
      if (!in.read(h.data(), kBlock)) return broken();
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) break;
      if (!checksum_ok(h)) return broken();
      if (++entries > limits_.max_entries) return refused("it holds too many entries");

      auto header_size = number(&h[124], 12);
      if (!header_size) return broken();
      uint64_t size = *header_size;
      if (auto it = pax.find("size"); it != pax.end()) size = std::strtoull(it->second.c_str(), nullptr, 10);
      char type = h[156];

      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        if (size > (1 << 20)) return refused("an entry's header is too large");
        std::string data = NORLA_TRY(read_data(in, size));
        if (type == 'L') long_name = field(data.data(), data.size());
        if (type == 'K') long_link = field(data.data(), data.size());
        if (type == 'x') pax = pax_records(data);
        continue;
      }

      std::string name = field(&h[0], 100);
      std::string magic(&h[257], 6);
      if (magic == std::string("ustar\0", 6)) {
        std::string prefix = field(&h[345], 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      std::string link = field(&h[157], 100);
      if (long_name) name = *std::exchange(long_name, std::nullopt);
      if (long_link) link = *std::exchange(long_link, std::nullopt);
      if (auto it = pax.find("path"); it != pax.end()) name = it->second;
      if (auto it = pax.find("linkpath"); it != pax.end()) link = it->second;
      pax.clear();

      auto mode = number(&h[100], 8);
      if (!mode) return broken();
      NORLA_TRY(entry(in, type, name, link, static_cast<mode_t>(*mode), size));
    }
    return sync_dirs();
  }

 private:
  Result<std::string> read_data(GzipReader& in, uint64_t size) {
    std::string data(size, '\0');
    if (size > 0 && !in.read(data.data(), size)) return broken();
    NORLA_TRY(skip_padding(in, size));
    return data;
  }

  Result<void> skip_padding(GzipReader& in, uint64_t size) {
    size_t pad = (kBlock - size % kBlock) % kBlock;
    std::array<char, kBlock> sink;
    if (pad > 0 && !in.read(sink.data(), pad)) return broken();
    return Ok{};
  }

  Result<void> entry(GzipReader& in, char type, const std::string& name, const std::string& link, mode_t mode,
                     uint64_t size) {
    auto parts = components(name);
    if (!parts) return refused("\"" + name + "\" points outside the app's folder");
    bool regular = type == '0' || type == '\0';
    if (!regular && size > 0 && type != '5') return refused("\"" + name + "\" is of a kind an update cannot hold");
    if (parts->empty()) {  // the root itself ("./")
      if (type != '5') return refused("an entry has no name");
      return Ok{};
    }
    std::string leaf = parts->back();
    int parent = NORLA_TRY(open_parent(*parts, name));

    switch (type) {
      case '0':
      case '\0':
        return write_file(in, parent, leaf, name, mode, size);
      case '5':
        return make_dir(parent, leaf, name);
      case '2':
        if (!link_stays_inside(*parts, link))
          return refused("the link \"" + name + "\" points outside the app's folder");
        if (symlinkat(link.c_str(), parent, leaf.c_str()) != 0) return system_error(name);
        return Ok{};
      case '1': {
        auto target = components(link);
        if (!target || target->empty()) return refused("the link \"" + name + "\" points outside the app's folder");
        int target_parent = NORLA_TRY(open_parent(*target, link, /*create=*/false));
        if (linkat(target_parent, target->back().c_str(), parent, leaf.c_str(), 0) != 0) return system_error(name);
        return Ok{};
      }
      default:
        return refused("\"" + name + "\" is a device, pipe or other special file");
    }
  }

  Error system_error(const std::string& name) {
    if (errno == EEXIST) return refused("\"" + name + "\" appears twice");
    if (errno == ENOSPC) return make_error("there is no space left to install the update");
    return make_error("the update could not be unpacked (" + name + "): " + std::strerror(errno));
  }

  // Opens (and makes, when asked) every folder above the entry, never
  // following a link; keeps them open so they can be synced at the end.
  Result<int> open_parent(const std::vector<std::string>& parts, const std::string& name, bool create = true) {
    int at = dirs_.front().get();
    std::string key;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      key += "/" + parts[i];
      if (auto it = opened_.find(key); it != opened_.end()) {
        at = it->second;
        continue;
      }
      if (create && mkdirat(at, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return system_error(name);
      Fd dir(openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) {
        if (errno == ELOOP || errno == ENOTDIR) return refused("\"" + name + "\" lies behind a link");
        return system_error(name);
      }
      at = dir.get();
      opened_[key] = at;
      dirs_.push_back(std::move(dir));
    }
    return at;
  }

  Result<void> make_dir(int parent, const std::string& leaf, const std::string& name) {
    if (mkdirat(parent, leaf.c_str(), 0755) != 0 && errno != EEXIST) return system_error(name);
    struct stat st;
    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return refused("\"" + name + "\" appears twice");
    return Ok{};
  }

  Result<void> write_file(GzipReader& in, int parent, const std::string& leaf, const std::string& name, mode_t mode,
                          uint64_t size) {
    written_ += size;
    if (written_ > limits_.max_bytes) return refused("it unpacks to more than the allowed size");
    // No set-id bits; the owner can always read and write what was installed.
    mode_t perms = (mode & 0755) | 0600;
    Fd out(openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
    if (!out) return system_error(name);
    std::vector<char> buffer(1 << 16);
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!in.read(buffer.data(), n)) return broken();
      for (size_t done = 0; done < n;) {
        ssize_t w = ::write(out.get(), buffer.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return system_error(name);
        done += static_cast<size_t>(w);
      }
      left -= n;
    }
    if (fchmod(out.get(), perms) != 0 || fsync(out.get()) != 0) return system_error(name);
    return skip_padding(in, size);
  }

  Result<void> sync_dirs() {
    for (auto& dir : dirs_)
      if (fsync(dir.get()) != 0)
        return make_error(std::string("the update could not be saved: ") + std::strerror(errno));
    return Ok{};
  }

  ExtractLimits limits_;
  std::vector<Fd> dirs_;  // the root first
  std::map<std::string, int> opened_;
  uint64_t written_ = 0;
};

}  // namespace

Result<void> extract_package(const std::filesystem::path& archive, const std::filesystem::path& into,
                             const ExtractLimits& limits) {
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return make_error("the update's folder could not be opened: " + std::string(std::strerror(errno)));
  GzipReader in(archive);
  if (!in.ok()) return make_error("the downloaded update could not be read");
  Extractor extractor(std::move(root), limits);
  return extractor.run(in);
}

}  // namespace norla::updater
