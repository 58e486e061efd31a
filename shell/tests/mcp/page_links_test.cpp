// The server's end of the page link over a real Unix socket; the test plays
// the page's process.
#include "mcp/page_links.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace norla::mcp::testing {
namespace {

using namespace std::chrono_literals;
using Kind = CallOutcome::Kind;

class Recorder : public AnswerChannel {
 public:
  void deliver(CallOutcome outcome) override {
    std::lock_guard lock(mutex_);
    got_.push_back(std::move(outcome));
    changed_.notify_all();
  }
  // The outcomes once there are `n`, or what came within two seconds.
  std::vector<CallOutcome> wait(std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CallOutcome> got_;
};

// One page's process: a blocking client socket speaking lines.
class Page {
 public:
  explicit Page(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Page() { close(); }
  void send(std::string line) {
    line += '\n';
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  // The next line, or none once the shell closed the link or a second passed.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto end = input_.find('\n'); end != std::string::npos) {
        std::string line = input_.substr(0, end);
        input_.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 1000) != 1) return std::nullopt;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      input_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool closed_by_shell() {
    pollfd ready{fd_, POLLIN, 0};
    char byte;
    return poll(&ready, 1, 1000) == 1 && recv(fd_, &byte, 1, MSG_PEEK) <= 0;  // a close, or a reset of unread input
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string input_;
};

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

class PageLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/norla-links-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/page.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    links_ = PageLinks::start(io_, fd, kToken, shared_);
    ASSERT_NE(links_, nullptr);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    links_.reset();
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  // A page that sent the token, once the server counts it.
  std::unique_ptr<Page> linked_page() {
    auto page = std::make_unique<Page>(path_);
    std::size_t before = links_->linked();
    page->send(std::string("{\"token\":\"") + kToken + "\"}");
    wait_linked(before + 1);
    return page;
  }
  void wait_linked(std::size_t n) {
    for (int i = 0; i < 200 && links_->linked() != n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(links_->linked(), n);
  }
  std::shared_ptr<Recorder> call(const std::string& id) {
    auto channel = std::make_shared<Recorder>();
    shared_->pending_calls.insert(id, channel);
    return channel;
  }
  bool ask(const std::string& id) {
    return links_->ask("mcp:tool-call", {{"callId", id}, {"name", "get_item"}, {"input", {{"id", "a\nb"}}}});
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  McpState shared_ = std::make_shared<McpShared>();
  std::unique_ptr<PageLinks> links_;
  std::string dir_, path_;
};

std::string answer(const std::string& id, bool ok, const std::string& payload) {
  return Json({{"cmd", "mcp_tool_result"}, {"args", {{"callId", id}, {"ok", ok}, {"payload", payload}}}}).dump();
}

TEST_F(PageLinksTest, AnAskedCallIsAnsweredOverTheLink) {
  EXPECT_FALSE(ask("c0")) << "no page is linked yet: the caller takes the other road";
  auto page = linked_page();
  auto ok = call("c1"), failed = call("c2");
  ASSERT_TRUE(ask("c1"));
  auto line = page->read_line();
  ASSERT_TRUE(line);
  Json asked = Json::parse(*line);
  ASSERT_TRUE(asked["expires"].is_number_integer());
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(asked["expires"].get<int64_t>() - now_ms), 60'000.0, 2'000.0)
      << "on the monotonic clock the page's process reads too";
  asked.erase("expires");
  EXPECT_EQ(asked, Json({{"event", "mcp:tool-call"},
                         {"payload", {{"callId", "c1"}, {"name", "get_item"}, {"input", {{"id", "a\nb"}}}}},
                         {"command", "mcp_tool_result"},
                         {"idKey", "callId"}}));
  ASSERT_TRUE(ask("c2"));
  ASSERT_TRUE(page->read_line());
  page->send(answer("c2", false, "Item not found: x"));
  page->send(answer("c1", true, "{\"id\":\"a\"}"));
  auto got = ok->wait();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::Succeeded);
  EXPECT_EQ(got[0].text, "{\"id\":\"a\"}");
  got = failed->wait();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::Failed);
  EXPECT_EQ(got[0].text, "Item not found: x");
}

TEST_F(PageLinksTest, APageWithoutTheTokenIsNeverAsked) {
  const std::string wrong = "{\"token\":\"" + std::string(kToken).replace(0, 1, "f") + "\"}";
  for (const std::string& first :
       std::vector<std::string>{"{\"token\":\"0123\"}", wrong, kToken, "{}", std::string(2000, 'x')}) {
    Page page(path_);
    page.send(first);
    EXPECT_TRUE(page.closed_by_shell()) << first.substr(0, 60);
  }
  EXPECT_EQ(links_->linked(), 0u);
  EXPECT_FALSE(ask("c1"));
}

TEST_F(PageLinksTest, CallsOutOnAPageThatGoesEndAsDroppedUnlessAnotherPageMayAnswer) {
  auto first = linked_page();
  auto second = linked_page();
  auto a = call("a"), b = call("b"), c = call("c");
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(ask(id));
  // The first page's document went: it reports what it will not answer.
  first->send("{\"dropped\":[\"a\"]}");
  first->send("not json");
  first->send("{\"cmd\":\"mcp_tool_result\",\"args\":{\"callId\":\"b\",\"ok\":\"yes\",\"payload\":\"\"}}");
  // The second page still holds "a", so nothing ends yet; its answer counts.
  second->send(answer("a", true, "from the second"));
  EXPECT_EQ(a->wait()[0].text, "from the second");
  // Both processes go: "b" and "c" were owed by both.
  first->close();
  wait_linked(1);
  EXPECT_TRUE(b->wait().empty()) << "the second page may still answer";
  second->close();
  wait_linked(0);
  for (auto* channel : {b.get(), c.get()}) {
    auto got = channel->wait();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::Dropped);
  }
  EXPECT_EQ(shared_->pending_calls.size(), 0u);
}

TEST_F(PageLinksTest, APageSettlesOnlyWhatItWasSent) {
  auto first = linked_page();
  auto mine = call("mine");
  ASSERT_TRUE(ask("mine"));
  ASSERT_TRUE(first->read_line());
  auto second = linked_page();  // linked after the call went out: it was never sent it
  second->send(answer("mine", true, "forged"));
  second->send("{\"dropped\":[\"mine\"]}");
  second->send(answer("never-issued", true, "x"));
  EXPECT_TRUE(mine->wait().empty()) << "settled by a process it was not sent to";
  first->send(answer("mine", true, "real"));
  EXPECT_EQ(mine->wait()[0].text, "real");
}

// A page's process that stops reading (stopped, or stuck): the calls that
// end meanwhile leave its queue at once and never reach it; the one it may
// already have is cancelled.
TEST_F(PageLinksTest, AWithdrawnCallIsNeverWrittenAndOneWrittenIsCancelled) {
  auto page = linked_page();
  const std::string big(4 * 1024 * 1024, 'x');
  std::vector<std::shared_ptr<Recorder>> channels;
  for (int i = 0; i < 8; ++i) {
    channels.push_back(call("big" + std::to_string(i)));
    ASSERT_TRUE(links_->ask("mcp:tool-call", {{"callId", "big" + std::to_string(i)}, {"input", big}}));
  }
  for (int i = 0; i < 200 && links_->queued_bytes() < 8 * big.size(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(links_->queued_bytes(), 7 * big.size()) << "the page reads nothing yet";
  EXPECT_TRUE(links_->withdraw("big0")) << "its line is being written: the page may have it";
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(links_->withdraw("big" + std::to_string(i))) << i;
  for (int i = 0; i < 200 && links_->queued_bytes() > big.size() + 4096; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_LE(links_->queued_bytes(), big.size() + 4096) << "withdrawn lines still held";
  EXPECT_TRUE(links_->withdraw("big0")) << "a second withdrawal changes nothing";

  // Now it reads: the first call, then its cancellation, and nothing else.
  auto first = page->read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first)["payload"]["callId"], "big0");
  auto cancel = page->read_line();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(Json::parse(*cancel), Json({{"cancel", {"big0"}}}));
  EXPECT_FALSE(page->read_line());
  // A late answer for a withdrawn call settles nothing.
  page->send(answer("big0", true, "late"));
  EXPECT_TRUE(channels[0]->wait().empty());
}

// Token-less connections of this user: each waits a few seconds at most,
// only a few wait at once, and a linked page goes on meanwhile.
TEST_F(PageLinksTest, ConnectionsWithoutTheTokenAreFewAndShortLived) {
  auto page = linked_page();
  std::vector<std::unique_ptr<Page>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<Page>(path_));
  // All but the newest few are closed at once.
  int closed = 0;
  for (std::size_t i = 0; i + 8 < silent.size(); ++i) closed += silent[i]->closed_by_shell();
  EXPECT_EQ(closed, 32);
  auto owed = call("c");
  ASSERT_TRUE(ask("c"));
  ASSERT_TRUE(page->read_line());
  page->send(answer("c", true, "fine"));
  EXPECT_EQ(owed->wait()[0].text, "fine");
  // The rest are dropped after the deadline.
  auto started = std::chrono::steady_clock::now();
  for (std::size_t i = silent.size() - 8; i < silent.size(); ++i) {
    while (!silent[i]->closed_by_shell() && std::chrono::steady_clock::now() - started < 10s) {
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(links_->linked(), 1u);
}

TEST_F(PageLinksTest, StoppingClosesTheLinksAndDropsWhatTheyOwe) {
  auto page = linked_page();
  auto owed = call("owed");
  ASSERT_TRUE(ask("owed"));
  ASSERT_TRUE(page->read_line());
  links_->stop();
  EXPECT_TRUE(page->closed_by_shell());
  auto got = owed->wait();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::Dropped);
}

}  // namespace
}  // namespace norla::mcp::testing
