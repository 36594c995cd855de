#include "app/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "util/blocking.h"
#include "util/log.h"

namespace quorvel::app {
namespace {
const log::Logger kLog{"quorvel_client_lib"};
}

int finish_process(int status) {
  if (const auto running = blocking_calls_in_flight(); running > 0) {
    kLog.info("Exiting with blocking calls still running", {{"calls", running}});
    exit_now(status);
  }
  return status;
}

void exit_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quorvel::app
