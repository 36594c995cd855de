// Test support: runs the local backend stand-in (tools/backend/server.py) as a
// child process on a free loopback port, and reads its request log, injects
// failures and runs SQL through its test-control routes. Also makes a test CA
// and server certificates with the openssl command for the TLS tests.
//
//   StandIn server;                       // plain HTTP
//   ASSERT_TRUE(server.start()) << server.failure();
//   std::string base = server.base_url(); // "http://127.0.0.1:41234"
//   server.fail(R"({"route":"POST /auth/v1/signup","status":500})");
//   nlohmann::ordered_json log = server.log();
//
// Header-only and used by test executables only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/http_client.h"

namespace quorvel::testing {

inline std::filesystem::path stand_in_script() {
  // This header lives in src/backend/testing/; the script in tools/backend/.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "tools" /
         "backend" / "server.py";
}

inline std::string stand_in_anon_key() {
  return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
         "eyJpc3MiOiJxdW9ydmVsLWxvY2FsIiwicmVmIjoibG9jYWxkZXYiLCJyb2xlIjoiYW5vbiIsImlhdCI6MTc2NTAwMDAwMCwiZXhwIjoyMDgwMDAwMDAwfQ."
         "rn8W0aSO5j-pPaXpxEmkb0X9950SqGZKPelRoEN98yI";
}

// Runs a command line of fixed arguments (no shell); true on exit status 0.
inline bool run_quiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA and certificates it signed, made in a fresh temporary folder.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert, server_cert, server_key;
  std::filesystem::path other_host_cert, other_host_key;  // signed by the CA, for "other.test" only
  std::filesystem::path rogue_cert, rogue_key;            // self-signed, for 127.0.0.1
  bool ok = false;

  TestPki() {
    char tmpl[] = "/tmp/quorvel-pki-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    auto p = [&](const char* name) { return (dir / name).string(); };
    ca_cert = p("ca.pem");
    server_cert = p("server.pem");
    server_key = p("server-key.pem");
    other_host_cert = p("other.pem");
    other_host_key = p("other-key.pem");
    rogue_cert = p("rogue.pem");
    rogue_key = p("rogue-key.pem");
    ok = run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", p("ca-key.pem"), "-out", ca_cert, "-days", "2", "-subj", "/CN=Quorvel Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
         issue("server", "subjectAltName=IP:127.0.0.1,DNS:localhost") && issue("other", "subjectAltName=DNS:other.test") &&
         run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", rogue_key, "-out", rogue_cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"});
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

 private:
  bool issue(const std::string& name, const std::string& san) {
    auto p = [&](const std::string& f) { return (dir / f).string(); };
    std::FILE* ext = std::fopen(p(name + ".ext").c_str(), "w");
    if (!ext) return false;
    std::fprintf(ext, "%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", san.c_str());
    std::fclose(ext);
    return run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      p(name + "-key.pem"), "-out", p(name + ".csr"), "-subj", "/CN=" + name}) &&
           run_quiet({"openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", ca_cert.string(), "-CAkey",
                      p("ca-key.pem"), "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", "-extfile",
                      p(name + ".ext")});
  }
};

class StandIn {
 public:
  StandIn() = default;
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Starts the server; with a certificate it serves HTTPS. Extra arguments go
  // to the script.
  bool start(std::string cert = {}, std::string key = {}, std::vector<std::string> extra = {}) {
    // The server's standard output goes to a file, not a pipe: a pipe whose
    // reader gave up would kill it with SIGPIPE at its next line.
    char out_name[] = "/tmp/quorvel-stand-in-out-XXXXXX";
    int out = mkstemp(out_name);
    if (out < 0) return fail_with("mkstemp failed");
    unlink(out_name);
    std::vector<std::string> argv{"python3", stand_in_script().string(), "--port", "0"};
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key});
      scheme_ = "https";
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ < 0) {
      close(out);
      return fail_with("fork failed");
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
      dup2(out, 1);
      close(out);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    // Ready once it printed "PORT n": on a loaded machine that may take a
    // while, so the wait ends on the line or on the server's exit. The bound
    // only keeps a wedged interpreter from hanging the test for good.
    std::string line;
    bool exited = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      char buf[256];
      ssize_t n = pread(out, buf, sizeof buf, static_cast<off_t>(line.size()));
      if (n > 0) {
        line.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (exited) break;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exited = true;  // read what it wrote once more, then stop
        continue;
      }
      poll(nullptr, 0, 20);
    }
    close(out);
    line = line.substr(0, line.find('\n'));
    if (line.rfind("PORT ", 0) != 0) {
      return fail_with(std::string(exited ? "the stand-in exited" : "the stand-in did not start") + ": '" + line + "'");
    }
    port_ = std::atoi(line.c_str() + 5);
    HttpClientOptions options;
    options.ca_file = ca_file_for_control_;
    control_ = std::make_unique<HttpClient>(options);
    return port_ > 0;
  }

  // The CA the control client trusts (set before start() for HTTPS).
  void trust(std::string ca_file) { ca_file_for_control_ = std::move(ca_file); }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string base_url(const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(port_);
  }
  const std::string& failure() const { return failure_; }

  // The requests the server saw, oldest first (test-control routes excluded).
  nlohmann::ordered_json log() {
    auto r = control({"GET", "/__test/log", ""});
    if (!r) return nlohmann::ordered_json::array();
    return nlohmann::ordered_json::parse(r->body);
  }
  void clear_log() { (void)control({"DELETE", "/__test/log", ""}); }
  void fail(const std::string& rule_json) { (void)control({"POST", "/__test/fail", rule_json}); }
  void clear_failures() { (void)control({"DELETE", "/__test/fail", ""}); }
  nlohmann::ordered_json sql(const std::string& statement, nlohmann::ordered_json params = nlohmann::ordered_json::array()) {
    nlohmann::ordered_json req{{"sql", statement}, {"params", std::move(params)}};
    auto r = control({"POST", "/__test/sql", req.dump()});
    if (!r) return {};
    return nlohmann::ordered_json::parse(r->body)["rows"];
  }

  // A header of a logged request, by case-insensitive name.
  static std::optional<std::string> header(const nlohmann::ordered_json& entry, std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& h : entry["headers"]) {
      std::string n = h[0].get<std::string>();
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return h[1].get<std::string>();
    }
    return std::nullopt;
  }

 private:
  struct ControlCall {
    std::string method, path, body;
  };
  Result<HttpResponse> control(const ControlCall& call) {
    HttpRequest req;
    req.method = call.method;
    req.url = base_url() + call.path;
    req.body = call.body;
    req.headers.emplace_back("X-Quorvel-Test-Control", "1");
    if (!call.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return control_->send_blocking(req);
  }
  bool fail_with(std::string text) {
    failure_ = std::move(text);
    return false;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_ = "http";
  std::string failure_;
  std::string ca_file_for_control_;
  std::unique_ptr<HttpClient> control_;
};

}  // namespace quorvel::testing
