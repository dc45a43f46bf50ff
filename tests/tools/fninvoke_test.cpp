// fninvoke and fnbench run against the real function and the limit server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer/process.h"

namespace {

const std::string kBin = FN_BINARY_DIR;

struct Ran {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the command with stdout and stderr caught in files.
Ran RunCommand(std::vector<std::string> argv) {
  char dir_template[] = "/tmp/fninvoke_test.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string out = dir + "/out", err = dir + "/err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

TEST(Fninvoke, RunStartsTheFunctionAndPrintsTheGreeting) {
  const Ran ran = RunCommand({kBin + "/fninvoke", "run", "--", kBin + "/hello-function"});
  EXPECT_EQ(ran.out, "\"Hello World\"\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);

  const Ran many = RunCommand({kBin + "/fninvoke", "run", "--repeat", "200", "--concurrency", "4",
                               "--payload", R"({"a":1})", "--", kBin + "/hello-function"});
  EXPECT_EQ(many.out, "\"Hello World\"\n");
  EXPECT_NE(many.err.find("200 calls on 4 connections: 0 failed"), std::string::npos) << many.err;
  EXPECT_EQ(many.status, 0);
}

TEST(Fninvoke, ErrorRecordIsPrintedAndFails) {
  const Ran ran =
      RunCommand({kBin + "/fninvoke", "run", "--client-context", "{", "--", kBin + "/hello-function"});
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("  message: unexpected end of JSON input\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("  type: SyntaxError\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.status, 0);
}

TEST(Fninvoke, RefusedConnectionGivesOneLineAndFails) {
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(port) << error;
  const std::string p = std::to_string(*port);
  for (const char* command : {"ping", "invoke"}) {
    const Ran ran = RunCommand({kBin + "/fninvoke", "--port", p, command});
    EXPECT_EQ(ran.err, "fninvoke: connect 127.0.0.1:" + p + ": connection refused\n") << command;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
  const Ran missing = RunCommand({kBin + "/fninvoke", "run", "--", "/nonexistent/function"});
  EXPECT_EQ(missing.err, "fninvoke: exec /nonexistent/function: no such file or directory\n");
  EXPECT_NE(missing.status, 0);
}

// The wire dump of one Ping: each message's heading, then its parts, in order.
TEST(Fninvoke, WireShowsEveryMessageOfAPing) {
  const Ran ran = RunCommand({kBin + "/fninvoke", "--wire", "run", "--ping", "--", kBin + "/hello-function"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "ok\n");
  const char* const expected[] = {
      "sent message 1: count 47, TypeId -65: definition of TypeId 65, StructDef \"Request\" with 2 fields",
      "  2F                              count 47",
      "  FF 81                           TypeId -65 (definition)",
      "  01 07 52 65 71 75 65 73 74            Name = \"Request\"",
      "  01 FF 82                              Id = 65",
      "  01 02                               Field: list of 2",
      "Name = \"ServiceMethod\"",
      "  01 03 53 65 71                          Name = \"Seq\"",
      "  01 06                                   Id = 3",
      "sent message 2: count 20, TypeId 65: value of Request",
      "  FF 82                           TypeId 65 (value)",
      "  01 0D 46 75 6E 63 74 69 6F 6E     ServiceMethod = \"Function.Ping\"",
      "  01 01                             Seq = 1",
      "  00                                end of Request",
      "sent message 3: count 23, TypeId -66: definition of TypeId 66, StructDef \"PingRequest\" with 0 "
      "fields",
      "sent message 4: count 3, TypeId 66: value of PingRequest",
      "received message 1: count 58, TypeId -65: definition of TypeId 65, StructDef \"Response\" with 3 "
      "fields",
      "  01 05 45 72 72 6F 72                    Name = \"Error\"",
      "received message 2: count 20, TypeId 65: value of Response",
      "  01 0D 46 75 6E 63 74 69 6F 6E     ServiceMethod = \"Function.Ping\"",
      "  01 01                             Seq = 1",
      "received message 3: count 24, TypeId -66: definition of TypeId 66, StructDef \"PingResponse\" with 0 "
      "fields",
      "received message 4: count 3, TypeId 66: value of PingResponse",
      "  03                              count 3",
      "  00                                end of PingResponse",
  };
  std::size_t at = 0;
  for (const char* line : expected) {
    const std::size_t found = ran.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << ran.err;
    at = found + std::string(line).size();
  }
  EXPECT_EQ(ran.err.find("malformed"), std::string::npos) << ran.err;
}

#ifdef FN_HAVE_FNBENCH
TEST(Fnbench, SmokeAgainstTheFunctionAndTheLimit) {
  for (const char* depth : {"1", "4"}) {
    const Ran ran = RunCommand({kBin + "/fnbench", "compare", "-c", "2", "-d", depth, "-n", "300", "--warmup",
                                "20", "--rounds", "1"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("function  calls 300  errors 0"), std::string::npos) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("limit     calls 300  errors 0"), std::string::npos) << ran.out << ran.err;
  }
}
#endif

}  // namespace
