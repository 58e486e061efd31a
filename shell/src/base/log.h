#pragma once

#include <functional>
#include <string_view>

namespace norla::log {

enum class Level { Debug, Info, Warn, Error };

// Informational and warning records go through this facade; the application
// installs no sink, so they are dropped unless a test or a developer sets one.
using Sink = std::function<void(Level, std::string_view)>;
void set_sink(Sink sink);

void write(Level level, std::string_view message);
inline void debug(std::string_view m) { write(Level::Debug, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void warn(std::string_view m) { write(Level::Warn, m); }
inline void error(std::string_view m) { write(Level::Error, m); }

// A diagnostic the user is meant to see: one "[norla] " line on standard error.
void diagnostic(std::string_view message);

}  // namespace norla::log
