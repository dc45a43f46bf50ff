// fninvoke and fnbench run against the real function and the limit server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer/process.h"
#include "tools/run_command.h"

namespace {

// FN_BINARY_DIR has to expand to a string literal naming the folder that holds the built programs.
// The tools and sample functions are started by full path from here, so a program missing from
// that folder shows up as a failed run and not as a compile error.
const std::string kBin = FN_BINARY_DIR;

using tools_test::Ran;
using tools_test::RunCommand;

TEST(Fninvoke, RunStartsTheFunctionAndPrintsTheGreeting) {
  // Everything after -- is the command that run starts as the function; the options before it
  // belong to fninvoke. Equality on both streams also means a single successful call adds no
  // summary or progress text.
  const Ran ran = RunCommand({kBin + "/fninvoke", "run", "--", kBin + "/hello-function"});
  EXPECT_EQ(ran.out, "\"Hello World\"\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);

  // However many calls are made, stdout holds one reply: 200 calls still give a single greeting
  // line. The totals go to stderr, so a script reading stdout sees the same thing with or without
  // --repeat.
  const Ran many = RunCommand({kBin + "/fninvoke", "run", "--repeat", "200", "--concurrency", "4",
                               "--payload", R"({"a":1})", "--", kBin + "/hello-function"});
  EXPECT_EQ(many.out, "\"Hello World\"\n");
  EXPECT_NE(many.err.find("200 calls on 4 connections: 0 failed"), std::string::npos) << many.err;
  EXPECT_EQ(many.status, 0);
}

TEST(Fninvoke, ErrorRecordIsPrintedAndFails) {
  // A lone brace given as --payload is refused as a bad command line with status 2. Given as
  // --client-context it gets further and ends in an error record, which goes to stderr and leaves
  // stdout empty.
  const Ran ran =
      RunCommand({kBin + "/fninvoke", "run", "--client-context", "{", "--", kBin + "/hello-function"});
  EXPECT_EQ(ran.out, "");
  // The leading spaces and the newline pin each line up to its end, while find leaves room for
  // other lines of the record around it.
  EXPECT_NE(ran.err.find("  message: unexpected end of JSON input\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("  type: SyntaxError\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.status, 0);
}

// What the function prints stays off the reply stream; how it ended, and a
// start that never listens, are said in one line each.
TEST(Fninvoke, RunKeepsStdoutForTheReplyAndSaysHowTheFunctionEnded) {
  const std::string function = kBin + "/misbehaving-function";
  // The payload word selects what the function does. It is not well-formed JSON, so without --raw
  // the command line would be refused before any call.
  const Ran printed = RunCommand({kBin + "/fninvoke", "run", "--raw", "--payload", "print", "--", function});
  EXPECT_EQ(printed.out, "\"printed\"\n");
  EXPECT_EQ(printed.err, "a line the handler printed\n");
  EXPECT_EQ(printed.status, 0);

  // The function dies while the call is open, so there is no reply to print. The one line must
  // name the signal and not merely report a lost connection.
  const Ran aborted = RunCommand({kBin + "/fninvoke", "run", "--raw", "--payload", "abort", "--", function});
  EXPECT_EQ(aborted.out, "");
  EXPECT_EQ(aborted.err, "fninvoke: the function was killed by signal 6 (SIGABRT) during the call\n");
  EXPECT_EQ(aborted.status, 1);

  // sleep runs for 30 s and never listens. The 20 s bound is below that, so the test fails if
  // fninvoke waits for the child to end by itself instead of giving up at 300 ms, yet it is wide
  // enough for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  const Ran silent =
      RunCommand({kBin + "/fninvoke", "run", "--start-timeout-ms", "300", "--", "/bin/sleep", "30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // run picks the port itself, so the number can't be known here; only the text before and after
  // it is compared. rfind with position 0 can match only at the start, which makes it a
  // starts-with check.
  EXPECT_EQ(silent.err.rfind("fninvoke: the function did not accept on port ", 0), 0u) << silent.err;
  EXPECT_TRUE(silent.err.ends_with(" within 300 ms (--start-timeout-ms)\n")) << silent.err;
  EXPECT_EQ(silent.status, 1);
}

// Without --request-id every call gets a fresh random UUID, with run and invoke.
TEST(Fninvoke, RequestIdsAreGeneratedWhenNoneIsGiven) {
  const std::string function = kBin + "/examples/request-info";
  // The key is 15 characters long, so the id is the 36 characters from offset 15. A reply of
  // another shape is returned whole, which then fails is_uuid and is shown in the failure message.
  const auto request_id = [](const std::string& reply) {
    const std::string key = R"({"request_id":")";
    return reply.rfind(key, 0) == 0 ? reply.substr(key.size(), 36) : reply;
  };
  // xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx: lower-case hex, Y one of 8, 9, a, b.
  const auto is_uuid = [](const std::string& id) {
    // The length test must come first, because it makes id[14] and id[19] valid to read. With
    // groups of 8-4-4-4-12 and a dash between them, the third group starts at 14 and the fourth at
    // 19.
    if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos)
      return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Positions 8, 13, 18 and 23 must be dashes and the others lower-case hex digits, so a dash
      // out of place or an upper-case digit is rejected.
      if (dash ? id[i] != '-' : std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos)
        return false;
    }
    return true;
  };
  const Ran first = RunCommand({kBin + "/fninvoke", "run", "--", function});
  const Ran second = RunCommand({kBin + "/fninvoke", "run", "--", function});
  EXPECT_TRUE(is_uuid(request_id(first.out))) << first.out << first.err;
  // The two ids come from separate fninvoke processes, so a generator that starts from the same
  // state in each process would be caught here.
  EXPECT_NE(request_id(first.out), request_id(second.out));

  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(port) << error;
  // The function is started by the test because invoke, unlike run, talks to one that is already
  // up. The object stays in scope until both invokes below are done.
  auto running = peer::ChildProcess::Start({function}, *port, error);
  // invoke takes no --wait, so the test has to wait for the port itself. The && keeps *running
  // from being read when Start gave nothing.
  ASSERT_TRUE(running && peer::WaitUntilAccepting(*running, std::chrono::seconds(20), error)) << error;
  const Ran invoked = RunCommand({kBin + "/fninvoke", "--port", std::to_string(*port), "invoke"});
  EXPECT_TRUE(is_uuid(request_id(invoked.out))) << invoked.out << invoked.err;
  // An id given by the caller reaches the function unchanged; r-1 is not a UUID, so it can't be
  // mistaken for a generated one.
  const Ran given =
      RunCommand({kBin + "/fninvoke", "--port", std::to_string(*port), "invoke", "--request-id", "r-1"});
  EXPECT_EQ(given.out.rfind(R"({"request_id":"r-1",)", 0), 0u) << given.out;
}

TEST(Fninvoke, RefusedConnectionGivesOneLineAndFails) {
  std::string error;
  // Nothing is started on this port, so a connect to it is refused at once and both commands must
  // report it in the same words.
  const auto port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(port) << error;
  const std::string p = std::to_string(*port);
  for (const char* command : {"ping", "invoke"}) {
    const Ran ran = RunCommand({kBin + "/fninvoke", "--port", p, command});
    EXPECT_EQ(ran.err, "fninvoke: connect 127.0.0.1:" + p + ": connection refused\n") << command;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.status, 1);
  }
  // A command that can't be executed is reported with its path and the system's reason, rather
  // than as a function that did not accept in time.
  const Ran missing = RunCommand({kBin + "/fninvoke", "run", "--", "/nonexistent/function"});
  EXPECT_EQ(missing.err, "fninvoke: exec /nonexistent/function: no such file or directory\n");
  EXPECT_NE(missing.status, 0);
}

// The wire dump of one Ping: each message's heading, then its parts, in order.
TEST(Fninvoke, WireShowsEveryMessageOfAPing) {
  // The dump goes to stderr, so stdout still holds only the ping's own answer.
  const Ran ran = RunCommand({kBin + "/fninvoke", "--wire", "run", "--ping", "--", kBin + "/hello-function"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "ok\n");
  // These are fragments in order, not the full dump; lines between them are not checked. The count
  // is the first byte: 2F is 47. Signed numbers keep their sign in the lowest bit: 82 is 130,
  // halved to 65, while 81 is 129, halved to 64 and complemented to -65. Each direction numbers
  // its own types, so 65 is Request when sent and Response when received.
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
  // Each search starts where the last match ended. The ServiceMethod and Seq = 1 lines occur in
  // both the request and the response, and without this the second pair would match the first one
  // again.
  std::size_t at = 0;
  for (const char* line : expected) {
    const std::size_t found = ran.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << ran.err;
    at = found + std::string(line).size();
  }
  // This looks at the whole dump, including the lines that the list above skips.
  EXPECT_EQ(ran.err.find("malformed"), std::string::npos) << ran.err;
}

// A scratch folder with a payload file that is not JSON, removed when done.
class Scratch {
 public:
  // mkdtemp writes the chosen name over the X characters, so the template is a writable array and
  // not a pointer to a literal. dir_ must be set before not_json() and json() build paths from it.
  // Each temporary stream closes at the end of its statement, so the contents are on disk before a
  // command reads them.
  Scratch() {
    char dir_template[] = "/tmp/fninvoke_args.XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    std::ofstream(not_json()) << "not json";
    std::ofstream(json()) << R"({"from":"file"})";
  }
  // rmdir removes only an empty folder, so the files go first. A file added in the constructor has
  // to be removed here too, or the folder stays behind.
  ~Scratch() {
    std::remove(not_json().c_str());
    std::remove(json().c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  std::string not_json() const { return dir_ + "/not.json"; }
  std::string json() const { return dir_ + "/event.json"; }

 private:
  std::string dir_;
};

// The tables fill this by position, so the order of the fields matters: arguments, message, exit
// status.
struct Refusal {
  std::vector<std::string> args;  // after the program's name
  std::string message;            // the one line on stderr, without the program's prefix
  // 2 stands for a command line that is refused, 1 for one that was accepted and then failed, such
  // as the ping that finds nobody listening.
  int status;
};

// Each refused command line: one line on stderr naming what is wrong, nothing
// on stdout, and a non-zero exit; never an abort, never the whole usage.
void ExpectRefusals(const std::string& program, const std::vector<Refusal>& cases) {
  // The prefix on stderr is the last part of the path. For a path without a slash, npos + 1 wraps
  // to 0 and the whole string is taken.
  const std::string name = program.substr(program.rfind('/') + 1);
  for (const Refusal& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran ran = RunCommand(argv);
    // The arguments are joined only for the failure text, so a failing row of the table can be
    // told from the others.
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    // Equality, not a search: a second line or a usage text after the message fails the row.
    EXPECT_EQ(ran.err, name + ": " + c.message + "\n") << name << shown;
    EXPECT_EQ(ran.out, "") << name << shown;
    EXPECT_EQ(ran.status, c.status) << name << shown;
  }
}

TEST(Fninvoke, BadCommandLinesAreRefusedWithOneLine) {
  const Scratch scratch;
  std::string error;
  // Only the last row uses this port. It must be one without a listener, so that ping --wait runs
  // out of time on refused connections.
  const auto free_port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(free_port) << error;
  const std::string p = std::to_string(*free_port);
  // Many rows sit at or near a limit: port 0, concurrency 1001 against 1000, and the payload 1234,
  // which is 4 bytes against a limit of 3. The command x need not exist, since the row expects the
  // option's message and not an exec failure. "not json" begins like null, so its first wrong
  // character is the o where u is expected.
  ExpectRefusals(
      kBin + "/fninvoke",
      {
          {{}, "no command given (ping, invoke, run or serve); fninvoke --help tells more", 2},
          {{"--bogus"}, "unknown option --bogus", 2},
          {{"ping", "-x"}, "unknown option -x", 2},
          {{"ping", "now"}, "unexpected argument now", 2},
          {{"ping", "invoke"}, "more than one command given: ping and invoke", 2},
          {{"invoke", "--request-id"}, "--request-id needs a value", 2},
          {{"--port", "70000", "ping"},
           "--port must be a port number from 1 to 65535 or a service name, not 70000",
           2},
          {{"--port", "0", "ping"},
           "--port must be a port number from 1 to 65535 or a service name, not 0",
           2},
          {{"--port", "no-such-service", "ping"},
           "--port must be a port number from 1 to 65535 or a service name, not no-such-service",
           2},
          {{"frob"}, "unknown command frob (ping, invoke, run or serve)", 2},
          {{"invoke", "--max-event-bytes", "0"},
           "--max-event-bytes must be a whole number from 1 to 1073741824, not 0",
           2},
          {{"invoke", "--max-event-bytes", "3", "--payload", "1234"},
           "the event is 4 bytes, more than the 3 of --max-event-bytes",
           2},
          {{"run", "--env-file", scratch.json(), "--", "x"},
           scratch.json() + ":1: not NAME=value (a name of letters, digits and _)",
           2},
          {{"invoke", "--env-file", "/dev/null"}, "--env-file does not apply to invoke", 2},
          {{"invoke", "--deadline-ms", "-5"},
           "--deadline-ms must be a whole number of milliseconds, 0 or more, not -5",
           2},
          {{"invoke", "--timeout-ms", "0"},
           "--timeout-ms must be a whole number of milliseconds, 1 or more, not 0",
           2},
          {{"ping", "--repeat", "1.5"}, "--repeat must be a whole number from 1 to 100000000, not 1.5", 2},
          {{"ping", "--concurrency", "1001"},
           "--concurrency must be a whole number from 1 to 1000, not 1001",
           2},
          {{"ping", "--wait", "soon"}, "--wait must be a number of seconds from 0 to 86400, not soon", 2},
          {{"invoke", "--payload-file", "/nonexistent"},
           "cannot read /nonexistent: no such file or directory",
           2},
          {{"invoke", "--payload-file", scratch.dir()},
           "cannot read " + scratch.dir() + ": is a directory",
           2},
          {{"invoke", "--payload", "{"},
           "--payload is not well-formed JSON (unexpected end of JSON input); --raw sends it as it stands",
           2},
          {{"invoke", "--payload-file", scratch.not_json()},
           scratch.not_json() + " is not well-formed JSON (invalid character 'o' in literal null (expecting "
                                "'u')); --raw sends "
                                "it as it stands",
           2},
          {{"invoke", "--payload", "1", "--payload-file", scratch.json()},
           "give --payload or --payload-file, once",
           2},
          {{"run", "--port", "9001", "--", "x"},
           "--port does not apply to run, which starts the function on a free port",
           2},
          {{"ping", "--payload", "{}"}, "--payload does not apply to ping", 2},
          {{"invoke", "--wait", "1"}, "--wait does not apply to invoke", 2},
          {{"invoke", "--ping"}, "--ping does not apply to invoke", 2},
          {{"run", "--ping", "--request-id", "r1", "--", "x"},
           "--request-id does not apply to run --ping",
           2},
          {{"run"}, "run needs -- COMMAND [ARGS...]", 2},
          {{"run", "--start-timeout-ms", "0", "--", "x"},
           "--start-timeout-ms must be a whole number of milliseconds, 1 or more, not 0",
           2},
          {{"invoke", "--start-timeout-ms", "5"}, "--start-timeout-ms does not apply to invoke", 2},
          {{"ping", "--", "x"}, "only run and serve take -- COMMAND", 2},
          {{"--port", p, "ping", "--wait", "0.2"},
           "no answer within 0.2 s: connect 127.0.0.1:" + p + ": connection refused",
           1},
      });
}

TEST(Fninvoke, HelpPrintsEveryOptionAndSucceeds) {
  for (const char* flag : {"--help", "-h"}) {
    // Help wins over whatever else the line holds.
    const Ran ran = RunCommand({kBin + "/fninvoke", "--bogus", flag});
    EXPECT_EQ(ran.status, 0) << flag;
    EXPECT_EQ(ran.err, "") << flag;
    // The usage must open the output, even though an unknown option came first on the line.
    EXPECT_EQ(ran.out.rfind("usage: fninvoke", 0), 0u) << ran.out;
    // The space after --payload keeps it from being satisfied by --payload-file alone. The last
    // three entries pin default values rather than options.
    for (const char* option : {"--port",
                               "--wait",
                               "--payload ",
                               "--payload-file",
                               "--raw",
                               "--client-context",
                               "--request-id",
                               "--trace-id",
                               "--arn",
                               "--deadline-ms",
                               "--ping",
                               "--timeout-ms",
                               "--repeat",
                               "--concurrency",
                               "--wire",
                               "--start-timeout-ms",
                               "--shutdown-budget-ms",
                               "--env-file",
                               "--watch",
                               "--error-status",
                               "--max-event-bytes",
                               "--version",
                               "(default: 3000)",
                               "(default: 10000)",
                               "else 9001"}) {
      EXPECT_NE(ran.out.find(option), std::string::npos) << option << " missing from\n" << ran.out;
    }
  }
  EXPECT_EQ(RunCommand({kBin + "/fninvoke", "--bogus"}).status, 2);  // --bogus alone is not help

  // After a command, its own form and options alone.
  const struct {
    const char* command;
    // The first entry of shown is the command's usage form and must come first, because it is also
    // checked at the very start of the output. The entries in left_out are mostly options that the
    // command refuses; a trailing space again limits a match to that exact option.
    std::vector<std::string> shown, left_out;
  } commands[] = {
      {"ping",
       {"fninvoke [--port P] ping", "--wait", "--timeout-ms"},
       {"--payload ", "--http-port", "--env-file"}},
      {"invoke",
       {"fninvoke [--port P] invoke", "--payload ", "--max-event-bytes"},
       {"--wait", "--http-port", "--ping "}},
      {"run",
       {"fninvoke run", "--ping", "--env-file", "--payload "},
       {"--port P ", "--http-port", "--watch"}},
      {"serve",
       {"fninvoke serve", "--http-port", "--watch", "--error-status", "--env-file"},
       {"--payload ", "--repeat"}},
  };
  for (const auto& c : commands) {
    const Ran ran = RunCommand({kBin + "/fninvoke", c.command, "--help"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out.rfind(std::string("usage: ") + c.shown[0], 0), 0u) << ran.out;
    for (const std::string& option : c.shown)
      EXPECT_NE(ran.out.find(option), std::string::npos) << c.command << " " << option;
    for (const std::string& option : c.left_out)
      EXPECT_EQ(ran.out.find(option), std::string::npos) << c.command << " " << option;
  }
  const Ran version = RunCommand({kBin + "/fninvoke", "--version"});
  // Only the major version is pinned, so a minor release needs no change here.
  EXPECT_EQ(version.out.rfind("fninvoke 1.", 0), 0u) << version.out;
  EXPECT_EQ(version.status, 0);
}

TEST(Fninvoke, PayloadsAreSentFromTextFileOrRaw) {
  const Scratch scratch;
  const std::string function = kBin + "/hello-function";
  // Each row needs at least two entries, because the failure text reads args[0] and args[1]. The
  // rows cover JSON with spaces around it, a file, text and a file that pass only with --raw, and
  // an empty payload from /dev/null. The greeting is the same for all, so this shows that the
  // payload is accepted and delivered without error, not what arrived.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--payload", R"( {"a":[1,2.5e3,null]} )"},
           {"--payload-file", scratch.json()},
           {"--raw", "--payload", "not json"},
           {"--raw", "--payload-file", scratch.not_json()},
           {"--payload-file", "/dev/null", "--raw"},
       }) {
    std::vector<std::string> argv = {kBin + "/fninvoke", "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--", function});
    const Ran ran = RunCommand(argv);
    EXPECT_EQ(ran.out, "\"Hello World\"\n") << args[0] << " " << args[1] << ran.err;
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
}

// ping --wait keeps trying while the function is not yet listening, and
// succeeds once it answers.
TEST(Fninvoke, PingWaitsUntilTheFunctionAnswers) {
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(port) << error;
  // Declared outside the thread so that the child process outlives it and is still there to answer
  // the ping.
  std::optional<peer::ChildProcess> function;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // starts the function late on purpose
    function = peer::ChildProcess::Start({kBin + "/hello-function"}, *port, error);
  });
  // The ping starts while the port is still closed, since the function comes about 300 ms later.
  // The 20 s are an upper limit, not a fixed delay.
  const Ran ran = RunCommand({kBin + "/fninvoke", "--port", std::to_string(*port), "ping", "--wait", "20"});
  // The thread writes function and error, so neither may be read before the join. It also has to
  // come before the assertion, which can return early, and destroying a thread that is still
  // joinable ends the program.
  late.join();
  ASSERT_TRUE(function) << error;
  EXPECT_EQ(ran.out, "ok\n");
  // The refused attempts made before the first answer leave no trace on stderr.
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.status, 0);
}

#ifdef FN_HAVE_FNBENCH
TEST(Fnbench, SmokeAgainstTheFunctionAndTheLimit) {
  // The plain limit, and the batching one as a thread per connection and as
  // epoll loops; every reply of each is checked byte for byte.
  for (const std::vector<std::string>& limit :
       std::vector<std::vector<std::string>>{{}, {"--batching"}, {"--loops", "2"}}) {
    // Depth 1 and depth 4 are each run against all three forms of the limit, six comparisons in
    // total.
    for (const char* depth : {"1", "4"}) {
      std::vector<std::string> argv = {
          kBin + "/fnbench", "compare", "-c",       "2", "-d", depth, "-n", "300",
          "--warmup",        "20",      "--rounds", "2"};
      argv.insert(argv.end(), limit.begin(), limit.end());
      const Ran ran = RunCommand(argv);
      EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
      // 600 is 300 calls in each of 2 rounds. The 20 warm-up calls are not counted, and -n is the
      // total over both connections, not a number for each.
      EXPECT_NE(ran.out.find("function  calls 600  errors 0"), std::string::npos) << ran.out << ran.err;
      EXPECT_NE(ran.out.find("limit     calls 600  errors 0"), std::string::npos) << ran.out << ran.err;
      // The ratio depends on the machine, so only the label before the figures is checked.
      EXPECT_NE(ran.out.find("calls/s ratio over rounds: min "), std::string::npos) << ran.out;
    }
  }
}

TEST(Fnbench, BadCommandLinesAreRefusedWithOneLine) {
  // Short options are reported by their long names: -c 0 complains about --connections. Options
  // are known per command, so report rejects -c as unknown. The payload limit leaves 62 bytes for
  // the rest of the message: 1073741823 - 1073741761. The rows with port 1 must stop at the bad
  // value, before any connection is tried.
  ExpectRefusals(
      kBin + "/fnbench",
      {
          {{}, "no command given (run, compare, coldstart, memory or report); fnbench --help tells more", 2},
          {{"bogus"}, "unknown command bogus (run, compare, coldstart, memory or report)", 2},
          {{"--bogus"}, "unknown option --bogus", 2},
          {{"run", "--bogus"}, "unknown option --bogus", 2},
          {{"report", "-c", "2"}, "unknown option -c", 2},
          {{"coldstart", "--quick"}, "unknown option --quick", 2},
          {{"memory", "stray"}, "unexpected argument stray", 2},
          {{"compare", "--rounds"}, "--rounds needs a value", 2},
          {{"run"}, "run needs --port P, the port of a running server", 2},
          {{"run", "--port", "70000"},
           "--port must be a port number from 1 to 65535 or a service name, not 70000",
           2},
          {{"run", "--port", "no-such-service"},
           "--port must be a port number from 1 to 65535 or a service name, not no-such-service",
           2},
          {{"run", "--port", "1", "-c", "0"}, "--connections must be a whole number, 1 or more, not 0", 2},
          {{"run", "--port", "1", "-n", "1.5"}, "--calls must be a whole number, 1 or more, not 1.5", 2},
          {{"run", "--port", "1", "-n", "0"}, "--calls must be a whole number, 1 or more, not 0", 2},
          {{"run", "--port", "1", "-s", "0"}, "--seconds must be a number above 0, not 0", 2},
          {{"compare", "--payload-bytes", "2000000000"},
           "--payload-bytes must be at most 1073741761, for an Invoke within the message limit (1073741823 "
           "bytes), not 2000000000",
           2},
          {{"run", "--port", "1", "-s", "nan"}, "--seconds must be a number, 0 or more, not nan", 2},
          {{"run", "--port", "1", "-n", "5", "-s", "1"}, "give --calls or --seconds, not both", 2},
          {{"coldstart", "--repeat", "x"}, "--repeat must be a whole number, 1 or more, not x", 2},
          {{"compare", "--loops", "0"}, "--loops must be a whole number, 1 or more, not 0", 2},
      });
}

TEST(Fnbench, HelpPrintsEveryOptionAndSucceeds) {
  // Unlike fninvoke, a command before --help does not narrow the text: report --help must still
  // list --connections, although report itself refuses -c. The last row shows that -h wins over an
  // unknown option placed before it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"report", "--help"}, {"run", "--bogus", "-h"}}) {
    std::vector<std::string> argv = {kBin + "/fnbench"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran ran = RunCommand(argv);
    EXPECT_EQ(ran.status, 0) << args[0];
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out.rfind("usage: fnbench", 0), 0u) << ran.out;
    // The spaces after --payload and --a stop longer option names that begin the same way from
    // satisfying the search.
    for (const char* option :
         {"--connections",      "--depth",  "--calls",    "--seconds",  "--warmup",        "--timeout-ms",
          "--threads",          "--ping",   "--function", "--limit",    "--rounds",        "--repeat",
          "--idle-connections", "--quick",  "--strict",   "--batching", "--loops",         "--payload ",
          "--payload-file",     "--expect", "--a ",       "--version",  "(default: 10000)"}) {
      EXPECT_NE(ran.out.find(option), std::string::npos) << option << " missing from\n" << ran.out;
    }
  }
}
#endif

}  // namespace
