// fninvoke serve against the real function and a scripted one, called with
// curl, a real HTTP client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "tools/run_command.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using tools_test::RunCommand;
using tools_test::Slurp;

const std::string kBin = FN_BINARY_DIR;

// A running `fninvoke serve`, its stderr caught in a file; stopped with
// SIGTERM when dropped.
class Serve {
 public:
  // Returns once the URL is known, so a test can send requests at once. The command line is built
  // as options, then "--", then the function with its arguments, which keeps the function's own
  // flags apart from those of serve.
  explicit Serve(const std::string& function, std::vector<std::string> options = {},
                 std::vector<std::string> function_args = {}) {
    char dir_template[] = "/tmp/fninvoke_serve_test.XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    err_path_ = dir_ + "/err";
    std::vector<std::string> argv = {kBin + "/fninvoke", "serve"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(function);
    argv.insert(argv.end(), function_args.begin(), function_args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int e = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      // execv wants an array of char pointers ended by a null one. The pointers refer to the
      // strings in `argv`, which stays in place until the exec.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // The URL is the first line on standard error. Waiting for its newline avoids taking a
    // half-written one.
    EXPECT_TRUE(Eventually([&] { return Err().find('\n') != std::string::npos; }, 30s)) << Err();
    url_ = Err().substr(0, Err().find('\n'));
  }
  ~Serve() {
    // Does nothing if the test has already called Stop. The process has ended before its files are
    // removed.
    Stop(SIGTERM);
    std::remove(err_path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& url() const { return url_; }
  // Reads the file anew on each call, so it can be polled for lines that are still to come.
  std::string Err() const { return Slurp(err_path_); }
  pid_t pid() const { return pid_; }

  // Sends `signal` and waits; the exit status, or -1 after a signal.
  int Stop(int signal) {
    // After the first Stop the process is reaped and its id may belong to another process, so
    // later calls only return the status that was kept.
    if (pid_ < 0) return status_;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  std::string dir_, err_path_, url_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Reply {
  int status = 0;
  // HTTP header names do not depend on case, so Has and Header must be given lower-case names.
  // When a header is repeated, the last value is kept.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool Has(const std::string& name) const { return headers.contains(name); }
  // Gives "" for a missing header as well as for an empty one; Has tells the two apart.
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// curl -i, with `args` before the URL; the reply's status line, headers and
// body taken apart.
Reply Curl(const std::string& url, std::vector<std::string> args) {
  // "Expect:" with no value makes curl leave that header out. For a large body curl could
  // otherwise ask for an interim "100 Continue" reply, and its header block would be taken for the
  // real one.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "-H", "Expect:"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  const tools_test::Ran ran = RunCommand(argv);
  Reply reply;
  // The first empty line ends the headers; later ones belong to the body, which is kept byte for
  // byte.
  const std::size_t end = ran.out.find("\r\n\r\n");
  if (ran.status != 0 || end == std::string::npos) {
    // Records the failure without returning, since a fatal check needs a void function. The caller
    // gets a Reply with status 0.
    ADD_FAILURE() << "curl " << url << " ended with " << ran.status << ": " << ran.out << ran.err;
    return reply;
  }
  reply.body = ran.out.substr(end + 4);
  std::istringstream head(ran.out.substr(0, end));
  std::string line;
  std::getline(head, line);
  // From "HTTP/1.1 200 OK" the text after the first space is "200 OK", and stoi stops at the next
  // space.
  reply.status = std::stoi(line.substr(line.find(' ') + 1));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return of the HTTP line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Takes an unsigned char because tolower is undefined for negative values, which a plain char
    // may hold.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    // For an empty value find_first_not_of returns npos, and the erase then clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
  }
  return reply;
}

Reply Post(const Serve& serve, const std::string& body, std::vector<std::string> headers = {}) {
  // Giving curl data makes the request a POST, and --data-binary sends it unaltered. A body that
  // starts with "@" would be read as a file name, so such a body cannot be passed here.
  std::vector<std::string> args = {"--data-binary", body};
  for (const std::string& header : headers) {
    args.push_back("-H");
    args.push_back(header);
  }
  return Curl(serve.url() + "/invoke", args);
}

// The "pid" member of a scripted function's reply.
pid_t PidIn(const std::string& body) {
  const std::size_t at = body.find("\"pid\":");
  // The key with its quotes and colon is 6 characters long, and stoi stops at the first character
  // after the number. Without the key the answer is -1, which no process has.
  return at == std::string::npos ? -1 : std::stoi(body.substr(at + 6));
}

bool AllDigits(const std::string& text) {
  // all_of is true for an empty range, so an empty text is ruled out separately.
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); });
}

// A random UUID's text: lower-case hex, version 4, the RFC 4122 variant.
bool IsUuid4(const std::string& text) {
  // The size is checked first, which makes the fixed indexes valid. With groups of 8, 4, 4, 4 and
  // 12, index 14 starts the third group, where the version stands, and 19 the fourth, where the
  // variant stands.
  if (text.size() != 36 || text[14] != '4' || std::string_view("89ab").find(text[19]) == std::string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::string_view("0123456789abcdef").find(text[i]) == std::string::npos) {
      return false;
    }
  }
  return true;
}

// The body serve makes itself for a refusal or a failure: the keys of an
// error record. `message` is plain text without quotes or backslashes.
std::string ServeError(const std::string& type, const std::string& message) {
  return R"({"Message":")" + message + R"(","Type":"fninvoke.)" + type +
         R"(","StackTrace":null,"ShouldExit":false})";
}

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // If the process is gone the file does not open and `text` stays empty.
  std::getline(stat, text);
  // A zombie that nobody reaps (a container without an init) has ended too.
  return text.empty() || text.find(") Z ") != std::string::npos;
}

TEST(FninvokeServe, AnswersWithThePayloadAndTheErrorRecord) {
  Serve serve(kBin + "/hello-function");
  EXPECT_EQ(serve.url().rfind("http://127.0.0.1:", 0), 0u) << serve.url();
  EXPECT_TRUE(AllDigits(serve.url().substr(17))) << serve.url();

  const Reply hello = Post(serve, R"({"a":1})", {"Fnrt-Request-Id: r-1", "Fnrt-Trace-Id: t-1"});
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "\"Hello World\"");
  EXPECT_EQ(hello.Header("content-type"), "application/json");
  // The id sent by the client comes back unchanged, and it is also the one the log line is
  // searched for below.
  EXPECT_EQ(hello.Header("fnrt-request-id"), "r-1");
  EXPECT_FALSE(hello.Has("fnrt-error"));

  // No request id given: one is made, and returned.
  const Reply generated = Post(serve, "");
  EXPECT_EQ(generated.status, 200);
  EXPECT_EQ(generated.body, "\"Hello World\"");
  EXPECT_TRUE(IsUuid4(generated.Header("fnrt-request-id"))) << generated.Header("fnrt-request-id");

  // A malformed client context ("{" in base64) is the function's own error
  // record, as JSON with the record's member names.
  const Reply error = Post(serve, "", {"Fnrt-Client-Context: ew=="});
  // An error record is still a 200 by default; the header Fnrt-Error is what tells it from a
  // payload.
  EXPECT_EQ(error.status, 200);
  EXPECT_TRUE(error.Has("fnrt-error"));
  EXPECT_EQ(error.Header("fnrt-error"), "SyntaxError");
  EXPECT_EQ(error.Header("content-type"), "application/json");
  EXPECT_EQ(
      error.body,
      R"({"Message":"unexpected end of JSON input","Type":"SyntaxError","StackTrace":null,"ShouldExit":false})");

  // A body that is not JSON goes as it stands when asked; curl's
  // form-encoded Content-Type changes nothing.
  EXPECT_EQ(Post(serve, "not json", {"Fnrt-Raw: 1"}).body, "\"Hello World\"");

  const Reply ping = Curl(serve.url() + "/ping", {});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"ok":true})");

  // One line per invocation: the request id, the status, the time, the
  // function's memory.
  const std::string err = serve.Err();
  // The newline in front ties the match to the start of a line. One is there even for the first
  // invocation, because the URL line comes before it.
  const std::size_t line = err.find("\nfninvoke: r-1 200 ");
  ASSERT_NE(line, std::string::npos) << err;
  const std::string text = err.substr(line + 1, err.find('\n', line + 1) - line - 1);
  const std::size_t ms = text.find(" ms, function RSS ");
  ASSERT_NE(ms, std::string::npos) << text;
  EXPECT_GT(std::stod(text.substr(19, ms - 19)), 0) << text;
  // The marker " ms, function RSS " is 18 characters and " KiB" is 4, so what is left between them
  // is the number.
  EXPECT_TRUE(AllDigits(text.substr(ms + 18, text.size() - ms - 18 - 4))) << text;
  EXPECT_EQ(text.substr(text.size() - 4), " KiB") << text;
  EXPECT_EQ(serve.Stop(SIGTERM), 0);
}

TEST(FninvokeServe, RefusesWhatCannotBeSent) {
  Serve serve(kBin + "/hello-function");
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"malformed body",
       R"({"a":)",
       {},
       400,
       "the body is not well-formed JSON (unexpected end of JSON input); the header Fnrt-Raw: 1 sends it as "
       "it "
       "stands"},
      {"bad base64",
       "",
       {"Fnrt-Client-Context: e30*"},
       400,
       "Fnrt-Client-Context must be the client context's JSON text in base64"},
      {"base64 of no length",
       "",
       {"Fnrt-Client-Context: abcde"},
       400,
       "Fnrt-Client-Context must be the client context's JSON text in base64"},
      {"bad deadline",
       "",
       {"Fnrt-Deadline-Ms: soon"},
       400,
       "Fnrt-Deadline-Ms must be a whole number of milliseconds, 0 or more, not soon"},
      {"bad raw", "", {"Fnrt-Raw: yes"}, 400, "Fnrt-Raw must be 1 or 0, not yes"},
  };
  for (const Case& c : cases) {
    // All cases go to one serve process, so each also shows that the refusal before it left the
    // server working.
    const Reply reply = Post(serve, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, ServeError("BadRequest", c.reason)) << c.what;
    EXPECT_EQ(reply.Header("content-type"), "application/json") << c.what;
    // None of these requests gave an id, so a refusal gets a generated one just as an answered
    // call does.
    EXPECT_TRUE(reply.Has("fnrt-request-id")) << c.what;
  }

  // 6 MiB is the most a body may hold.
  char dir_template[] = "/tmp/fninvoke_serve_body.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  // The bound is inclusive: 6291456 bytes pass and one more gets 413.
  for (const auto& [bytes, status] : {std::pair{6u << 20, 200}, std::pair{(6u << 20) + 1, 413}}) {
    const std::string path = dir + "/body";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before curl reads it. Spaces alone are not a JSON value, which is why the request asks for
    // raw.
    std::ofstream(path) << std::string(bytes, ' ');
    const Reply reply = Curl(serve.url() + "/invoke", {"--data-binary", "@" + path, "-H", "Fnrt-Raw: 1"});
    EXPECT_EQ(reply.status, status) << bytes;
    EXPECT_EQ(reply.body, status == 200 ? "\"Hello World\""
                                        : ServeError("PayloadTooLarge",
                                                     "the body is longer than 6291456 bytes, the bound of "
                                                     "--max-event-bytes"));
    std::remove(path.c_str());
  }
  ::rmdir(dir.c_str());
}

TEST(FninvokeServe, CarriesTheRequestAndEveryKindOfReply) {
  // The limit of one second keeps the hanging call below short.
  Serve serve(kBin + "/scripted-function", {"--timeout-ms", "1000"});

  // The client context arrives decoded; the trace id as given.
  const Reply echo =
      Post(serve, "{}",
           {"Fnrt-Request-Id: r-2", "Fnrt-Trace-Id: t-2", "Fnrt-Client-Context: eyJlbnYiOnsiYSI6ImIifX0="});
  EXPECT_EQ(echo.status, 200);
  // The context is a string inside the reply's JSON, so its quotes appear escaped.
  EXPECT_NE(
      echo.body.find(R"("request_id":"r-2","trace_id":"t-2","client_context":"{\"env\":{\"a\":\"b\"}}")"),
      std::string::npos)
      << echo.body;

  // The record's Type holds CR and LF: the header gets spaces for them, and
  // the body the exact text.
  const Reply error = Post(serve, R"("error")");
  EXPECT_EQ(error.status, 200);
  // Two spaces, one for CR and one for LF. Copied as they are, they would end the header line, and
  // the rest would read as a header named Injected, which the next check rules out.
  EXPECT_EQ(error.Header("fnrt-error"), "Bad  Injected: yes");
  EXPECT_FALSE(error.Has("injected"));
  EXPECT_EQ(
      error.body,
      R"({"Message":"it went \"wrong\"","Type":"Bad\r\nInjected: yes","StackTrace":[)"
      R"({"Path":"app/main.cpp","Line":12,"Label":"Handler"},{"Path":"app/main.cpp","Line":34,"Label":"Handler"}],)"
      R"("ShouldExit":true})");

  // Neither payload nor error: an empty body, and no error header.
  const Reply nothing = Post(serve, R"("no value")");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, "");
  // Together with the empty body, this is how a client recognizes a reply that has neither part.
  EXPECT_FALSE(nothing.Has("fnrt-error"));

  const Reply hung = Post(serve, R"("hang")");
  EXPECT_EQ(hung.status, 504);
  EXPECT_EQ(hung.body, ServeError("GatewayTimeout", "no reply within 1000 ms"));

  // A function killed mid-call: 502 says how it ended, then a fresh
  // process answers.
  const pid_t first = PidIn(Post(serve, "{}").body);
  const Reply died = Post(serve, R"("die")");
  EXPECT_EQ(died.status, 502);
  EXPECT_EQ(died.body,
            ServeError("BadGateway",
                       "the function was killed by signal 9 (SIGKILL) during the call; it is started "
                       "again"));
  const Reply after = Post(serve, "{}");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(PidIn(after.body), first);
  // PidIn gives -1 when there is no pid, and that would also differ from `first`, so the check
  // above is not enough by itself.
  EXPECT_NE(PidIn(after.body), -1);
  EXPECT_EQ(Curl(serve.url() + "/ping", {}).body, R"({"ok":true})");
}

TEST(FninvokeServe, ManyClientsAtOnceEachGetTheirOwnReply) {
  Serve serve(kBin + "/scripted-function", {"--quiet"});
  constexpr int kClients = 64;
  // Given its full size before the threads start: each one writes only its own element and the
  // vector never reallocates, so no lock is needed.
  std::vector<Reply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([&, i] {
      replies[i] = Post(serve, "[" + std::to_string(i) + "]", {"Fnrt-Request-Id: c-" + std::to_string(i)});
    });
  }
  // The replies may be read only after every thread has been joined.
  for (auto& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string id = "c-" + std::to_string(i);
    EXPECT_EQ(replies[i].status, 200) << id;
    EXPECT_EQ(replies[i].Header("fnrt-request-id"), id);
    // The header shows that serve matched the reply to the client, and the echoed id shows that
    // the function received that client's request.
    EXPECT_NE(replies[i].body.find("\"request_id\":\"" + id + "\""), std::string::npos) << replies[i].body;
  }
  // --quiet: the URL and nothing else.
  EXPECT_EQ(serve.Err(), serve.url() + "\n");
}

TEST(FninvokeServe, StopsRestartingAFunctionThatKeepsDying) {
  Serve serve(kBin + "/scripted-function");
  // The first three crashes are each followed by a restart. The fourth comes within the same
  // minute and is not, yet the call that caused it still gets its own 502.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Post(serve, R"("die")").status, 502) << i;
  // How it ended last is in the parentheses: "it was killed by signal 9",
  // or, when it takes long to end, "its connection broke".
  const auto left_down = [](const std::string& body) {
    // Compares the beginning and the end only, leaving out the part in parentheses.
    return body.rfind(R"({"Message":"the function was started again 3 times within a minute and has stopped )"
                      R"(again ()",
                      0) == 0 &&
           body.ends_with(
               R"(); it is left down until fninvoke serve is restarted","Type":"fninvoke.BadGateway",)"
               R"("StackTrace":null,"ShouldExit":false})");
  };
  const Reply invoke = Post(serve, "{}");
  EXPECT_EQ(invoke.status, 502);
  EXPECT_TRUE(left_down(invoke.body)) << invoke.body;
  // /ping reports the state of the function and not just of serve, so it fails as well.
  const Reply ping = Curl(serve.url() + "/ping", {});
  EXPECT_EQ(ping.status, 502);
  EXPECT_TRUE(left_down(ping.body)) << ping.body;
}

TEST(FninvokeServe, TheFunctionEndsWithServe) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    Serve serve(kBin + "/scripted-function");
    const pid_t function = PidIn(Post(serve, "{}").body);
    ASSERT_GT(function, 0);
    const int status = serve.Stop(signal);
    // After SIGKILL there is no exit status, and Stop returns -1. For the other signals serve ends
    // with 0, unlike `fninvoke run`, which ends with 128 plus the signal.
    if (signal != SIGKILL) {
      EXPECT_EQ(status, 0) << signal;
    }
    // Polled, because after SIGKILL serve cannot wait for the function to end before it ends
    // itself.
    EXPECT_TRUE(Eventually([&] { return Gone(function); })) << signal;
  }
}

TEST(FninvokeServe, RefusesBadCommandLinesAndTakenPorts) {
  // The command "x" in these lines does not exist as a program here; the options are refused
  // before anything is started, so its absence is never reported.
  EXPECT_EQ(RunCommand({kBin + "/fninvoke", "serve"}).err, "fninvoke: serve needs -- COMMAND [ARGS...]\n");
  EXPECT_EQ(RunCommand({kBin + "/fninvoke", "serve", "--repeat", "2", "--", "x"}).err,
            "fninvoke: --repeat does not apply to serve\n");
  EXPECT_EQ(RunCommand({kBin + "/fninvoke", "invoke", "--quiet"}).err,
            "fninvoke: --quiet does not apply to invoke\n");
  EXPECT_EQ(RunCommand({kBin + "/fninvoke", "serve", "--http-port", "65536", "--", "x"}).err,
            "fninvoke: --http-port must be a port number from 0 to 65535, not 65536\n");

  Serve first(kBin + "/hello-function");
  // The port is whatever follows the last colon of the URL. It is in use for as long as `first`
  // lives, which makes the second serve fail.
  const std::string port = first.url().substr(first.url().rfind(':') + 1);
  const tools_test::Ran taken =
      RunCommand({kBin + "/fninvoke", "serve", "--http-port", port, "--", kBin + "/hello-function"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "fninvoke: cannot listen on 127.0.0.1:" + port + " (taken, or not allowed)\n");
}

TEST(FninvokeServe, AnswersHttpClientsWithStatusesTheyTest) {
  Serve serve(kBin + "/scripted-function", {"--error-status", "500"});
  // An error record, for clients that look only at the status.
  const Reply error = Post(serve, R"("error")");
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.Header("fnrt-error"), "Bad  Injected: yes");
  EXPECT_EQ(error.body.rfind(R"({"Message":"it went \"wrong\"")", 0), 0u) << error.body;
  // --error-status applies to error records only; an ordinary reply keeps its 200.
  EXPECT_EQ(Post(serve, "{}").status, 200);

  // Without data curl sends a GET. A 405 reply names the methods that are allowed in its Allow
  // header.
  const Reply get = Curl(serve.url() + "/invoke", {});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("allow"), "POST");
  EXPECT_EQ(get.body, ServeError("MethodNotAllowed", "/invoke takes POST, with the event as the body"));
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    const Reply ping = Curl(serve.url() + "/ping", {"-X", method});
    EXPECT_EQ(ping.status, 200) << method;
    EXPECT_EQ(ping.body, R"({"ok":true})") << method;
    EXPECT_EQ(ping.Header("content-type"), "application/json") << method;
  }
  const Reply elsewhere = Curl(serve.url() + "/elsewhere", {});
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body,
            ServeError("NotFound", "not found: fninvoke serve answers POST /invoke and /ping"));
}

TEST(FninvokeServe, ACallCutByItsOwnShutdownIsToldSo) {
  // The limit is far longer than the test takes, so it cannot be what ends the hanging call.
  Serve serve(kBin + "/scripted-function", {"--timeout-ms", "20000"});
  Reply cut;
  std::thread call([&] { cut = Post(serve, R"("hang")"); });
  // Paces the stop after the call has reached the function; a call that has
  // not yet is refused with the same answer.
  std::this_thread::sleep_for(300ms);
  // Stop returns only when serve has exited, so the 503 checked below was sent during the
  // shutdown.
  EXPECT_EQ(serve.Stop(SIGTERM), 0);
  // The thread writes `cut`, so it must be joined before the checks read it.
  call.join();
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.body, ServeError("ServiceUnavailable", "fninvoke serve is stopping"));
}

TEST(FninvokeServe, OneSizeBoundForEventsAndReplies) {
  Serve serve(kBin + "/scripted-function", {"--max-event-bytes", "40"});
  // 39 letters and two quotes make 41 bytes, one over the bound.
  const Reply big = Post(serve, std::string("\"") + std::string(39, 'x') + "\"");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, ServeError("PayloadTooLarge",
                                 "the body is longer than 40 bytes, the bound of --max-event-bytes"));
  // The reply (the request echoed) is longer than 40 bytes: passed on, and logged.
  const Reply reply = Post(serve, "1", {"Fnrt-Request-Id: r-big"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.rfind(R"({"request_id":"r-big")", 0), 0u) << reply.body;
  // Polled, because the log line may be written after the client has its reply.
  EXPECT_TRUE(Eventually([&] {
    return serve.Err().find("\nfninvoke: r-big warning: the reply is ") != std::string::npos;
  })) << serve.Err();
  EXPECT_NE(serve.Err().find(" bytes, more than the 40 of --max-event-bytes\n"), std::string::npos)
      << serve.Err();
}

TEST(FninvokeServe, StartsWithTheEnvironmentFileAndNamesItsStartLimit) {
  char path[] = "/tmp/fninvoke_serve_env.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The two lines are 15 and 13 bytes with their newlines, 28 in all.
  ASSERT_EQ(::write(fd, "# for the test\nWHO=the file\n", 28), 28);
  ::close(fd);
  const std::string seen = std::string(path) + ".seen";
  {
    // The shell writes the variable to a file and then becomes the function through exec. The
    // inner block stops serve before the files are removed.
    Serve serve("/bin/sh", {"--env-file", path},
                {"-c", "echo \"$WHO\" >" + seen + "; exec " + kBin + "/scripted-function"});
    EXPECT_EQ(Post(serve, "{}").status, 200);
    EXPECT_EQ(Slurp(seen), "the file\n");
  }
  ::unlink(path);
  std::remove(seen.c_str());

  // sleep never listens, so only the start limit can end the wait. The port in the message is
  // chosen at run time, and the comparison leaves it out.
  const tools_test::Ran slow =
      RunCommand({kBin + "/fninvoke", "serve", "--start-timeout-ms", "200", "--", "/bin/sleep", "30"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.err.rfind("fninvoke: the function did not accept on port ", 0), 0u) << slow.err;
  EXPECT_TRUE(slow.err.ends_with(" within 200 ms (--start-timeout-ms)\n")) << slow.err;
  // A function that exits is reported by its status, without waiting for the limit of 10 seconds
  // to pass.
  const tools_test::Ran failing = RunCommand({kBin + "/fninvoke", "serve", "--", "/bin/false"});
  EXPECT_EQ(failing.err.rfind("fninvoke: the function exited with status 1 before accepting on port ", 0), 0u)
      << failing.err;
  EXPECT_TRUE(failing.err.ends_with(", within the start limit of 10000 ms (--start-timeout-ms)\n"))
      << failing.err;
}

// Copies `from` to `to` the way a linker writes a build: a new file renamed
// over the old one.
void Install(const std::string& from, const std::string& to) {
  // Written beside the target, so that the rename stays within one file system and replaces the
  // file in one step: the path holds the old build or the new one, never a part of it. Linux also
  // refuses to open a running executable for writing.
  const std::string next = to + ".next";
  std::ifstream in(from, std::ios::binary);
  // The temporary stream closes at the end of the statement, before the file is made executable
  // and renamed.
  std::ofstream(next, std::ios::binary) << in.rdbuf();
  ::chmod(next.c_str(), 0755);
  ASSERT_EQ(std::rename(next.c_str(), to.c_str()), 0);
}

TEST(FninvokeServe, WatchStartsTheNewBuildWhenTheExecutableIsReplaced) {
  char dir_template[] = "/tmp/fninvoke_watch.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string function = dir + "/function";
  Install(kBin + "/scripted-function", function);
  {
    // Stopped at the end of this block, before the executable is removed.
    Serve serve(function, {"--watch"});
    const pid_t old_pid = PidIn(Post(serve, "{}").body);
    ASSERT_GT(old_pid, 0);

    // A build that cannot start leaves the old one serving, with one line.
    {
      // The block closes the file before it is renamed; a script still open for writing could not
      // be executed.
      std::ofstream broken(function + ".next");
      broken << "#!/bin/sh\nexit 3\n";
    }
    ::chmod((function + ".next").c_str(), 0755);
    ASSERT_EQ(std::rename((function + ".next").c_str(), function.c_str()), 0);
    EXPECT_TRUE(Eventually([&] {
      return serve.Err().find("the new build did not start") != std::string::npos;
    })) << serve.Err();
    EXPECT_NE(
        serve.Err().find("fninvoke: the new build did not start, the old one goes on serving: the function "
                         "exited with status 3 before accepting"),
        std::string::npos)
        << serve.Err();
    // The same process id shows that the old process was never stopped, rather than started again.
    EXPECT_EQ(PidIn(Post(serve, "{}").body), old_pid);

    // The next request after a good build is answered by it.
    Install(kBin + "/hello-function", function);
    // Each try sends a request, and the old build may answer the first ones. Its reply differs
    // from that of hello-function, so the body tells which build answered.
    EXPECT_TRUE(Eventually([&] { return Post(serve, "{}").body == "\"Hello World\""; }, 20s)) << serve.Err();
    EXPECT_NE(serve.Err().find(" stops after its calls in flight\n"), std::string::npos) << serve.Err();
    // The old process ends only after its calls in flight, so its end may come later than the new
    // build's first reply.
    EXPECT_TRUE(Eventually([&] { return Gone(old_pid); })) << old_pid;
    EXPECT_EQ(Post(serve, "{}").status, 200);
  }
  std::remove(function.c_str());
  ::rmdir(dir.c_str());
}

// Crashes are counted, not reloads; a new build starts with a clean record.
TEST(FninvokeServe, ANewBuildRevivesAFunctionLeftDown) {
  char dir_template[] = "/tmp/fninvoke_watch.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string function = dir + "/function";
  Install(kBin + "/scripted-function", function);
  {
    Serve serve(function, {"--watch"});
    // One crash more than is restarted within a minute, so the function is now left down.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Post(serve, R"("die")").status, 502) << i;
    const Reply down = Post(serve, "{}");
    EXPECT_EQ(down.status, 502);
    // With --watch the message names a second way out, replacing the executable.
    EXPECT_NE(
        down.body.find("it is left down until fninvoke serve is restarted or its executable is replaced"),
        std::string::npos)
        << down.body;
    // The same program again: it is the new file at the path that counts as a build, even when its
    // contents are equal.
    Install(kBin + "/scripted-function", function);
    EXPECT_TRUE(Eventually([&] { return Post(serve, "{}").status == 200; }, 20s)) << serve.Err();
    // Three crashes more are restarted again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(serve, R"("die")").status, 502) << i;
    // If the four earlier crashes still counted, the function would have been left down, and this
    // call would get 502.
    EXPECT_EQ(Post(serve, "{}").status, 200);
  }
  std::remove(function.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
