#pragma once

#include <filesystem>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/command.h"
#include "platform/platform.h"

// Reads the SQLite database of earlier desktop versions ("norla.db" in the app
// data dir) once, so the interface can import its rows. Never writes to it.
namespace norla::legacy {

class Database;

// The app data dir, not created here.
Result<std::filesystem::path> app_dir(platform::Shell& shell);

// { exists, migrated }: regular-file tests only; neither file is opened.
Json db_status(const std::filesystem::path& dir);
// The ExportPayload, or null when "norla.db" is not a regular file.
Result<Json> read_db(const std::filesystem::path& dir);
// Writes "norla.db.migrated" with the epoch seconds.
Result<void> mark_migrated(const std::filesystem::path& dir);

Result<bool> column_exists(const Database& db, const std::string& table, const std::string& column);
Result<Json> read_in(const Database& db);

// legacy_db_status, read_legacy_db, mark_legacy_migrated.
std::vector<commands::Command> commands();

}  // namespace norla::legacy
