#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norla::legacy {

// A small owner of one SQLite connection; closes it on destruction.
class Database {
 public:
  // Opens with the given SQLite flags; on failure the text is the library's.
  static Result<Database> open(const std::string& path, int flags);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  sqlite3* handle() const { return db_; }
  std::string last_error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class Step { Row, Done };

// One prepared statement; finalised on destruction.
class Statement {
 public:
  static Result<Statement> prepare(const Database& db, std::string_view sql);

  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Result<Step> step();

  // Typed column reads; a value of another storage class is an error.
  Result<std::string> text(int column);
  Result<std::optional<std::string>> optional_text(int column);
  Result<std::optional<int64_t>> optional_integer(int column);
  Result<std::optional<double>> optional_real(int column);

 private:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error column_type_error(int column) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace norla::legacy
