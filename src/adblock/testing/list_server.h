// Test support: the list stand-in (tools/list_server) as a child process on
// a free port, with its test CA and its control interface.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "util/blocking.h"
#include "util/http_client.h"
#include "util/testing/run_sync.h"

namespace quorvel::adblock::testing {

// The constructor starts the server and blocks until it reports its port; the destructor stops it
// and deletes its state folder, and in between origin(), ca_file() and control() reach it over
// HTTPS with the CA file from that folder.
class ListServer {
 public:
  ListServer() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/quorvel-list-server-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child sends its standard output into the pipe so that the server's first line reaches
    // the parent; _exit(127) ends a failed exec without flushing the parent's copied stdio
    // buffers.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(QUORVEL_PYTHON, QUORVEL_PYTHON, QUORVEL_LIST_SERVER, "--state-dir", dir_.c_str(), "--fixtures",
              QUORVEL_FILTER_FIXTURES, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {};
    // The first line must be "PORT <n>"; end of input, which happens when the child exits first,
    // or any other line throws.
    if (!std::fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1) {
      throw std::runtime_error("list server did not start");
    }
    out_ = f;
  }
  // SIGTERM, then waitpid, so the child is reaped before its state folder is removed.
  ~ListServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (out_) std::fclose(out_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  // A control request ("POST", "/__test/fail", body); the reply body.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpClient client({.ca_file = ca_file()});
    HttpRequest request{.method = method, .url = origin() + path, .headers = {{"X-Quorvel-Test-Control", "1"}},
                        .body = body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    auto reply = client.send_blocking(request);
    if (!reply) throw std::runtime_error(reply.error().display());
    return reply->body;
  }
  // The reply body is discarded.
  void fail(const std::string& json) { control("POST", "/__test/fail", json); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
};

}  // namespace quorvel::adblock::testing
