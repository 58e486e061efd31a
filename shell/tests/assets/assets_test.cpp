#include "assets/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <list>
#include <vector>

namespace norla::assets {
namespace {

constexpr const char* kPolicy = "default-src 'self'";

// A small table like the packer's output, made in the test.
class AssetTableTest : public ::testing::Test {
 protected:
  void add(const char* path, std::string body) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
    size_t size = out.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                      reinterpret_cast<const uint8_t*>(body.data()), &size, out.data()));
    out.resize(size);
    storage_.push_back(std::move(out));
    entries_.push_back({path, std::span<const uint8_t>(storage_.back())});
  }
  void SetUp() override {
    add("/index.html", "<!doctype html><title>Norla</title>");
    add("/settings.html", "<p>settings</p>");
    add("/assets/index-abc123.js", "console.log('hi')");
    add("/assets/index-abc123.css", "body{}");
    add("/favicon.png", std::string("\x89PNG\r\n\x1a\n", 8));
  }
  Table table() const { return Table(entries_); }

  std::list<std::vector<uint8_t>> storage_;
  std::vector<Entry> entries_;
};

TEST_F(AssetTableTest, PathRules) {
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings?tab=ai", "/settings.html"},
      {"/projects/42", "/index.html"},
      {"/nothing.js", "/index.html"},
      {"/assets/index-abc123.js", "/assets/index-abc123.js"},
      {"/favicon.png", "/favicon.png"},
  };
  for (const auto& c : cases) {
    auto r = serve(table(), c.request, kPolicy);
    ASSERT_TRUE(r.ok()) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
  }
}

TEST_F(AssetTableTest, DecompressesTypesAndAddsThePolicyToHtmlOnly) {
  struct Case {
    const char* request;
    const char* type;
    bool policy;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", true},
      {"/unknown/route", "text/html; charset=utf-8", true},
      {"/settings", "text/html; charset=utf-8", true},
      {"/assets/index-abc123.js", "text/javascript; charset=utf-8", false},
      {"/assets/index-abc123.css", "text/css; charset=utf-8", false},
      {"/favicon.png", "image/png", false},
  };
  for (const auto& c : cases) {
    auto r = serve(table(), c.request, kPolicy);
    ASSERT_TRUE(r.ok()) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    EXPECT_EQ(r->csp.has_value(), c.policy) << c.request;
    if (c.policy) {
      EXPECT_EQ(*r->csp, kPolicy);
    }
  }
  EXPECT_EQ(serve(table(), "/", kPolicy)->body, "<!doctype html><title>Norla</title>");
  EXPECT_EQ(serve(table(), "/favicon.png", kPolicy)->body.size(), 8u);
}

TEST_F(AssetTableTest, CorruptEntryIsAnErrorNotACrash) {
  static const uint8_t garbage[] = {1, 2, 3, 4, 5};
  entries_.push_back({"/broken.js", std::span<const uint8_t>(garbage)});
  EXPECT_FALSE(serve(table(), "/broken.js", kPolicy).ok());
}

TEST(AssetTable, ContentTypesByExtension) {
  EXPECT_NE(content_type_for("/x.webmanifest"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace norla::assets
