// Test tool over the embedded front end built into the program:
//
//   quorvel_serve_embedded serve          serves the table over HTTP on
//                                         127.0.0.1 (an ephemeral port,
//                                         printed as "port N"), answering
//                                         as the page scheme does: same
//                                         fallback, types and policy;
//   quorvel_serve_embedded check <dir>    exits 0 when the table holds
//                                         exactly the files of <dir>.
//
// The browser tests load the page from here, so they run the very bytes
// the executable embeds.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/embedded_files.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using quorvel::shell::embedded_files;

namespace {

// Reads requests from one socket in a loop, reusing the buffer so bytes read past one request
// carry into the next; returning drops the socket, which closes the connection.
void serve_connection(asio::ip::tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    std::string path(request.target());
    // Cuts off any query or fragment, so "/app.js?v=2" looks up "/app.js"; with neither present,
    // find_first_of gives npos and the whole target is kept.
    path = path.substr(0, path.find_first_of("?#"));
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    auto served = quorvel::shell::serve_embedded(embedded_files(), path);
    // A failed lookup answers 500 with the error text and none of the content headers below.
    if (!served) {
      response.result(http::status::internal_server_error);
      response.body() = served.error().display();
    } else {
      response.result(http::status::ok);
      response.set(http::field::content_type, served->mime_type);
      response.set("Content-Security-Policy", quorvel::shell::content_security_policy());
      response.set("X-Content-Type-Options", "nosniff");
      response.set(http::field::cache_control, "no-store");
      response.body() = std::move(served->body);
    }
    // Sets Content-Length from the body so keep-alive clients know where each response ends.
    response.prepare_payload();
    http::write(socket, response, ec);
    // The keep-alive flag mirrors the request's, so a client asking to close ends this loop after
    // one reply.
    if (ec || !response.keep_alive()) return;
  }
}

int serve() {
  asio::io_context io;
  // Port 0 lets the system pick a free port.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // std::endl flushes, so a process reading stdout sees the port before any connection arrives.
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    asio::ip::tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    // Each connection gets its own detached thread, so one idle keep-alive client cannot block
    // accepting others.
    std::thread(serve_connection, std::move(socket)).detach();
  }
}

int check(const fs::path& dir) {
  int failures = 0;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Keys take the table's form: dir/css/a.css becomes "/css/a.css".
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), dir).generic_string());
  }
  std::set<std::string> in_table;
  for (const auto& asset : embedded_files()) {
    in_table.insert(std::string(asset.path));
    auto body = quorvel::shell::brotli_decompress(asset.brotli, asset.plain_size);
    // Dropping the first character turns "/css/a.css" into "css/a.css", so it joins under dir.
    std::ifstream in(dir / std::string(asset.path).substr(1), std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    // Counts as different when decompression fails, the file cannot be read, or the bytes differ.
    if (!body || !in || *body != file.str()) {
      std::cout << "differs: " << asset.path << "\n";
      ++failures;
    }
  }
  // The first loop checks every table entry against disk; this one catches disk files missing from
  // the table.
  for (const auto& path : on_disk) {
    if (!in_table.count(path)) {
      std::cout << "not embedded: " << path << "\n";
      ++failures;
    }
  }
  std::cout << in_table.size() << " embedded, " << on_disk.size() << " in " << dir.string() << "\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  // check without a directory argument falls through to the usage message and exit code 2.
  if (mode == "check" && argc > 2) return check(argv[2]);
  std::cerr << "usage: quorvel_serve_embedded serve | check <dir>\n";
  return 2;
}
