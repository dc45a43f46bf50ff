#include "peer/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fnrt/base/system_error_text.h"
#include "peer/process.h"

namespace peer {

std::string ReadWholeFile(const std::string& path, std::string& into) {
  const bool standard_input = path == "-";
  const auto reason = [&](int error_number) {
    return "cannot read " + (standard_input ? std::string("standard input") : path) + ": " +
           fnrt::base::SystemErrorText(error_number);
  };
  Fd owned;
  int fd = STDIN_FILENO;
  if (!standard_input) {
    owned = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned.valid()) return reason(errno);
    fd = owned.get();
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return reason(errno);
  if (S_ISDIR(info.st_mode)) return reason(EISDIR);
  into.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return "";
    if (n < 0) {
      if (errno == EINTR) continue;
      return reason(errno);
    }
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace peer
