/*
 * Replaces a file by writing a temporary file in the same directory, syncing and closing it,
 * running an optional prepare step and renaming it over the target, then syncing the directory. A
 * per-path mutex serialises writers of one path within the process. Temporary names carry the pid
 * and a counter, which lets a later call remove the files that dead processes left.
 * read_whole_file is the matching reader.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace quorvel {
namespace {

// The OS text for an errno value, such as "Permission denied".
std::string os_text(int error) { return std::system_category().message(error); }

// One mutex per target path, for the life of the process (a handful of
// files).
std::mutex& mutex_for(const std::filesystem::path& target) {
  // The mutexes live for the whole process, so the reference returned stays valid after
  // table_mutex is released.
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  // Keyed by the absolute, normalised path, so "./prefs.json" and "prefs.json" from one working
  // directory share one mutex.
  auto& slot = table[std::filesystem::absolute(target).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Returns close's result so an error reported at close is not lost; the destructor then skips
  // the descriptor.
  int release_and_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// write() may write only part of the data, so this loops on the rest; an interrupted call is
// retried, and any other error ends the write.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::other(os_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Temporary files of earlier writers of `target` that died before their
// rename (a crash, a kill): ".<name>.tmp-<pid>-<n>" whose process is gone.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::string& name) {
  // E.g. for "prefs.json" the files start with ".prefs.json.tmp-" and are followed by the pid, a
  // dash and the counter.
  const std::string prefix = "." + name + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix)) continue;
    const std::string rest = file.substr(prefix.size());
    const auto dash = rest.find('-');
    // A dash at position 0 would leave no pid to parse.
    if (dash == std::string::npos || dash == 0) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (...) {
      continue;
    }
    // This process is alive, so its own temporaries are never touched here.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only checks the pid; ESRCH means no such process, while EPERM means one exists
    // under another user, so that file stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code remove_ec;
      std::filesystem::remove(entry.path(), remove_ec);
    }
  }
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                             const std::function<Status(const std::filesystem::path&)>& prepare) {
  // The pid keeps names apart between processes and the counter within one, e.g. pid 4242 and
  // counter 3 give ".prefs.json.tmp-4242-3".
  static std::atomic<unsigned> counter{0};
  std::lock_guard serial(mutex_for(target));

  // The temporary file sits beside the target because rename() cannot cross file systems.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temp =
      dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1)));

  // O_EXCL refuses a name that already exists instead of writing into someone else's file; mode
  // 0600 is set at creation.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return AppError::other(os_text(errno));
  // Every failure after creation unlinks the temporary file, so a failed write leaves the old
  // target untouched.
  auto fail = [&](AppError error) -> Status {
    ::unlink(temp.c_str());
    return error;
  };
  if (auto s = write_all(fd.get(), contents); !s) return fail(s.error());
  // The contents reach the disk before the rename makes the target name point to them.
  if (::fsync(fd.get()) != 0) return fail(AppError::other(os_text(errno)));
  if (fd.release_and_close() != 0) return fail(AppError::other(os_text(errno)));
  // prepare sees the closed, complete file under its temporary name.
  if (prepare) {
    if (auto s = prepare(temp); !s) return fail(s.error());
  }
  // rename() replaces the target in one step, so a reader sees either the old file or the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(AppError::other(os_text(errno)));
  // Make the rename itself durable; a failure here leaves a complete file.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Runs only after a successful rename and still under the path's mutex.
  remove_stale_temporaries(dir, target.filename().string());
  return ok();
}

// The same cleanup without a write, taking the same mutex so it never runs during a write in this
// process.
void remove_stale_temporaries(const std::filesystem::path& target) {
  std::lock_guard serial(mutex_for(target));
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  remove_stale_temporaries(dir, target.filename().string());
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() marks a failed read, as opposed to the normal end of the file.
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace quorvel
