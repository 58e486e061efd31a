#include "app/config.h"

#include <gtest/gtest.h>

namespace norla::app {
namespace {

TEST(Config, EmbeddedValues) {
  auto config = embedded_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->product_name, "Norla Beta");
  EXPECT_EQ(config->version.to_string(), "0.1.1-beta.4");
  EXPECT_EQ(config->identifier, "com.norla.app.beta");
  EXPECT_EQ(config->desktop_scheme, "norla-beta");
  EXPECT_EQ(config->mobile_scheme, "norla");
  EXPECT_TRUE(config->update_endpoint.starts_with("https://"));
  EXPECT_TRUE(config->update_endpoint.ends_with("/desktop/beta/latest.json"));
  EXPECT_EQ(config->update_pubkey.size(), 152u);
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Norla");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_EQ(w.min_width, 400);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_EQ(w.url, "norla://app/index.html");
}

TEST(Config, PoliciesListDirectivesInOrder) {
  EXPECT_EQ(production_csp(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; "
            "connect-src 'self' https: https://api.anthropic.com https://api.openai.com; "
            "object-src 'none'; base-uri 'self'; form-action 'none'");
  auto dev = development_csp();
  EXPECT_NE(dev.find("https://api.openai.com http://localhost:1420 ws://localhost:1420 ws://localhost:1421 "
                     "http://localhost:8787; object-src"),
            std::string::npos);
}

TEST(Config, DevelopmentBuildLoadsTheDevServer) {
  auto config = build_config(embedded::kVersion, true);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->windows[0].url, "http://localhost:1420/");
  EXPECT_EQ(config->csp, development_csp());
}

TEST(Config, BrokenVersionFailsToMaterialise) {
  for (const char* bad : {"", "0.1", "01.1.1", "0.1.1-", "0.1.1-beta..4", "v0.1.1", "0.1.1+"}) {
    EXPECT_FALSE(build_config(bad, false).ok()) << bad;
  }
}

TEST(SemVer, ParsesAndOrders) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"0.1.1-beta.4", "0.1.1-beta.10", -1}, {"0.1.1-beta.4", "0.1.1", -1}, {"0.1.1-alpha", "0.1.1-beta", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},        {"1.2.3+build.5", "1.2.3", 0}, {"0.2.0", "0.10.0", -1},
      {"1.0.0-beta", "1.0.0-beta.1", -1},    {"2.0.0", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(SemVer::parse("0.1.1-beta.4+x.7")->to_string(), "0.1.1-beta.4+x.7");
}

}  // namespace
}  // namespace norla::app
