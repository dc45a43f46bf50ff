/*
 * Turns bursts of inotify events into single callbacks, on a background thread. Start records the
 * file's current state, sets up the watches and a stop pipe, and launches Watch, which sleeps in
 * poll until something changes and then until it goes quiet. The destructor ends that thread
 * through the pipe. ExecutableOf stands apart and only searches PATH.
 */
#include "fninvoke/serve/build_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "fnrt/base/system_error_text.h"

namespace fninvoke {

namespace {

// How long the file must be left alone before it counts as written.
constexpr int kSettleMs = 150;

constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

// A rebuild in place keeps the inode but moves the size or time. A chmod alone changes none of
// these, so it does not count as a new build.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string ExecutableOf(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return argv0;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // The bound is <= so that an empty last entry is seen: for "/bin:" begin goes 0, then 5, which
  // equals the size, and yields ".".
  for (std::size_t begin = 0; begin <= folders.size();) {
    std::size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > begin ? folders.substr(begin, end - begin) : ".";
    const std::string candidate = folder + "/" + argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return "";
}

std::unique_ptr<BuildWatch> BuildWatch::Start(const std::string& path, std::function<void()> on_new_build,
                                              std::string& error) {
  std::unique_ptr<BuildWatch> watch(new BuildWatch);
  watch->path_ = path;
  watch->on_new_build_ = std::move(on_new_build);
  const std::size_t slash = path.rfind('/');
  // "bin/fn" gives "bin", "/fn" gives "/", and a bare "fn" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  watch->name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto fail = [&](const std::string& what) {
    error = "cannot watch " + path + ": " + what + ": " + fnrt::base::SystemErrorText(errno);
    return nullptr;
  };
  if (::stat(path.c_str(), &watch->last_) != 0) return fail("stat");
  // Non-blocking, because Watch reads until read fails; a blocking descriptor would hang there.
  watch->inotify_ = peer::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch->inotify_.valid()) return fail("inotify_init1");
  if (::inotify_add_watch(watch->inotify_.get(), folder.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB) < 0) {
    return fail("inotify_add_watch " + folder);
  }
  watch->file_watch_ = ::inotify_add_watch(watch->inotify_.get(), path.c_str(), kFileEvents);
  if (watch->file_watch_ < 0) return fail("inotify_add_watch");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe");
  watch->stop_read_ = peer::Fd(pipe_fds[0]);
  watch->stop_write_ = peer::Fd(pipe_fds[1]);
  // Started last: the thread uses the fields without a lock, so all must be set by now.
  watch->thread_ = std::thread([self = watch.get()] { self->Watch(); });
  return watch;
}

BuildWatch::~BuildWatch() {
  // Not joinable when Start failed before launching the thread.
  if (thread_.joinable()) {
    stop_write_.reset();  // the end of the pipe wakes the thread
    thread_.join();
  }
}

void BuildWatch::Watch() {
  bool changed = false;
  for (;;) {
    pollfd ready[2] = {{inotify_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    const int polled = ::poll(ready, 2, changed ? kSettleMs : -1);
    if (polled < 0 && errno == EINTR) continue;
    // Closing the write end raises POLLHUP, not POLLIN, so any revents means stop.
    if (polled < 0 || ready[1].revents != 0) return;
    if (polled == 0) {
      // Left alone for a while: a new build when it is whole and executable.
      changed = false;
      // A file renamed into place is another file: its own watch follows it.
      if (const int watch = ::inotify_add_watch(inotify_.get(), path_.c_str(), kFileEvents); watch >= 0) {
        file_watch_ = watch;
      }
      // Looked at after the watch is renewed, so a write that follows this stat still raises an
      // event.
      struct stat now {};
      if (::stat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode) && ::access(path_.c_str(), X_OK) == 0 &&
          !SameFile(now, last_)) {
        // Updated only on a report: a file not yet executable stays different from last_, and a
        // later chmod gets it reported.
        last_ = now;
        on_new_build_();
      }
      continue;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events on the file's own watch carry no name (len 0), so they are matched by descriptor.
        if ((event->len > 0 && name_ == event->name) || event->wd == file_watch_) changed = true;
        // Records vary in length: a 16-byte header with len 16 advances by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
}

}  // namespace fninvoke
