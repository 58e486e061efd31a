#include "legacy/legacy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "legacy/sqlite.h"
#include "support/fake_shell.h"

namespace norla::legacy {
namespace {

namespace fs = std::filesystem;
using norla::testing::FakeShell;
using norla::testing::TempDir;

// The layout the last legacy version wrote; older ones lacked the marked columns.
std::string schema(bool with_sort_order, bool with_color, bool with_chats = true) {
  std::string sql =
      "CREATE TABLE items (id TEXT PRIMARY KEY, type TEXT NOT NULL, title TEXT, properties TEXT, deleted INTEGER,"
      " deleted_at TEXT, created_by TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL" +
      std::string(with_sort_order ? ", sort_order REAL DEFAULT 1" : "") +
      ");"
      "CREATE TABLE tags (id TEXT PRIMARY KEY, name TEXT NOT NULL" +
      std::string(with_color ? ", color TEXT DEFAULT '#fff'" : "") +
      ", created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
      "CREATE TABLE item_tags (item_id TEXT, tag_id TEXT);"
      "CREATE TABLE relations (id TEXT, from_id TEXT, to_id TEXT, rel_type TEXT, created_at TEXT, updated_at TEXT);"
      "CREATE TABLE chat_messages (id TEXT, chat_id TEXT, role TEXT, content TEXT, metadata TEXT, created_at TEXT);";
  if (with_chats) sql += "CREATE TABLE chats (id TEXT, title TEXT, created_at TEXT, updated_at TEXT);";
  return sql;
}

// A declared TEXT column would turn a stored number into text; drop the type.
std::string untyped_title(std::string sql) {
  sql.replace(sql.find("title TEXT"), 10, "title");
  return sql;
}

void exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LegacyReaderTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path() / "norla.db"; }
  TempDir dir_;
};

TEST_F(LegacyReaderTest, ReadsEveryTableWithItsSubstitutionsAndKeyOrder) {
  exec(db(), schema(true, true) +
                 "INSERT INTO items VALUES ('i1','todo','Buy milk','{\"a\":1}',0,NULL,'agent','c1','u1',2.5);"
                 "INSERT INTO items VALUES ('i2','template',NULL,NULL,NULL,NULL,NULL,'c2','u2',3);"
                 "INSERT INTO items VALUES ('i3','goal','Gone','{}',2,'d3','user','c3','u3',NULL);"
                 "INSERT INTO tags VALUES ('t1','home','#ff0000','c','u'), ('t2','work',NULL,'c','u');"
                 "INSERT INTO item_tags VALUES ('i1','t1');"
                 "INSERT INTO relations VALUES ('r1','i1','i3','parent_of','c','u');"
                 "INSERT INTO chats VALUES ('c1',NULL,'c','u');"
                 "INSERT INTO chat_messages VALUES ('m1','c1','user','hello',NULL,'c'), "
                 "('m2','c1','assistant','hi','{\"x\":true}','c');");
  auto payload = read_db(dir_.path());
  ASSERT_TRUE(payload.ok()) << payload.error().message;
  const std::string expected =
      R"({"items":[)"
      R"({"id":"i1","type":"todo","title":"Buy milk","properties":"{\"a\":1}","deleted":false,"deleted_at":null,"created_by":"agent","created_at":"c1","updated_at":"u1","sort_order":2.5},)"
      R"({"id":"i2","type":"template","title":null,"properties":"{}","deleted":false,"deleted_at":null,"created_by":"user","created_at":"c2","updated_at":"u2","sort_order":3.0},)"
      R"({"id":"i3","type":"goal","title":"Gone","properties":"{}","deleted":true,"deleted_at":"d3","created_by":"user","created_at":"c3","updated_at":"u3","sort_order":null}],)"
      R"("tags":[{"id":"t1","name":"home","color":"#ff0000","created_at":"c","updated_at":"u"},)"
      R"({"id":"t2","name":"work","color":null,"created_at":"c","updated_at":"u"}],)"
      R"("item_tags":[{"item_id":"i1","tag_id":"t1"}],)"
      R"("relations":[{"id":"r1","from_id":"i1","to_id":"i3","rel_type":"parent_of","created_at":"c","updated_at":"u"}],)"
      R"("chats":[{"id":"c1","title":null,"created_at":"c","updated_at":"u"}],)"
      R"("chat_messages":[{"id":"m1","chat_id":"c1","role":"user","content":"hello","metadata":"{}","created_at":"c"},)"
      R"({"id":"m2","chat_id":"c1","role":"assistant","content":"hi","metadata":"{\"x\":true}","created_at":"c"}]})";
  EXPECT_EQ(payload->dump(), expected);
}

TEST_F(LegacyReaderTest, OlderLayoutsGiveNullForTheMissingColumns) {
  struct Case {
    bool sort_order, color;
  } cases[] = {{false, true}, {true, false}, {false, false}};
  for (auto c : cases) {
    fs::remove(db());
    exec(db(), schema(c.sort_order, c.color) +
                   "INSERT INTO items (id,type,title,properties,deleted,deleted_at,created_by,created_at,updated_at)"
                   " VALUES ('i','todo','t','{}',0,NULL,'user','c','u');"
                   "INSERT INTO tags (id,name,created_at,updated_at) VALUES ('t','n','c','u');");
    auto payload = read_db(dir_.path());
    ASSERT_TRUE(payload.ok()) << payload.error().message;
    EXPECT_EQ((*payload)["items"][0]["sort_order"].is_null(), !c.sort_order);
    EXPECT_EQ((*payload)["tags"][0]["color"].is_null(), !c.color);
    EXPECT_EQ((*payload)["tags"][0].size(), 5u);
  }
}

TEST_F(LegacyReaderTest, FailuresCarryTheLibraryTextWithOrWithoutTheTablePrefix) {
  struct Case {
    std::string name, sql, expected;
  } cases[] = {
      {"missing table", schema(true, true, false), "no such table: chats"},
      {"missing required column",
       "CREATE TABLE items (id TEXT, type TEXT);" +
           schema(false, true).substr(schema(false, true).find("CREATE TABLE tags")),
       "no such column: title"},
      {"text in deleted",
       schema(true, true) + "INSERT INTO items VALUES ('i','todo','t','{}','yes',NULL,NULL,'c','u',1);",
       "items: Invalid column type Text at index: 4, name: deleted"},
      {"number in title",
       untyped_title(schema(true, true)) + "INSERT INTO items VALUES ('i','todo',7,'{}',0,NULL,NULL,'c','u',1);",
       "items: Invalid column type Integer at index: 2, name: title"},
      {"null in a required text", schema(true, true) + "INSERT INTO item_tags VALUES ('i',NULL);",
       "item_tags: Invalid column type Null at index: 1, name: tag_id"},
      {"text in sort_order",
       schema(true, true) + "INSERT INTO items VALUES ('i','todo','t','{}',0,NULL,NULL,'c','u','x');",
       "items: Invalid column type Text at index: 9, name: sort_order"},
      {"invalid UTF-8", schema(true, true) + "INSERT INTO chats VALUES ('c', CAST(x'ff41' AS TEXT), 'c', 'u');",
       "chats: Invalid UTF-8 text at index: 1, name: title"},
  };
  for (const auto& c : cases) {
    fs::remove(db());
    exec(db(), c.sql);
    auto payload = read_db(dir_.path());
    ASSERT_FALSE(payload.ok()) << c.name;
    EXPECT_EQ(payload.error().message, c.expected) << c.name;
  }
}

TEST_F(LegacyReaderTest, AFileThatIsNotADatabaseIsAClearError) {
  std::ofstream(db()) << "these are not the pages of a database, just some words long enough to matter";
  auto payload = read_db(dir_.path());
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().message, "file is not a database");
}

TEST_F(LegacyReaderTest, ALockedDatabaseIsWaitedFor) {
  exec(db(), schema(true, true) + "INSERT INTO tags VALUES ('t','n',NULL,'c','u');");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The writer finishes while the reader waits; without a busy timeout the read fails at once.
  std::thread writer([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto payload = read_db(dir_.path());
  writer.join();
  sqlite3_close(holder);
  ASSERT_TRUE(payload.ok()) << payload.error().message;
  EXPECT_EQ((*payload)["tags"].size(), 1u);
}

TEST_F(LegacyReaderTest, ALockThatOutlastsTheWaitIsReported) {
  exec(db(), schema(true, true));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto payload = read_db(dir_.path());
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().message, "database is locked");
}

// Every file of the folder with its bytes and time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> folder(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out[entry.path().filename().string()] = {slurp(entry.path()), fs::last_write_time(entry.path())};
  return out;
}

TEST_F(LegacyReaderTest, ReadingNeverChangesTheFolder) {
  const std::string row = "INSERT INTO items VALUES ('i','todo','t','{}',0,NULL,NULL,'c','u',1);";
  struct Case {
    const char* name;
    const char* mode;
    bool writer_stays;  // a connection keeps the log unfolded, as a running writer would
  } cases[] = {
      {"rollback journal", "PRAGMA journal_mode=DELETE;", false},
      {"write-ahead log, folded in", "PRAGMA journal_mode=WAL;", false},
      {"write-ahead log, rows still in the log", "PRAGMA journal_mode=WAL;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    exec(db(), std::string(c.mode) + schema(true, true));
    sqlite3* writer = nullptr;
    if (c.writer_stays) {
      ASSERT_EQ(sqlite3_open(db().c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, ("PRAGMA wal_autocheckpoint=0;" + row).c_str(), nullptr, nullptr, nullptr),
                SQLITE_OK);
      ASSERT_TRUE(fs::exists(dir_.path() / "norla.db-wal"));
    } else {
      exec(db(), row);
    }
    const auto before = folder(dir_.path());
    auto payload = read_db(dir_.path());
    const auto after = folder(dir_.path());
    if (writer) sqlite3_close(writer);
    ASSERT_TRUE(payload.ok()) << payload.error().message;
    EXPECT_EQ((*payload)["items"].size(), 1u);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, content] : before) {
      auto it = after.find(name);
      ASSERT_NE(it, after.end()) << name << " went away";
      EXPECT_EQ(it->second.first, content.first) << name << " changed";
      EXPECT_EQ(it->second.second, content.second) << name << " was written";
    }
    for (const auto& [name, content] : after) EXPECT_TRUE(before.count(name)) << name << " appeared";
  }
}

TEST_F(LegacyReaderTest, ColumnExistsAnswersFalseForAMissingTable) {
  exec(db(), schema(true, false));
  auto opened = Database::open(db().string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(*column_exists(*opened, "items", "sort_order"));
  EXPECT_FALSE(*column_exists(*opened, "items", "SORT_ORDER"));
  EXPECT_FALSE(*column_exists(*opened, "tags", "color"));
  EXPECT_FALSE(*column_exists(*opened, "nowhere", "id"));
}

TEST_F(LegacyReaderTest, StatusTestsForRegularFilesOnly) {
  EXPECT_EQ(db_status(dir_.path()).dump(), R"({"exists":false,"migrated":false})");
  fs::create_directory(db());
  EXPECT_EQ(db_status(dir_.path()).dump(), R"({"exists":false,"migrated":false})");
  auto payload = read_db(dir_.path());
  ASSERT_TRUE(payload.ok());
  EXPECT_TRUE(payload->is_null());
}

class LegacyCommandsTest : public LegacyReaderTest {
 protected:
  commands::Reply call(FakeShell& shell, const std::string& name) {
    for (auto& command : commands()) {
      if (command.name != name) continue;
      EXPECT_TRUE(command.args.empty());
      EXPECT_EQ(command.kind, commands::CommandKind::Sync);
      commands::Args args;
      return command.body(args, commands::Invocation{&shell, nullptr});
    }
    return make_error("no command " + name);
  }
};

TEST_F(LegacyCommandsTest, MarkerHoldsEpochSecondsAndLeavesTheDatabaseReadable) {
  FakeShell shell(dir_.path());
  exec(db(), schema(true, true) + "INSERT INTO chats VALUES ('c','t','c','u');");
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto marked = call(shell, "mark_legacy_migrated");
  ASSERT_TRUE(marked.ok()) << marked.error().message;
  EXPECT_TRUE(marked->is_null());
  const std::string marker = slurp(dir_.path() / "norla.db.migrated");
  ASSERT_FALSE(marker.empty());
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;
  EXPECT_GE(std::stoll(marker), before);
  EXPECT_LE(std::stoll(marker), before + 5);

  auto s = call(shell, "legacy_db_status");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->dump(), R"({"exists":true,"migrated":true})");
  auto payload = call(shell, "read_legacy_db");
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ((*payload)["chats"].size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(db()));
}

TEST_F(LegacyCommandsTest, MarkerInAMissingDirectoryFailsWithTheSystemText) {
  FakeShell shell(dir_.path() / "not-there");
  auto marked = call(shell, "mark_legacy_migrated");
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().message, "write marker: No such file or directory");
}

TEST_F(LegacyCommandsTest, EveryCommandNeedsTheAppDataDir) {
  FakeShell shell;
  for (const char* name : {"legacy_db_status", "read_legacy_db", "mark_legacy_migrated"}) {
    auto r = call(shell, name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message.rfind("app data dir unavailable: ", 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace norla::legacy
