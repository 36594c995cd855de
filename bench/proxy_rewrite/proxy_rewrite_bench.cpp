// Rewrite cost of an HTML page through the proxy's response side, per
// content coding, beside the same machine's `gzip -1` and `brotli -q 4`
// on the same page (those tools only compress; our figure also includes
// decoding the origin's body and the injection). Median of several runs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "adblock/proxy/body_codec.h"
#include "adblock/proxy/proxy_handler.h"
#include "util/log.h"

namespace proxy = quorvel::adblock::proxy;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Markup of a news page: tags, attributes, words and numbers, compressing
// about as well as real pages do (4-6x with gzip).
std::string make_page(std::size_t size) {
  // A fixed seed gives the same markup on every run, so timings from different runs compare like
  // with like.
  std::mt19937 random(42);
  const char* words[] = {"the",   "market", "report", "Zürich", "weather", "sport", "video", "comment",
                         "share", "über",   "news",   "price",  "€",       "today", "live",  "more"};
  const char* tags[] = {"<div class=\"article-item\">", "<p>", "<span class=\"meta\">", "<a href=\"/story/",
                        "<li data-id=\"", "<img src=\"/img/"};
  const char* ends[] = {"</div>\n", "</p>\n", "</span>", "\">link</a>", "\"></li>\n", ".jpg\" alt=\"\">"};
  std::string page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>News</title></head><body>\n";
  while (page.size() < size) {
    // The index t picks both the opening text in tags and its partner in ends, so the two arrays
    // must keep the same order and length (6).
    const int t = static_cast<int>(random() % 6);
    page += tags[t];
    const int n = 2 + static_cast<int>(random() % 10);
    for (int i = 0; i < n; ++i) {
      page += words[random() % 16];
      // One word in five is followed by a number from 0 to 99999 instead of a space.
      page += (random() % 5 == 0) ? std::to_string(random() % 100000) : " ";
    }
    page += ends[t];
  }
  // The loop overshoots by up to one element. Cutting to size - 15 and appending the 15-byte
  // "</body></html>\n" makes the page exactly size bytes, e.g. 1048576 for 1 MiB. The cut can fall
  // inside a tag.
  page.resize(size - 15);
  page += "</body></html>\n";
  return page;
}

// Runs f once per sample and returns the middle sample after sorting: sample runs/2, the true
// median for the odd counts 7 and 11 used here. Needs runs of at least 1.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Times the whole std::system call, so shell and process start-up are in the figure. A non-zero
// exit is only reported; its time still counts.
double tool_ms(const std::string& command, int runs) {
  return median_ms(runs, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  });
}

}  // namespace

int main() {
  setenv("QUORVEL_LOG", "error", 1);
  (void)quorvel::log::install();
  // The process id in the name keeps concurrent runs from overwriting each other's page.html.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quorvel-rewrite-bench-{}", getpid());
  std::filesystem::create_directories(dir);

  proxy::CosmeticInjection injection;
  // 300 selectors give an injection large enough that a rewritten page is always longer than its
  // input, which the check in the timed loop relies on.
  for (int i = 0; i < 300; ++i) injection.hide_selectors.push_back(fmt::format(".ad-slot-{}", i));

  fmt::print("{:>6} {:>9} {:>10} {:>12} {:>10} {:>11}\n", "page", "coding", "body", "rewrite ms", "MB/s", "tool ms");
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{5} << 20}) {
    const std::string page = make_page(size);
    const auto file = dir / "page.html";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the tools read it.
    std::ofstream(file, std::ios::binary) << page;
    const double gzip_ms = tool_ms(fmt::format("gzip -1 -c '{}' > /dev/null", file.string()), 7);
    const double brotli_ms = tool_ms(fmt::format("brotli -q 4 -c '{}' > /dev/null", file.string()), 7);
    for (const char* coding : {"identity", "gzip", "deflate", "br"}) {
      // The origin body is encoded once, outside the timing. The dereference needs recompress_body
      // to succeed for every coding.
      const std::string body = *proxy::recompress_body(page, coding);
      // Each run builds a fresh header and HtmlRewrite, so the time covers feed and finish over
      // the whole body.
      const double ms = median_ms(11, [&] {
        http::response_header<> head;
        head.set(http::field::content_type, "text/html");
        head.set(http::field::content_encoding, coding);
        proxy::HtmlRewrite rewrite(injection, "https://news.example/");
        rewrite.feed(body);
        const std::string out = rewrite.finish(head);
        // Output no longer than the input means no injection happened; it is reported but still
        // timed.
        if (out.size() <= body.size()) std::fprintf(stderr, "not rewritten\n");
      });
      std::string tool = "-";
      if (std::string_view(coding) == "gzip" || std::string_view(coding) == "deflate")
        tool = fmt::format("{:.1f} (gzip -1)", gzip_ms);
      else if (std::string_view(coding) == "br")
        tool = fmt::format("{:.1f} (brotli -q 4)", brotli_ms);
      // MB/s divides the uncompressed page size in decimal megabytes by seconds: 1048576 bytes in
      // 10 ms gives about 105 MB/s. The page column is size >> 20, so 1 or 5.
      fmt::print("{:>4}Mi {:>9} {:>10} {:>12.1f} {:>10.0f} {:>11}\n", size >> 20, coding, body.size(), ms,
                 size / 1e6 / (ms / 1e3), tool);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
