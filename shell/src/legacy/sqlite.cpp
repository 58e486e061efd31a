#include "legacy/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "base/utf8.h"

namespace norla::legacy {
namespace {

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return make_error(message);
  }
  // A database another process holds is waited for before a statement fails.
  sqlite3_busy_timeout(db, 5000);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
Database& Database::operator=(Database&& other) noexcept {
  std::swap(db_, other.db_);
  return *this;
}
Database::~Database() { sqlite3_close(db_); }

std::string Database::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

Result<Statement> Statement::prepare(const Database& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return make_error(db.last_error());
  }
  return Statement(stmt, db.handle());
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
Statement& Statement::operator=(Statement&& other) noexcept {
  std::swap(stmt_, other.stmt_);
  std::swap(db_, other.db_);
  return *this;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<Step> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return make_error(sqlite3_errmsg(db_));
}

Error Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return make_error(std::string("Invalid column type ") + storage_class(sqlite3_column_type(stmt_, column)) +
                    " at index: " + std::to_string(column) + ", name: " + (name ? name : "?"));
}

Result<std::string> Statement::text(int column) {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return column_type_error(column);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, column);
    return make_error("Invalid UTF-8 text at index: " + std::to_string(column) + ", name: " + (name ? name : "?"));
  }
  return value;
}

Result<std::optional<std::string>> Statement::optional_text(int column) {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  return std::optional<std::string>(NORLA_TRY(text(column)));
}

Result<std::optional<int64_t>> Statement::optional_integer(int column) {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<int64_t>{};
  if (type != SQLITE_INTEGER) return column_type_error(column);
  return std::optional<int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<double>> Statement::optional_real(int column) {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<double>{};
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return column_type_error(column);
  return std::optional<double>(sqlite3_column_double(stmt_, column));
}

}  // namespace norla::legacy
