/*
 * Checks the codecs against independent tools: Python's zlib and gzip modules, the brotli and gzip
 * command-line tools, and curl fetching from a local one-shot HTTP server. The tests also pin the
 * gzip header bytes, identity and unsupported names, rejection of truncated, wrapped or
 * trailing-garbage streams, decoding of concatenated gzip members, and the decoded-size cap.
 * ScratchDir gives each test a temporary directory, run shells out with stdout redirected into a
 * file, and FixedOrigin serves one canned response. These tests need those external programs on
 * PATH.
 */
#include "adblock/proxy/body_codec.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <zlib.h>
#include <sstream>
#include <thread>

namespace quorvel::adblock::proxy {
namespace {

namespace fs = std::filesystem;

// A page with enough repetition to compress and enough variety to use
// several deflate blocks.
std::string sample_page(std::size_t size) {
  // The fixed seed makes every page identical across runs, so a failure reproduces.
  std::mt19937 random(7);
  std::string page = "<!doctype html><html><head><title>t</title></head><body>\n";
  const char* words[] = {"<div class=\"ad\">", "Zürich ", "news ", "</div>\n", "€ ", "<p>text</p>", "日本 "};
  while (page.size() < size) {
    page += words[random() % 7];
    page += std::to_string(random() % 1000);
  }
  // Truncating may split a multi-byte UTF-8 word; the codecs work on bytes, so that does not
  // matter.
  page.resize(size);
  return page;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-codec-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the writable pattern buffer and returns the created
    // directory.
    path_ = ::mkdtemp(pattern.data());
  }
  // remove_all deletes the directory with every file a test wrote into it.
  ~ScratchDir() { fs::remove_all(path_); }
  fs::path file(std::string_view name, std::string_view content = {}) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `command` (a fixed shell line built from our own paths) and returns
// what it wrote to `out`.
std::string run(const std::string& command, const fs::path& out) {
  // The command's stdout is redirected into out, and a nonzero exit is reported without stopping
  // the test.
  const int status = std::system((command + " > '" + out.string() + "'").c_str());
  EXPECT_EQ(status, 0) << command;
  return ScratchDir::read(out);
}

// The Python commands below are run with this interpreter.
const char* kPython = QUORVEL_PYTHON;

TEST(BodyCodec, IndependentDecodersReadWhatWeEncode) {
  ScratchDir dir;
  const std::string page = sample_page(300'000);
  struct Case {
    const char* encoding;
    std::string decode_command;  // reads "in", writes stdout
  };
  const Case cases[] = {
      {"deflate", fmt::format("{} -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read(), -15))'", kPython)},
      {"gzip", fmt::format("{} -c 'import sys,gzip; sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1],\"rb\").read()))'", kPython)},
      {"br", "brotli -d -c"},
  };
  for (const auto& c : cases) {
    auto encoded = recompress_body(page, c.encoding);
    ASSERT_TRUE(encoded) << encoded.error().display();
    // Requiring less than half the page's size shows each encoder really compressed the data
    // rather than storing it.
    EXPECT_LT(encoded->size(), page.size() / 2) << c.encoding;
    const fs::path in = dir.file(std::string("in.") + c.encoding, *encoded);
    // The Python one-liners read the file named in sys.argv[1], and brotli -d -c takes the same
    // trailing path argument.
    EXPECT_EQ(run(c.decode_command + " '" + in.string() + "'", dir.path() / "out"), page) << c.encoding;
  }
}

TEST(BodyCodec, WeDecodeWhatIndependentEncodersWrite) {
  ScratchDir dir;
  const std::string page = sample_page(200'000);
  const fs::path in = dir.file("page.html", page);
  struct Case {
    const char* encoding;
    std::string encode_command;
  };
  // The cases use levels and window sizes other than the ones the encoder uses, including brotli's
  // smallest quality and a 2^10 window, plus the x-gzip alias.
  const Case cases[] = {
      {"deflate", fmt::format("{} -c 'import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
                              "sys.stdout.buffer.write(c.compress(open(sys.argv[1],\"rb\").read())+c.flush())'",
                              kPython)},
      {"gzip", fmt::format("{} -c 'import sys,gzip; sys.stdout.buffer.write(gzip.compress(open(sys.argv[1],\"rb\").read(), 9))'", kPython)},
      {"x-gzip", "gzip -c -9"},
      {"br", "brotli -c -q 11"},
      {"br", "brotli -c -q 1 -w 10"},
  };
  for (const auto& c : cases) {
    const std::string encoded = run(c.encode_command + " '" + in.string() + "'", dir.path() / "enc");
    auto decoded = decompress_body(encoded, c.encoding);
    ASSERT_TRUE(decoded) << c.encode_command << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, page) << c.encode_command;
  }
}

TEST(BodyCodec, GzipHeaderIsFixed) {
  auto encoded = recompress_body("<html></html>", "gzip");
  ASSERT_TRUE(encoded);
  // Magic, deflate, no flags, mtime 0, extra flags 4 (fastest), OS 255.
  const std::string expected_header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10);
  EXPECT_EQ(encoded->substr(0, 10), expected_header);
}

TEST(BodyCodec, IdentityAndUnsupported) {
  EXPECT_EQ(*decompress_body("abc", ""), "abc");
  EXPECT_EQ(*decompress_body("abc", "identity"), "abc");
  EXPECT_EQ(*recompress_body("abc", "identity"), "abc");
  EXPECT_EQ(decompress_body("abc", "zstd").error().text(), "Unsupported content encoding: zstd");
  // A list of codings is not split, so it is rejected as one unknown name.
  EXPECT_EQ(decompress_body("abc", "gzip, br").error().text(), "Unsupported content encoding: gzip, br");
  EXPECT_EQ(recompress_body("abc", "zstd").error().text(), "Unsupported content encoding for recompression: zstd");
}

TEST(BodyCodec, DecodeFailsOnAnythingButOneWholeStream) {
  const std::string page = sample_page(50'000);
  const std::string gz = *recompress_body(page, "gzip");
  const std::string raw = *recompress_body(page, "deflate");
  const std::string br = *recompress_body(page, "br");
  // The zlib format (RFC 1950) is not what "deflate" means here.
  std::string zlib_format(compressBound(page.size()), '\0');
  uLongf zlib_size = zlib_format.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib_format.data()), &zlib_size,
                      reinterpret_cast<const Bytef*>(page.data()), page.size(), 6),
            Z_OK);
  zlib_format.resize(zlib_size);

  struct Case {
    std::string body;
    const char* encoding;
    const char* message;
  };
  // The cases cover a zlib-wrapped stream, truncated streams, trailing bytes, non-gzip text, empty
  // input and a bad brotli stream.
  const Case cases[] = {
      {zlib_format, "deflate", "Failed to decompress deflate body"},
      {raw.substr(0, raw.size() / 2), "deflate", "Failed to decompress deflate body"},
      {raw + "x", "deflate", "Failed to decompress deflate body"},
      {gz.substr(0, gz.size() - 4), "gzip", "Failed to decompress gzip body"},  // trailer cut
      {gz + "garbage", "gzip", "Failed to decompress gzip body"},
      {"not gzip", "gzip", "Failed to decompress gzip body"},
      {"", "gzip", "Failed to decompress gzip body"},
      {br.substr(0, br.size() - 3), "br", "Failed to decompress brotli body"},
      {br + "x", "br", "Failed to decompress brotli body"},
      {"\xff\xff\xff", "br", "Failed to decompress brotli body"},
  };
  for (const auto& c : cases) {
    auto decoded = decompress_body(c.body, c.encoding);
    ASSERT_FALSE(decoded) << c.encoding << " " << c.body.size();
    // rfind at 0 tests that the error text starts with the coder's message, whatever cause follows
    // it.
    EXPECT_EQ(decoded.error().text().rfind(c.message, 0), 0u) << decoded.error().text();
  }
}

TEST(BodyCodec, GzipMembersAreAllDecoded) {
  const std::string first = sample_page(10'000), second = sample_page(5'000);
  const std::string body = *recompress_body(first, "gzip") + *recompress_body(second, "gzip");
  EXPECT_EQ(*decompress_body(body, "gzip"), first + second);
}

TEST(BodyCodec, DecodedSizeIsCapped) {
  // 4 << 20 = 4194304 zeros compress to a tiny body, so it acts as a small body that expands
  // greatly.
  const std::string zeros(4 << 20, '\0');
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    const std::string bomb = *recompress_body(zeros, encoding);
    EXPECT_FALSE(decompress_body(bomb, encoding, 1 << 20)) << encoding;
    // A cap of exactly 4194304 succeeds because the check only fails when output would pass the
    // cap.
    EXPECT_TRUE(decompress_body(bomb, encoding, 4 << 20)) << encoding;
  }
}

// A local origin that answers every request with one fixed response.
class FixedOrigin {
 public:
  // Port 0 lets the system choose a free port, which is read back into port_.
  FixedOrigin(std::string encoding, std::string body)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        response_(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: {}\r\n"
                              "Content-Length: {}\r\nConnection: close\r\n\r\n",
                              encoding, body.size()) +
                  body),
        port_(acceptor_.local_endpoint().port()) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::streambuf request;
      // The request is read only up to its blank line and never parsed; the same response goes to
      // any request.
      boost::asio::read_until(socket, request, "\r\n\r\n", ec);
      boost::asio::write(socket, boost::asio::buffer(response_), ec);
      // Shutting down the send side gives the client end-of-file after the body, matching
      // Connection: close.
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      acceptor_.close(ec);
    });
  }
  ~FixedOrigin() {
    // A connection of our own ends an accept still waiting (a client that
    // never came); after a served one it is simply refused.
    boost::system::error_code ec;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    // The connect result is ignored: it either wakes a pending accept or is refused because the
    // acceptor is closed, and join follows in both cases.
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string response_;
  unsigned short port_;
  std::thread thread_;
};

TEST(BodyCodec, CurlDecodesOurEncodingsFromAnOrigin) {
  ScratchDir dir;
  const std::string page = sample_page(120'000);
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    FixedOrigin origin(encoding, *recompress_body(page, encoding));
    // --compressed makes curl decode the content coding itself, and --noproxy '*' keeps any proxy
    // environment out of the request.
    const std::string got = run(
        fmt::format("curl --noproxy '*' --compressed -s --max-time 20 http://127.0.0.1:{}/", origin.port()),
        dir.path() / "curl.out");
    EXPECT_EQ(got, page) << encoding;
  }
}

}  // namespace
}  // namespace quorvel::adblock::proxy
