/*
 * Tests serving from small hand-made tables compressed at run time, the checks on the table built
 * into the program, and the policy built from explicit hosts. Each entry pairs a path and type
 * with Brotli data and its plain size, so a broken table is made by changing either one.
 */
#include "shell/embedded_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

namespace quorvel::shell {
namespace {

std::string compress(std::string_view plain) {
  // Sized to the encoder's bound for this input plus some spare bytes; the string is shrunk to the
  // real output size afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class ServeTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kIndex = "<!DOCTYPE html><div id=\"root\"></div>";
  static constexpr std::string_view kScript = "console.log(1)";
  // These members are declared before table_, so they are initialized first, and the table's views
  // point into data that lives as long as the fixture.
  const std::string index_ = compress(kIndex);
  const std::string script_ = compress(kScript);
  // The keys are in sorted order ('a' before 'i'), so the binary search in find_asset finds them
  // without the linear scan.
  const EmbeddedAsset table_[2] = {
      {"/assets/index-a.js", "text/javascript", script_, kScript.size()},
      {"/index.html", "text/html", index_, kIndex.size()},
  };
};

TEST_F(ServeTest, HitsFallbacksAndRoot) {
  struct Case {
    std::string path;
    std::string served;
    std::string mime;
  };
  // Each case gives the request path and the entry expected to answer; every miss, including "/"
  // and the empty path, is answered by "/index.html".
  const std::vector<Case> cases = {
      {"/assets/index-a.js", "/assets/index-a.js", "text/javascript"},
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      // The page's own routes reload the entry document.
      {"/servers", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      // Only exact keys hit: no path tricks reach another entry.
      {"/assets/../index.html", "/index.html", "text/html"},
      {"/assets/index-a.js/", "/index.html", "text/html"},
      {"/ASSETS/index-a.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_embedded(table_, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->path, c.served) << c.path;
    EXPECT_EQ(served->mime_type, c.mime) << c.path;
  }
  EXPECT_EQ(serve_embedded(table_, "/assets/index-a.js")->body, kScript);
  EXPECT_EQ(serve_embedded(table_, "/servers")->body, kIndex);
}

TEST_F(ServeTest, BrokenTablesFailInsteadOfServingGarbage) {
  const EmbeddedAsset no_index[] = {{"/a.js", "text/javascript", script_, kScript.size()}};
  EXPECT_FALSE(serve_embedded(no_index, "/"));
  // A recorded size that does not match the data is a broken build.
  for (std::size_t size : {kIndex.size() - 1, kIndex.size() + 1}) {
    const EmbeddedAsset wrong_size[] = {{"/index.html", "text/html", index_, size}};
    EXPECT_FALSE(serve_embedded(wrong_size, "/")) << size;
  }
  // The first five bytes of the stream cannot finish decoding, so decompression fails even though
  // the recorded size is right.
  const EmbeddedAsset corrupt[] = {{"/index.html", "text/html", std::string_view(index_).substr(0, 5), kIndex.size()}};
  EXPECT_FALSE(serve_embedded(corrupt, "/"));
}

// The table built into this program is the front end's build: the entry
// document, one script, one style sheet and the world topology.
TEST(EmbeddedFilesTest, BuiltInTable) {
  // Every built-in entry must decompress to its recorded size, and the set of types shows that
  // exactly four kinds are built in.
  auto files = embedded_files();
  std::set<std::string> kinds;
  for (const auto& asset : files) {
    auto body = brotli_decompress(asset.brotli, asset.plain_size);
    ASSERT_TRUE(body) << asset.path;
    kinds.insert(std::string(asset.mime_type));
  }
  auto index = serve_embedded(files, "/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("<div id=\"root\"></div>"), std::string::npos);
  ASSERT_NE(find_asset(files, "/world-110m.json"), nullptr);
  EXPECT_EQ(find_asset(files, "/world-110m.json")->mime_type, "application/json");
  EXPECT_EQ(kinds, (std::set<std::string>{"text/html", "text/javascript", "text/css", "application/json"}));
}

TEST(ContentSecurityPolicyTest, Sources) {
  struct Case {
    std::string font, font_files, check, speed;
    std::vector<std::string> has, lacks;
  };
  // Each case lists fragments the policy must contain and fragments it must not. In the last case
  // both the host carrying "; script-src *" and the bare "*" are rejected, so style-src and
  // connect-src keep their defaults.
  const std::vector<Case> cases = {
      {"", "", "", "", {"default-src 'self'", "connect-src 'none'", "object-src 'none'", "frame-src 'none'",
                        "style-src 'self';", "font-src 'self';"}, {"http"}},
      {"https://fonts.example", "https://files.example", "https://check.example/generate_204",
       "https://speed.example:8443/x?y",
       {"style-src 'self' https://fonts.example;", "font-src 'self' https://files.example;",
        "connect-src https://check.example https://speed.example:8443;"},
       {"generate_204", "?y"}},
      // Without a files host the fonts come from the font host itself.
      {"https://fonts.example", "", "", "", {"font-src 'self' https://fonts.example;"}, {}},
      // A setting that is not a plain origin cannot widen the policy.
      {"https://a.example; script-src *", "", "*", "", {"connect-src 'none'", "style-src 'self';"}, {"script-src *"}},
  };
  for (const auto& c : cases) {
    const std::string policy = build_content_security_policy(c.font, c.font_files, c.check, c.speed);
    // The checks for absent fragments such as "generate_204" and "?y" show that paths and queries
    // are cut down to origins.
    for (const auto& part : c.has) EXPECT_NE(policy.find(part), std::string::npos) << policy << " lacks " << part;
    for (const auto& part : c.lacks) EXPECT_EQ(policy.find(part), std::string::npos) << policy << " has " << part;
  }
}

}  // namespace
}  // namespace quorvel::shell
