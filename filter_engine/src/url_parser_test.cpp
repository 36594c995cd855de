#include "filter_engine/url_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace filter_engine {
namespace {

// Hosts and serialisations of generated URLs as Node's WHATWG parser gives
// them (testdata/gen_url_hosts.js).
TEST(UrlParser, AgreesWithWhatwgOracle) {
  std::ifstream in(FE_TESTDATA_DIR "/url_hosts.tsv");
  ASSERT_TRUE(in) << "missing testdata/url_hosts.tsv";
  std::string line;
  int rows = 0, host_mismatches = 0, href_mismatches = 0;
  std::ostringstream report;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string input = line.substr(0, t1);
    const std::string want_host = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string want_href = line.substr(t2 + 1);
    ++rows;
    const auto got = hostname_and_domain(input);
    const std::string got_host = got ? std::string(got->hostname()) : "!";
    if (got_host != want_host) {
      if (++host_mismatches <= 20) report << "host  [" << input << "] got " << got_host << " want " << want_host << "\n";
      continue;
    }
    if (got && got->url != want_href) {
      if (++href_mismatches <= 20) report << "href  [" << input << "] got " << got->url << " want " << want_href << "\n";
    }
  }
  EXPECT_GT(rows, 1000);
  EXPECT_EQ(host_mismatches, 0) << report.str();
  EXPECT_EQ(href_mismatches, 0) << report.str();
}

struct DomainCase {
  const char* url;
  const char* host;    // nullptr: no result
  const char* domain;
};

TEST(UrlParser, HostAndRegistrableDomain) {
  const std::vector<DomainCase> cases = {
      {"https://a.b.example.co.uk/x", "a.b.example.co.uk", "example.co.uk"},
      {"https://example.com", "example.com", "example.com"},
      {"http://co.uk/", "co.uk", "co.uk"},                      // a public suffix itself
      {"http://foo.blogspot.com/", "foo.blogspot.com", "foo.blogspot.com"},  // private suffix
      {"http://x.y.unknowntld/", "x.y.unknowntld", "x.y.unknowntld"},  // no "*" rule
      {"http://192.168.0.1:8080/", "192.168.0.1", "192.168.0.1"},
      {"http://[2001:db8::1]/", "[2001:db8::1]", "[2001:db8::1]"},
      {"http://B\xC3\x9C" "CHER.de/", "xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"wss://Sub.Example.ORG:443/socket", "sub.example.org", "example.org"},
      {"about:blank", nullptr, nullptr},
      {"1http://example.com/", nullptr, nullptr},
      {"file:///etc/passwd", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"example.com:443", nullptr, nullptr},  // host:port, as a CONNECT target
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = hostname_and_domain(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(got->hostname(), c.host) << c.url;
    EXPECT_EQ(got->domain(), c.domain) << c.url;
    EXPECT_EQ(got->url.substr(got->host_start, got->host_len), c.host);
  }
}

// Browsers send internationalised hosts in their Punycode form. A label whose
// Unicode form is valid for URLs (emoji, symbols, dashes) must parse although
// IDNA2008 disallows it for registration; broken Punycode still fails.
// Expectations as Node's URL gives them.
TEST(UrlParser, PunycodeLabelsAsBrowsersSendThem) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://xn--ls8h.la/ad.js", "xn--ls8h.la"},
      {"http://XN--N3H.NET/", "xn--n3h.net"},
      {"http://cdn.xn--8ug.com/", "cdn.xn--8ug.com"},
      {"http://xn--ls8h.xn--bcher-kva.de/", "xn--ls8h.xn--bcher-kva.de"},
      {"http://xn--bcher-kva.de/", "xn--bcher-kva.de"},
      {"http://xn--a.com/", nullptr},       // decodes to a control character
      {"http://xn--.com/", nullptr},        // empty Punycode
      {"http://xn--zz.com/", nullptr},      // not Punycode
      {"http://xn--wca.com/", nullptr},     // decodes to an upper-case letter
      {"http://xn--ab-m1t.com/", nullptr},  // joiner outside its context
  };
  for (const auto& [url, host] : cases) {
    const auto got = hostname_and_domain(url);
    if (host == nullptr) {
      EXPECT_FALSE(got.has_value()) << url;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << url;
    EXPECT_EQ(got->hostname(), host) << url;
  }
  EXPECT_EQ(hostname_and_domain("https://ads.xn--ls8h.la/")->domain(), "xn--ls8h.la");
  EXPECT_EQ(domain_to_ascii("xn--ls8h.la"), "xn--ls8h.la");
}

TEST(UrlParser, SchemeEndAndSerialisation) {
  const auto u = hostname_and_domain("HTTPS://User:Pw@EXAMPLE.com:443/a/./b/../c?q=A B#F");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "https://User:Pw@example.com/a/c?q=A%20B#F");
  EXPECT_EQ(u->scheme(), "https");
}

// The parser looks for delimiters 16 bytes at a time: each case is tried
// with the delimiter at every offset around those boundaries.
TEST(UrlParser, DelimitersAtEveryOffset) {
  for (std::size_t k = 1; k <= 40; ++k) {
    const std::string a(k, 'a'), b(k, 'b');
    struct Case {
      std::string url;
      std::string expected;
    };
    const Case cases[] = {
        {"http://" + a + ".com:8080/x", "http://" + a + ".com:8080/x"},
        {"http://" + a + ".com:80/x", "http://" + a + ".com/x"},
        {"http://" + a + ".com?q=1", "http://" + a + ".com/?q=1"},
        {"http://" + a + ".com#f", "http://" + a + ".com/#f"},
        {"http://" + a + ".com\\x", "http://" + a + ".com/x"},
        {"http://h.com/" + b + "/./c", "http://h.com/" + b + "/c"},
        {"http://h.com/" + b + "/%2E/c", "http://h.com/" + b + "/c"},
        {"http://h.com/" + b + "/%2e%2e/c", "http://h.com/c"},
        {"http://h.com/" + b + "/../c", "http://h.com/c"},
        {"http://h.com/" + b + ".x/%2f.y", "http://h.com/" + b + ".x/%2f.y"},
        {"http://h.com/" + b + "\\c", "http://h.com/" + b + "/c"},
        {"foo://h.com/" + b + "\\c", "foo://h.com/" + b + "\\c"},
        {"http://h.com/" + b + "\t/c", "http://h.com/" + b + "/c"},
        {"http://[::1]:81/" + b, "http://[::1]:81/" + b},
    };
    for (const Case& c : cases) {
      const auto got = hostname_and_domain(c.url);
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(got->url, c.expected) << c.url;
    }
  }
}

TEST(UrlParser, LongHostIsItsOwnDomain) {
  std::string host;
  for (int i = 0; i < 60; ++i) host += "abcd.";
  host += "example.com";  // > 253 bytes
  const auto u = hostname_and_domain("http://" + host + "/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->domain_start, 0u);
}

TEST(DomainToAscii, LowerCasesAndEncodes) {
  EXPECT_EQ(domain_to_ascii("ExAmple.COM"), "example.com");
  EXPECT_EQ(domain_to_ascii("b\xC3\xBC" "cher.de"), "xn--bcher-kva.de");
  EXPECT_EQ(domain_to_ascii("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"),
            "xn--e1afmkfd.xn--p1ai");
  EXPECT_FALSE(domain_to_ascii(""));
}

// The engine's own suffix table against libpsl on the same list: every rule,
// its parent and names one and two labels below it, exceptions and
// wildcards included, in text and ASCII form.
TEST(PublicSuffix, OwnTableAgreesWithTheLibrary) {
  std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
  if (!in) GTEST_SKIP() << "no public suffix list text (package publicsuffix)";
  std::vector<std::string> names = {"com", "example.com", "www.example.co.uk", "co.uk", "uk", "localhost", "google",
                                    "blog.google", "a.b.c.d.e.f", "github.io", "x.github.io", "ck", "www.ck", "x.ck",
                                    "kawasaki.jp", "city.kawasaki.jp", "x.kawasaki.jp", "y.x.kawasaki.jp"};
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t end = line.find_first_of(" \t\r");
    std::string rule = line.substr(0, end);
    if (rule.empty() || rule.starts_with("//")) continue;
    if (rule.front() == '!') rule.erase(0, 1);
    if (rule.starts_with("*.")) rule.erase(0, 2);
    auto ascii = domain_to_ascii(rule);
    if (!ascii) continue;
    const std::string r = *ascii;
    for (const std::string& n : {r, "x." + r, "a.b." + r, "www." + r})
      names.push_back(n);
    if (const std::size_t dot = r.find('.'); dot != std::string::npos) names.push_back(r.substr(dot + 1));
  }
  ASSERT_GT(names.size(), 10000u);
  std::size_t disagreements = 0;
  for (const auto& n : names) {
    if (is_public_suffix(n) != library_is_public_suffix(n)) {
      if (++disagreements <= 10) ADD_FAILURE() << n << ": own " << is_public_suffix(n);
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

// The registrable domain by the library's answers, label by label from the
// left: the reference for the engine's own lookup and its cache.
std::size_t reference_domain_start(std::string_view host) {
  std::size_t previous = 0;
  for (std::size_t label = 0;;) {
    if (library_is_public_suffix(host.substr(label))) return label == 0 ? 0 : previous;
    const std::size_t dot = host.find('.', label);
    if (dot == std::string_view::npos) return 0;
    previous = label;
    label = dot + 1;
  }
}

// Registrable domains from the engine's suffix table and its per-thread
// cache of answers by host, against the library: wildcard and exception
// rules, private suffixes, empty labels, and more hosts than the cache has
// slots, asked twice in another order, so that hosts that share a slot (or
// only a suffix) each keep their own answer.
TEST(PublicSuffix, RegistrableDomainAgreesWithTheLibrary) {
  std::vector<std::string> hosts = {"example.com",     "www.example.co.uk", "co.uk",        "uk",
                                    "a.b.c.d.e.f",     "x.github.io",       "github.io",    "ck",
                                    "www.ck",          "a.www.ck",          "x.ck",         "y.x.ck",
                                    "city.kawasaki.jp", "x.kawasaki.jp",    "y.x.kawasaki.jp", "a..example.com",
                                    ".example.com",    "example.com.",      "blog.google",  "localhost",
                                    "s3.amazonaws.com", "bucket.s3.amazonaws.com", "foo.blogspot.com", "xn--p1ai",
                                    "a.xn--p1ai",      "a.b.xn--p1ai"};
  const char* const suffixes[] = {"com", "co.uk", "kawasaki.jp", "ck", "github.io", "unknowntld", "de", "blogspot.com"};
  for (int i = 0; i < 3000; ++i)
    hosts.push_back("h" + std::to_string(i) + (i % 2 ? ".sub." : ".") + "site" + std::to_string(i % 11) + "." +
                    suffixes[i % std::size(suffixes)]);
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t disagreements = 0;
    for (std::size_t k = 0; k < hosts.size(); ++k) {
      const std::string& host = hosts[pass == 0 ? k : (k * 7919) % hosts.size()];
      const std::size_t expected = reference_domain_start(host);
      if (registrable_domain_start(host) != expected && ++disagreements <= 10)
        ADD_FAILURE() << host << ": " << registrable_domain_start(host) << " instead of " << expected;
    }
    EXPECT_EQ(disagreements, 0u) << "pass " << pass;
  }
}

}  // namespace
}  // namespace filter_engine
