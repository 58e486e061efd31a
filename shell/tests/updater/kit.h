#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// What the updater suites share: temporary folders, files, a key pair and
// signatures made by Debian's minisign, and hand-made tar archives for
// entries no honest tar tool writes.
namespace norla::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norla-updater-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()); }

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A minisign key pair in a folder of its own.
class MinisignKey {
 public:
  MinisignKey() {
    if (run("minisign -G -W -p " + quoted(dir_ / "k.pub") + " -s " + quoted(dir_ / "k.key")) != 0)
      throw std::runtime_error("minisign could not make a key pair");
  }
  std::string public_file() const { return read_text(dir_ / "k.pub"); }
  std::string public_line() const {
    std::string text = public_file();
    size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
  // The ".minisig" text for `file`, prehashed unless `legacy`.
  std::string sign(const fs::path& file, const std::string& comment = "release", bool legacy = false) const {
    fs::path out = dir_ / "sig.minisig";
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir_ / "k.key") + " -m " +
                          quoted(file) + " -x " + quoted(out) + " -t '" + comment + "'";
    if (run(command) != 0) throw std::runtime_error("minisign could not sign");
    return read_text(out);
  }

 private:
  TempDir dir_;
};

struct TarEntry {
  TarEntry(std::string name, char type = '0', std::string content = "", std::string link = "", unsigned mode = 0644)
      : name(std::move(name)), type(type), content(std::move(content)), link(std::move(link)), mode(mode) {}
  std::string name;
  char type;
  std::string content;
  std::string link;
  unsigned mode;
};

// A gzip-compressed ustar archive of exactly the given entries.
inline void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    char h[512] = {};
    std::strncpy(h, e.name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(e.content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::strncpy(h + 157, e.link.c_str(), 100);
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar += e.content;
    tar.append((512 - e.content.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  gzFile out = gzopen(path.c_str(), "wb");
  gzwrite(out, tar.data(), static_cast<unsigned>(tar.size()));
  gzclose(out);
}

// Every path below `root`, relative, sorted: what a folder holds.
inline std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace norla::testing
