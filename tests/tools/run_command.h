#pragma once

// Runs a tool as a child process with its stdout and stderr caught, for the
// tests of the peer-side tools.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tools_test {

struct Ran {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv[0] (a path) with stdout and stderr caught in files, stdin
// empty, and waits for it. With `merged`, both go to one file in the order
// written, as on a terminal, and come back in `out`.
inline Ran RunCommand(std::vector<std::string> argv, bool merged = false) {
  char dir_template[] = "/tmp/fninvoke_test.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string out = dir + "/out", err = dir + "/err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = merged ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Ran ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  ::rmdir(dir.c_str());
  return ran;
}

}  // namespace tools_test
