#include "legacy/legacy.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "legacy/sqlite.h"

namespace norla::legacy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabase = "norla.db";
constexpr const char* kMarker = "norla.db.migrated";

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

using RowReader = std::function<Result<Json>(Statement&)>;

// One fixed statement over one table. Prepare errors pass unchanged (a missing
// table or column); step and conversion errors carry the table's name.
Result<Json> read_table(const Database& db, const std::string& table, const std::string& sql, const RowReader& row) {
  auto stmt = NORLA_TRY(Statement::prepare(db, sql));
  Json rows = Json::array();
  auto prefixed = [&table](Error e) { return make_error(table + ": " + e.message); };
  while (true) {
    auto step = stmt.step();
    if (!step) return prefixed(std::move(step).take_error());
    if (*step == Step::Done) break;
    auto record = row(stmt);
    if (!record) return prefixed(std::move(record).take_error());
    rows.push_back(std::move(record).value());
  }
  return rows;
}

Result<Json> item_row(Statement& s) {
  Json r = Json::object();
  r["id"] = NORLA_TRY(s.text(0));
  r["type"] = NORLA_TRY(s.text(1));
  r["title"] = text_or_null(NORLA_TRY(s.optional_text(2)));
  r["properties"] = NORLA_TRY(s.optional_text(3)).value_or("{}");
  auto deleted = NORLA_TRY(s.optional_integer(4));
  r["deleted"] = deleted.value_or(0) != 0;
  r["deleted_at"] = text_or_null(NORLA_TRY(s.optional_text(5)));
  r["created_by"] = NORLA_TRY(s.optional_text(6)).value_or("user");
  r["created_at"] = NORLA_TRY(s.text(7));
  r["updated_at"] = NORLA_TRY(s.text(8));
  auto order = NORLA_TRY(s.optional_real(9));
  r["sort_order"] = order ? Json(*order) : Json(nullptr);
  return r;
}

Result<Json> tag_row(Statement& s) {
  Json r = Json::object();
  r["id"] = NORLA_TRY(s.text(0));
  r["name"] = NORLA_TRY(s.text(1));
  r["color"] = text_or_null(NORLA_TRY(s.optional_text(2)));
  r["created_at"] = NORLA_TRY(s.text(3));
  r["updated_at"] = NORLA_TRY(s.text(4));
  return r;
}

Result<Json> item_tag_row(Statement& s) {
  Json r = Json::object();
  r["item_id"] = NORLA_TRY(s.text(0));
  r["tag_id"] = NORLA_TRY(s.text(1));
  return r;
}

Result<Json> relation_row(Statement& s) {
  Json r = Json::object();
  r["id"] = NORLA_TRY(s.text(0));
  r["from_id"] = NORLA_TRY(s.text(1));
  r["to_id"] = NORLA_TRY(s.text(2));
  r["rel_type"] = NORLA_TRY(s.text(3));
  r["created_at"] = NORLA_TRY(s.text(4));
  r["updated_at"] = NORLA_TRY(s.text(5));
  return r;
}

Result<Json> chat_row(Statement& s) {
  Json r = Json::object();
  r["id"] = NORLA_TRY(s.text(0));
  r["title"] = text_or_null(NORLA_TRY(s.optional_text(1)));
  r["created_at"] = NORLA_TRY(s.text(2));
  r["updated_at"] = NORLA_TRY(s.text(3));
  return r;
}

Result<Json> message_row(Statement& s) {
  Json r = Json::object();
  r["id"] = NORLA_TRY(s.text(0));
  r["chat_id"] = NORLA_TRY(s.text(1));
  r["role"] = NORLA_TRY(s.text(2));
  r["content"] = NORLA_TRY(s.text(3));
  r["metadata"] = NORLA_TRY(s.optional_text(4)).value_or("{}");
  r["created_at"] = NORLA_TRY(s.text(5));
  return r;
}

// Byte 18 of the header is 2 for a database in write-ahead-log mode.
bool wal_mode(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  return std::string_view(header, 16) == std::string_view("SQLite format 3\0", 16) && header[18] == 2;
}

std::string immutable_uri(const fs::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

// A copy of the database and its log in a fresh private folder, removed with the object.
class Snapshot {
 public:
  static Result<Snapshot> take(const fs::path& database, const fs::path& wal) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = ((tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp")) / "norla-legacy-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return make_error(std::string("copy legacy database: ") + std::strerror(errno));
    Snapshot snapshot{fs::path(pattern)};
    std::error_code ec;
    fs::copy_file(database, snapshot.database(), ec);
    if (!ec) {
      fs::path log = snapshot.database();
      log += "-wal";
      fs::copy_file(wal, log, ec);
    }
    if (ec) return make_error("copy legacy database: " + ec.message());
    return snapshot;
  }
  Snapshot(Snapshot&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ~Snapshot() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path database() const { return dir_ / kDatabase; }

 private:
  explicit Snapshot(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

commands::Reply to_reply(Result<void> r) {
  if (!r) return std::move(r).take_error();
  return Json(nullptr);
}

}  // namespace

Result<fs::path> app_dir(platform::Shell& shell) {
  const fs::path& dir = shell.app_data_dir();
  if (dir.empty()) return make_error("app data dir unavailable: the app data directory is not known yet");
  return dir;
}

Json db_status(const fs::path& dir) {
  Json s = Json::object();
  s["exists"] = regular_file(dir / kDatabase);
  s["migrated"] = regular_file(dir / kMarker);
  return s;
}

Result<Json> read_db(const fs::path& dir) {
  const fs::path path = dir / kDatabase;
  if (!regular_file(path)) return Json(nullptr);
  if (!wal_mode(path)) {
    // A rollback-journal database opens read-only without touching its folder;
    // no CREATE, so a file that vanished since the check stays absent.
    auto db = Database::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::move(db).take_error();
    return read_in(*db);
  }
  fs::path wal = path;
  wal += "-wal";
  if (!regular_file(wal)) {
    // Everything is in the main file: immutable, so no -shm or -wal appears.
    auto db = Database::open(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::move(db).take_error();
    return read_in(*db);
  }
  // Rows still in the log: read a private copy of both files, which SQLite may
  // then recover and change as it likes.
  auto snapshot = NORLA_TRY(Snapshot::take(path, wal));
  auto db = Database::open(snapshot.database().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::move(db).take_error();
  return read_in(*db);
}

Result<void> mark_migrated(const fs::path& dir) {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  std::string content = seconds >= 0 ? std::to_string(seconds) : "";
  if (auto written = write_file(dir / kMarker, content); !written)
    return make_error("write marker: " + written.error().message);
  return Ok{};
}

Result<bool> column_exists(const Database& db, const std::string& table, const std::string& column) {
  auto stmt = NORLA_TRY(Statement::prepare(db, "PRAGMA table_info(" + table + ")"));
  while (NORLA_TRY(stmt.step()) == Step::Row) {
    if (NORLA_TRY(stmt.text(1)) == column) return true;
  }
  return false;
}

Result<Json> read_in(const Database& db) {
  bool sort_order = NORLA_TRY(column_exists(db, "items", "sort_order"));
  bool color = NORLA_TRY(column_exists(db, "tags", "color"));
  Json payload = Json::object();
  payload["items"] = NORLA_TRY(read_table(db, "items",
                                          std::string("SELECT id, type, title, properties, deleted, deleted_at, "
                                                      "created_by, created_at, updated_at, ") +
                                              (sort_order ? "sort_order" : "NULL") + " FROM items",
                                          item_row));
  payload["tags"] = NORLA_TRY(read_table(
      db, "tags", std::string("SELECT id, name, ") + (color ? "color" : "NULL") + ", created_at, updated_at FROM tags",
      tag_row));
  payload["item_tags"] = NORLA_TRY(read_table(db, "item_tags", "SELECT item_id, tag_id FROM item_tags", item_tag_row));
  payload["relations"] = NORLA_TRY(read_table(
      db, "relations", "SELECT id, from_id, to_id, rel_type, created_at, updated_at FROM relations", relation_row));
  payload["chats"] =
      NORLA_TRY(read_table(db, "chats", "SELECT id, title, created_at, updated_at FROM chats", chat_row));
  payload["chat_messages"] = NORLA_TRY(read_table(
      db, "chat_messages", "SELECT id, chat_id, role, content, metadata, created_at FROM chat_messages", message_row));
  return payload;
}

std::vector<commands::Command> commands() {
  using commands::Args;
  using commands::CommandKind;
  using commands::Invocation;
  return {
      {"legacy_db_status",
       {},
       CommandKind::Sync,
       [](Args&, const Invocation& inv) -> commands::Reply { return db_status(NORLA_TRY(app_dir(*inv.shell))); }},
      {"read_legacy_db",
       {},
       CommandKind::Sync,
       [](Args&, const Invocation& inv) -> commands::Reply { return read_db(NORLA_TRY(app_dir(*inv.shell))); }},
      {"mark_legacy_migrated",
       {},
       CommandKind::Sync,
       [](Args&, const Invocation& inv) -> commands::Reply {
         return to_reply(mark_migrated(NORLA_TRY(app_dir(*inv.shell))));
       }},
  };
}

}  // namespace norla::legacy
