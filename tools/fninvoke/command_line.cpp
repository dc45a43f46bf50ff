#include "fninvoke/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "fnrt/base/system_error_text.h"
#include "fnrt/json/syntax.h"
#include "peer/files.h"
#include "peer/process.h"

namespace fninvoke {

const char kUsage[] =
    "usage: fninvoke [--port P] ping [--wait S]\n"
    "       fninvoke [--port P] invoke [invoke options]\n"
    "       fninvoke run [invoke options | --ping] -- COMMAND [ARGS...]\n"
    "       fninvoke serve [--http-port P] [--timeout-ms T] [--quiet] -- COMMAND [ARGS...]\n"
    "\n"
    "Calls a function over loopback the way the platform does. ping checks that it\n"
    "answers and prints \"ok\"; invoke makes one invocation and prints the reply\n"
    "payload; run starts COMMAND with _LAMBDA_SERVER_PORT set to a free port,\n"
    "waits until it accepts, calls it and stops it. What COMMAND prints on its\n"
    "stdout goes to fninvoke's stderr, so that stdout carries the reply alone.\n"
    "serve starts COMMAND the same way and keeps it running behind an HTTP/1.1\n"
    "front on 127.0.0.1 until SIGINT or SIGTERM: POST /invoke with the event as\n"
    "the body, GET /ping.\n"
    "\n"
    "ping and invoke:\n"
    "  --port P               the function's port on 127.0.0.1\n"
    "                         (default: $_LAMBDA_SERVER_PORT, else 9001)\n"
    "ping:\n"
    "  --wait S               retry for up to S seconds until the function answers\n"
    "                         (default: one try)\n"
    "invoke and run:\n"
    "  --payload JSON         the event, one JSON value (default: empty)\n"
    "  --payload-file F       the event, read from file F\n"
    "  --raw                  send the payload as it stands, even when it is not JSON\n"
    "  --client-context JSON  the client context text, sent unchecked (default: none)\n"
    "  --request-id ID        the request id (default: a fresh random one per call)\n"
    "  --trace-id ID          the trace id (default: empty)\n"
    "  --arn ARN              the invoked function's ARN (default: empty)\n"
    "  --deadline-ms N        the deadline, N ms from now (default: 3000)\n"
    "run:\n"
    "  --ping                 call Ping instead of Invoke\n"
    "  --start-timeout-ms T   how long to wait for COMMAND to accept (default: 10000)\n"
    "serve:\n"
    "  --http-port P          the HTTP port on 127.0.0.1 (default: 0, the system\n"
    "                         picks; the URL is the first line on stderr)\n"
    "  --quiet                no line per invocation on stderr\n"
    "  Each POST /invoke takes the headers Fnrt-Raw: 1 (send a body that is not\n"
    "  JSON), Fnrt-Request-Id, Fnrt-Trace-Id, Fnrt-Deadline-Ms (default: 3000) and\n"
    "  Fnrt-Client-Context (the client context's JSON text in base64).\n"
    "every command:\n"
    "  --timeout-ms T         how long to wait for each reply (default: 10000)\n"
    "  --repeat N             make N calls and print the first reply; a summary of\n"
    "                         failures and latencies goes to stderr (default: 1)\n"
    "  --concurrency C        spread the calls over C connections, at most 1000\n"
    "                         (default: 1)\n"
    "  --wire                 print every message of both directions as annotated\n"
    "                         hex on stderr\n"
    "  -h, --help             print this help\n"
    "\n"
    "The reply payload goes to stdout. An error record (message, type, stack trace)\n"
    "goes to stderr and the exit status is 1, as when the function cannot be\n"
    "reached; a command line that is refused exits with 2.\n";

namespace {

// Which commands an option has an effect on.
enum Commands : unsigned {
  kPing = 1,
  kInvoke = 2,
  kRun = 4,
  kServe = 8,
  kEvery = kPing | kInvoke | kRun,
};

struct Option {
  std::string_view name;
  bool takes_value;
  unsigned commands;
  bool invoke_argument = false;  // part of the InvokeRequest: not for run --ping
};

constexpr Option kOptions[] = {
    {"--port", true, kPing | kInvoke},
    {"--wait", true, kPing},
    {"--payload", true, kInvoke | kRun, true},
    {"--payload-file", true, kInvoke | kRun, true},
    {"--raw", false, kInvoke | kRun, true},
    {"--client-context", true, kInvoke | kRun, true},
    {"--request-id", true, kInvoke | kRun, true},
    {"--trace-id", true, kInvoke | kRun, true},
    {"--arn", true, kInvoke | kRun, true},
    {"--deadline-ms", true, kInvoke | kRun, true},
    {"--ping", false, kRun},
    {"--http-port", true, kServe},
    {"--quiet", false, kServe},
    {"--start-timeout-ms", true, kRun},
    {"--timeout-ms", true, kEvery | kServe},
    {"--repeat", true, kEvery},
    {"--concurrency", true, kEvery},
    {"--wire", false, kEvery},
};

const Option* FindOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

unsigned CommandBit(const std::string& command) {
  return command == "ping" ? kPing : command == "invoke" ? kInvoke : command == "run" ? kRun : kServe;
}

// The most connections one run opens, each with a thread of its own.
constexpr long kMostConnections = 1000;

bool WholeNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Stores the value of one option; returns what is wrong with it, or empty.
std::string TakeValue(const std::string& name, const std::string& value, Settings& settings,
                      std::string& payload_file) {
  long number = 0;
  if (name == "--port") {
    if (!WholeNumber(value, 1, 65535, number))
      return "--port must be a port number from 1 to 65535, not " + value;
    settings.port = static_cast<std::uint16_t>(number);
  } else if (name == "--http-port") {
    if (!WholeNumber(value, 0, 65535, number))
      return "--http-port must be a port number from 0 to 65535, not " + value;
    settings.http_port = static_cast<std::uint16_t>(number);
  } else if (name == "--wait") {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) {
      return "--wait must be a number of seconds from 0 to 86400, not " + value;
    }
    settings.wait = std::chrono::milliseconds(std::lround(seconds * 1000));
  } else if (name == "--payload") {
    settings.request.Payload.assign(value.begin(), value.end());
  } else if (name == "--payload-file") {
    payload_file = value;
  } else if (name == "--client-context") {
    settings.request.ClientContext.assign(value.begin(), value.end());
  } else if (name == "--request-id") {
    settings.request.RequestId = value;
    settings.request_id_given = true;
  } else if (name == "--trace-id") {
    settings.request.XAmznTraceId = value;
  } else if (name == "--arn") {
    settings.request.InvokedFunctionArn = value;
  } else if (name == "--deadline-ms") {
    if (!WholeNumber(value, 0, 1L << 40, settings.deadline_ms)) {
      return "--deadline-ms must be a whole number of milliseconds, 0 or more, not " + value;
    }
  } else if (name == "--timeout-ms" || name == "--start-timeout-ms") {
    if (!WholeNumber(value, 1, 1L << 30, number)) {
      return name + " must be a whole number of milliseconds, 1 or more, not " + value;
    }
    (name == "--timeout-ms" ? settings.timeout : settings.start_timeout) = std::chrono::milliseconds(number);
  } else if (name == "--repeat") {
    if (!WholeNumber(value, 1, 100'000'000, number)) {
      return "--repeat must be a whole number from 1 to 100000000, not " + value;
    }
    settings.repeat = static_cast<int>(number);
  } else {  // --concurrency: a thread and a connection each
    if (!WholeNumber(value, 1, kMostConnections, number)) {
      return "--concurrency must be a whole number from 1 to " + std::to_string(kMostConnections) + ", not " +
             value;
    }
    settings.concurrency = static_cast<int>(number);
  }
  return "";
}

}  // namespace

std::string ParseCommandLine(int argc, char** argv, Settings& settings) {
  std::vector<const Option*> given;
  std::string payload_file;
  bool have_payload = false;
  // Help wins over whatever else the line holds, so that a person who got
  // the line wrong can add --help to it.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help") {
      settings.help = true;
      return "";
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      settings.program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "ping" || arg == "invoke" || arg == "run" || arg == "serve") {
      if (!settings.command.empty())
        return "more than one command given: " + settings.command + " and " + arg;
      settings.command = arg;
      continue;
    }
    if (arg.empty() || arg[0] != '-') return "unexpected argument " + arg;
    const Option* option = FindOption(arg);
    if (option == nullptr) return "unknown option " + arg;
    given.push_back(option);
    if (arg == "--payload" || arg == "--payload-file") {
      if (have_payload) return "give --payload or --payload-file, once";
      have_payload = true;
    }
    if (!option->takes_value) {
      (arg == "--wire"    ? settings.wire
       : arg == "--raw"   ? settings.raw
       : arg == "--quiet" ? settings.quiet
                          : settings.ping) = true;
      continue;
    }
    if (i + 1 >= argc) return arg + " needs a value";
    if (std::string error = TakeValue(arg, argv[++i], settings, payload_file); !error.empty()) return error;
  }

  if (settings.command.empty()) {
    return "no command given (ping, invoke, run or serve); fninvoke --help tells more";
  }
  const unsigned command = CommandBit(settings.command);
  for (const Option* option : given) {
    const std::string name(option->name);
    if ((option->commands & command) == 0) {
      if (name == "--port") {
        return "--port does not apply to " + settings.command + ", which starts the function on a free port";
      }
      return name + " does not apply to " + settings.command;
    }
    if (settings.command == "run" && settings.ping && option->invoke_argument) {
      return name + " does not apply to run --ping";
    }
  }
  const bool starts_function = settings.command == "run" || settings.command == "serve";
  if (starts_function && settings.program.empty()) return settings.command + " needs -- COMMAND [ARGS...]";
  if (!starts_function && !settings.program.empty()) return "only run and serve take -- COMMAND";
  if (settings.command == "ping") settings.ping = true;

  if (!payload_file.empty()) {
    std::string payload;
    if (std::string error = peer::ReadWholeFile(payload_file, payload); !error.empty()) return error;
    settings.request.Payload.assign(payload.begin(), payload.end());
  }
  if (have_payload && !settings.raw) {
    const auto& payload = settings.request.Payload;
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (const fnrt::base::Error error = fnrt::json::CheckJsonSyntax(text); !error.ok()) {
      return (payload_file.empty() ? "--payload" : payload_file) + " is not well-formed JSON (" +
             error.message() + "); --raw sends it as it stands";
    }
  }
  settings.concurrency = std::min(settings.concurrency, settings.repeat);
  return "";
}

}  // namespace fninvoke
