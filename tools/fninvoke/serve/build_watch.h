#pragma once

// Watches a function's executable for a new build. Linkers write a new file
// and rename it over the old one, or rewrite it in place: the folder is
// watched with inotify for either, by the file's name, and the file itself
// (the one a symbolic link leads to, in whatever folder) for the second. A
// new build is
// reported once the file has stopped changing for a moment, is executable,
// and differs (inode, size, time) from the one last reported or started.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "peer/process.h"

namespace fninvoke {

class BuildWatch {
 public:
  // Starts watching `path`; `on_new_build` is called on the watch's own
  // thread. Null with `error` when the file or its folder cannot be watched.
  static std::unique_ptr<BuildWatch> Start(const std::string& path, std::function<void()> on_new_build,
                                           std::string& error);
  ~BuildWatch();  // stops the thread
  BuildWatch(const BuildWatch&) = delete;
  BuildWatch& operator=(const BuildWatch&) = delete;

 private:
  BuildWatch() = default;
  void Watch();

  std::string path_;
  std::string name_;  // the file's name in its folder
  std::function<void()> on_new_build_;
  peer::Fd inotify_;
  int file_watch_ = -1;  // the file's own watch, taken anew for each new file
  peer::Fd stop_read_, stop_write_;
  struct stat last_ {};
  std::thread thread_;
};

// The file COMMAND runs: argv0 itself when it names a path, else the first
// executable of that name on PATH; empty when there is none.
std::string ExecutableOf(const std::string& argv0);

}  // namespace fninvoke
