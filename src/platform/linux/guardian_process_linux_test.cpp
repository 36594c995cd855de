#include "platform/guardian_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

fs::path fresh_path(const char* tag) {
  auto p = fs::temp_directory_path() / (std::string("qv-guardian-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

bool appears_within(const fs::path& p, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(p);
}

TEST(GuardianProcess, ADismissedGuardianUndoesNothing) {
  auto marker = fresh_path("dismissed");
  auto guardian = start_guardian_process({{"touch", marker.string()}});
  ASSERT_TRUE(guardian) << guardian.error().text();
  EXPECT_GT((*guardian)->pid(), 0);
  ASSERT_TRUE((*guardian)->dismiss());
  // dismiss waited for the guardian's end; nothing ran.
  EXPECT_EQ(::kill((*guardian)->pid(), 0), -1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(GuardianProcess, AnOwnerThatDiesWithoutAWordIsUndoneInOrder) {
  auto first = fresh_path("first");
  auto second = fresh_path("second");
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto guardian = start_guardian_process({{"touch", first.string()},
                                            {"sh", "-c", "test -e \"$0\" && touch \"$1\"", first.string(),
                                             second.string()}});
    ::_exit(guardian ? 0 : 1);  // gone without dismissing
  }
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(appears_within(second, std::chrono::seconds(5)));
  fs::remove(first);
  fs::remove(second);
}

TEST(GuardianProcess, TheRecordGoesOnlyWhenEveryCommandBeforeItSucceeded) {
  for (const bool fails : {false, true}) {
    auto record = fresh_path(fails ? "record-kept" : "record-removed");
    auto done = fresh_path(fails ? "done-kept" : "done-removed");
    std::ofstream(record) << "{}";
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      auto guardian = start_guardian_process({{fails ? "false" : "true"},
                                              remove_when_undone(record),
                                              {"touch", done.string()}});
      ::_exit(guardian ? 0 : 1);  // gone without dismissing
    }
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(appears_within(done, std::chrono::seconds(5))) << "the steps after the record still run";
    EXPECT_EQ(fs::exists(record), fails) << (fails ? "a command failed: the record stays" : "all undone");
    fs::remove(record);
    fs::remove(done);
  }
}

}  // namespace
}  // namespace quorvel::platform
