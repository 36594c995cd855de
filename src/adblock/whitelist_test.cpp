/*
 * Tests the whitelist functions: a table of inputs to normalize_whitelist_domain, each with its
 * stored form or a refusal, plus the label length limit; then reading whitelist files of good,
 * partly good and damaged contents in a folder of the test process, the saved JSON text, and how
 * whitelist_rule_hosts drops repeats and non-hosts.
 */
#include "adblock/whitelist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace quorvel::adblock {
namespace {

TEST(WhitelistDomain, Normalisation) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"example.com", "example.com"},
      {"  Example.COM \t", "example.com"},
      {"\xC2\xA0sub.example.com.", "sub.example.com"},
      {"B\xC3\x9C" "CHER.example", "b\xC3\xBC" "cher.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"localhost", "localhost"},
      {"", nullptr},
      {"   ", nullptr},
      {"a b.com", nullptr},
      {"-a.com", nullptr},
      {"a-.com", nullptr},
      {"a..com", nullptr},
      {"a.com/path", nullptr},
      {"*.a.com", nullptr},
      {"a.com^$third-party", nullptr},
      {"@@a.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_whitelist_domain(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  // A 64-character label is refused and one of 63 is accepted, the two sides of valid_label's
  // limit.
  EXPECT_FALSE(normalize_whitelist_domain(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(normalize_whitelist_domain(std::string(63, 'a') + ".com"));
}

TEST(WhitelistFile, ReadsOnlyArraysOfStrings) {
  // The process id in the folder name keeps test processes that run at once from sharing one file.
  auto dir = std::filesystem::temp_directory_path() / ("quorvel-wl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "whitelist.json";
  struct Case {
    const char* text;
    std::vector<std::string> entries;
  } cases[] = {
      {"[\"a.com\", \"B.com \"]", {"a.com", "B.com "}},
      {" \n[]\t", {}},
      {"[\"a.com\", 1]", {"a.com"}},
      {"{\"a\": 1}", {}},
      {"[\"a.com\"] x", {}},
      {"[\"\xFF\"]", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    // Each damaged case also leaves "whitelist.json.unreadable" in the folder, which goes with it
    // at the end.
    EXPECT_EQ(read_whitelist_file(path), c.entries) << c.text;
  }
  EXPECT_TRUE(read_whitelist_file(dir / "missing.json").empty());
  EXPECT_EQ(whitelist_json({}), "[]");
  EXPECT_EQ(whitelist_json({"a", "b"}), "[\n  \"a\",\n  \"b\"\n]");
  // Hand-written entries become rules only when they are host names.
  EXPECT_EQ(whitelist_rule_hosts({"A.com", "a.com", "not a host", "b.com"}), (std::vector<std::string>{"a.com", "b.com"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::adblock
