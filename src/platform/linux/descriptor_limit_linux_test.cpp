/*
 * Checks, in a forked child, that a soft limit lowered to 64 is lifted to the hard one; each
 * failed step ends the child with its own status from 10 to 15, and the parent expects 0.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// In a child, so that the test process keeps its own limit.
TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A soft limit may not exceed the hard one, so with a hard limit under 64 the test cannot run
    // and the child ends with 10.
    if (limit.rlim_max < 64) _exit(10);
    const rlimit lowered{64, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(11);
    if (descriptor_limit() != 64u) _exit(12);
    auto raised = raise_descriptor_limit();
    if (!raised) _exit(13);
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != limit.rlim_max) _exit(14);
    // An unlimited hard limit is answered as nullopt, so the answered value is compared only when
    // the limit is finite.
    if (limit.rlim_max != RLIM_INFINITY && *raised != limit.rlim_max) _exit(15);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorvel::platform
