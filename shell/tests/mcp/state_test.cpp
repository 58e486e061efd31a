// Port and token choice, the token file, the tool registry and McpInfo.
#include "mcp/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "support/fake_shell.h"

namespace norla::mcp {
namespace {

using norla::testing::TempDir;

struct Env {
  std::map<std::string, std::string> values;
  EnvLookup lookup() const {
    return [values = values](const char* name) -> std::optional<std::string> {
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct Diagnostics {
  std::vector<std::string> lines;
  Diagnostic sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool alphanumeric(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

TEST(McpPort, ChoiceFromIdentifierAndEnvironment) {
  struct Case {
    const char* identifier;
    std::optional<std::string> env;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"com.norla.app.beta", std::nullopt, 5721},
      {"com.norla.app", std::nullopt, 5720},
      {".beta", std::nullopt, 5721},
      {"beta", std::nullopt, 5720},
      {"com.norla.app.Beta", std::nullopt, 5720},
      {"com.norla.app", "6000", 6000},
      {"com.norla.app", "+6000", 6000},
      {"com.norla.app.beta", "+6000", 6000},
      {"com.norla.app", "65535", 65535},
      {"com.norla.app", "0", 0},
      {"com.norla.app", " 6000", 5720},
      {"com.norla.app", "6000 ", 5720},
      {"com.norla.app", "-6000", 5720},
      {"com.norla.app", "70000", 5720},
      {"com.norla.app", "65536", 5720},
      {"com.norla.app", "99999999999999999999", 5720},
      {"com.norla.app", "", 5720},
      {"com.norla.app", "+", 5720},
      {"com.norla.app", "++6000", 5720},
      {"com.norla.app", "6e3", 5720},
      {"com.norla.app", "0x10", 5720},
      {"com.norla.app.beta", "\xff", 5721},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_port(c.identifier, c.env), c.port) << c.identifier << " / " << c.env.value_or("(unset)");
}

TEST(McpToken, GeneratedOnceWrittenPrivatelyAndReused) {
  TempDir dir;
  Diagnostics diagnostics;
  auto first = init(dir.path(), "com.norla.app.beta", Env{}.lookup(), diagnostics.sink());
  ASSERT_EQ(first->token.size(), 32u);
  EXPECT_TRUE(alphanumeric(first->token));
  EXPECT_EQ(read(dir.path() / "mcp_token"), first->token) << "exact content, no line end";
  EXPECT_EQ(mode_of(dir.path() / "mcp_token"), 0600u);
  EXPECT_EQ(first->port, 5721);
  EXPECT_FALSE(first->running);

  auto second = init(dir.path(), "com.norla.app.beta", Env{}.lookup(), diagnostics.sink());
  EXPECT_EQ(second->token, first->token);
  EXPECT_TRUE(diagnostics.lines.empty());
  // Nothing else is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(McpToken, FileAndEnvironmentCases) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // content before start
    std::optional<std::string> env;
    std::optional<std::string> token;  // nullopt: a fresh one
    bool file_rewritten;
  };
  const std::vector<Case> cases = {
      {"trimmed file", "  abc  \n", std::nullopt, "abc", false},
      {"whitespace-only file", " \n\t ", std::nullopt, std::nullopt, true},
      {"empty file", "", std::nullopt, std::nullopt, true},
      {"file not text", "\xff\xfe", std::nullopt, std::nullopt, true},
      {"environment wins", "fromfile", "  fromenv \n", "fromenv", false},
      {"environment of spaces falls through to the file", "fromfile", "   ", "fromfile", false},
      {"environment without file writes nothing", std::nullopt, "fromenv", "fromenv", false},
      {"environment not text falls through", "fromfile", "\xff", "fromfile", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.path() / "mcp_token";
    if (c.file) write(file, *c.file);
    Env env;
    if (c.env) env.values["NORLA_MCP_TOKEN"] = *c.env;
    Diagnostics diagnostics;
    auto shared = init(dir.path(), "com.norla.app", env.lookup(), diagnostics.sink());
    if (c.token) {
      EXPECT_EQ(shared->token, *c.token) << c.what;
    } else {
      EXPECT_EQ(shared->token.size(), 32u) << c.what;
      EXPECT_TRUE(alphanumeric(shared->token)) << c.what;
    }
    if (c.file_rewritten) {
      EXPECT_EQ(read(file), shared->token) << c.what;
      EXPECT_EQ(mode_of(file), 0600u) << c.what << ": a replaced file is private too";
    } else if (c.file) {
      EXPECT_EQ(read(file), *c.file) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
    }
    EXPECT_TRUE(diagnostics.lines.empty()) << c.what;
  }
}

TEST(McpToken, AFailedWriteIsReportedAndTheTokenStillUsed) {
  TempDir dir;
  auto missing = dir.path() / "not-there";
  Diagnostics diagnostics;
  auto shared = init(missing, "com.norla.app", Env{}.lookup(), diagnostics.sink());
  EXPECT_EQ(shared->token.size(), 32u);
  ASSERT_EQ(diagnostics.lines.size(), 1u);
  EXPECT_TRUE(diagnostics.lines[0].starts_with("failed to persist MCP token: ")) << diagnostics.lines[0];
  EXPECT_EQ(diagnostics.lines[0].find(shared->token), std::string::npos) << "the token is never reported";
  auto next = init(missing, "com.norla.app", Env{}.lookup(), diagnostics.sink());
  EXPECT_NE(next->token, shared->token) << "the next start generates another";
}

TEST(McpInfo, KeysInOrderAndUrlFromThePort) {
  McpShared shared;
  shared.token = "tok";
  shared.port = 6123;
  Json info = mcp_info(shared);
  EXPECT_EQ(info.dump(), R"({"running":false,"port":6123,"url":"http://127.0.0.1:6123/mcp","token":"tok"})");
  shared.running = true;
  EXPECT_EQ(mcp_info(shared)["running"], true);
}

TEST(ToolRegistry, ReplacesWholeAndKeepsOptionalMembers) {
  ToolRegistry registry;
  EXPECT_TRUE(registry.empty());
  EXPECT_FALSE(registry.rejects("anything")) << "an empty list checks nothing";
  Json tools = Json::parse(R"([
    {"name":"b","description":"second","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true},"x-extra":1},
    {"name":"a","inputSchema":{"type":"object","properties":{}}, "title":"A", "outputSchema":{"type":"object"}}
  ])");
  auto count = registry.replace(tools);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(Json(registry.list()).dump(), tools.dump()) << "order and members served back unchanged";
  EXPECT_FALSE(registry.rejects("a"));
  EXPECT_TRUE(registry.rejects("c"));
  EXPECT_EQ(registry.get("b")->at("annotations"), Json({{"readOnlyHint", true}}));
  EXPECT_FALSE(registry.get("c"));
}

TEST(ToolRegistry, AMalformedEntryKeepsTheOldList) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.replace(Json::parse(R"([{"name":"keep","inputSchema":{}}])")));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"name":"ok","inputSchema":{}}, {"inputSchema":{}}])", "invalid tool schema: tool 1: missing field `name`"},
      {R"([{"name":"x"}])", "invalid tool schema: tool 0: missing field `inputSchema`"},
      {R"([{"name":5,"inputSchema":{}}])",
       "invalid tool schema: tool 0: `name`: invalid type: a number, expected a string"},
      {R"([{"name":"x","inputSchema":"object"}])",
       "invalid tool schema: tool 0: `inputSchema`: invalid type: a string, expected an object"},
      {R"([{"name":"x","inputSchema":{},"description":[]}])",
       "invalid tool schema: tool 0: `description`: invalid type: an array, expected a string"},
      {R"([{"name":"x","inputSchema":{},"annotations":"ro"}])",
       "invalid tool schema: tool 0: `annotations`: invalid type: a string, expected an object"},
      {R"(["get_item"])", "invalid tool schema: tool 0: invalid type: a string, expected a tool definition object"},
  };
  for (const auto& [input, message] : cases) {
    auto result = registry.replace(Json::parse(input));
    ASSERT_FALSE(result) << input;
    EXPECT_EQ(result.error().message, message);
    ASSERT_EQ(registry.list().size(), 1u) << input;
    EXPECT_EQ(registry.list()[0]["name"], "keep");
  }
}

TEST(RandomIds, AlphabetsLengthsAndNoRepeats) {
  std::set<std::string> seen;
  std::set<char> symbols;
  for (int i = 0; i < 2000; ++i) {
    auto id = random_call_id();
    ASSERT_EQ(id.size(), 21u);
    ASSERT_EQ(id.find_first_not_of("_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    symbols.insert(id.begin(), id.end());
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(symbols.size(), 64u) << "every symbol of the alphabet turns up";
  auto token = random_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(alphanumeric(token));
}

}  // namespace
}  // namespace norla::mcp
