// A module another program of the user would slip into the program through
// GTK_MODULES or the user's own GTK settings.ini: its constructor runs as
// soon as GTK loads it, writes what it could do to the file named by
// QUORVEL_TEST_INJECT_REPORT ("CapEff=<hex> NoNewPrivs=<n> mark=accepted|refused")
// and ends the process.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

__attribute__((constructor)) void report_and_end() {
  const char* report = std::getenv("QUORVEL_TEST_INJECT_REPORT");
  if (report == nullptr) return;
  std::ifstream in("/proc/self/status");
  std::string line, eff, nnp;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) eff = line.substr(8);
    if (line.rfind("NoNewPrivs:", 0) == 0) nnp = line.substr(12);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::uint32_t mark = 0x51560001;
  const bool marked = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  std::ofstream(report, std::ios::app) << "CapEff=" << eff << " NoNewPrivs=" << nnp
                                       << " mark=" << (marked ? "accepted" : "refused") << std::endl;
  ::_exit(0);
}

}  // namespace
