/*
 * Turns the command line into Settings and prints the usage text. ParseCommandLine goes over the
 * arguments twice: first for help and version, which win over any mistake in the line, then to
 * check and store each option through FindOption and TakeValue. Rules that depend on the command
 * wait until the whole line is read, because options may stand before it; the payload is loaded
 * and checked last. The first problem found is returned as text, and an empty string means the
 * settings can be used. The same command bits decide what Usage shows and which options
 * ParseCommandLine accepts.
 */
#include "fninvoke/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "fnrt/base/system_error_text.h"
#include "fnrt/json/syntax.h"
#include "peer/files.h"
#include "peer/port_text.h"
#include "peer/process.h"

namespace fninvoke {

namespace {

// Which commands an option has an effect on.
enum Commands : unsigned {
  kPing = 1,
  kInvoke = 2,
  kRun = 4,
  kServe = 8,
  // Leaves serve out: it covers the commands that make calls of their own and so take --repeat,
  // --concurrency and --wire. What applies to all four commands is written kEvery | kServe.
  kEvery = kPing | kInvoke | kRun,
};

struct UsageLine {
  unsigned command;
  const char* text;
};

constexpr UsageLine kUsageLines[] = {
    {kPing, "fninvoke [--port P] ping [--wait S]"},
    {kInvoke, "fninvoke [--port P] invoke [invoke options]"},
    {kRun, "fninvoke run [invoke options | --ping] -- COMMAND [ARGS...]"},
    {kServe, "fninvoke serve [serve options] -- COMMAND [ARGS...]"},
};

constexpr char kAbout[] =
    "Calls a function over loopback the way the platform does. ping checks that it\n"
    "answers and prints \"ok\"; invoke makes one invocation and prints the reply\n"
    "payload; run starts COMMAND with _LAMBDA_SERVER_PORT set to a free port,\n"
    "waits until it accepts, calls it and stops it. What COMMAND prints on its\n"
    "stdout goes to fninvoke's stderr, so that stdout carries the reply alone.\n"
    "serve starts COMMAND the same way and keeps it running behind an HTTP/1.1\n"
    "front on 127.0.0.1 until SIGINT, SIGTERM or SIGHUP: POST /invoke with the\n"
    "event as the body, /ping. Whatever ends run or serve ends COMMAND with it:\n"
    "SIGTERM first (its shutdown hook runs), SIGKILL once the shutdown budget and\n"
    "a second more have passed; run then exits with 128 + the signal's number.\n";

// The option sections, each with the commands it is shown for.
struct UsageSection {
  unsigned commands;
  const char* text;
};

// Printed in this order, filtered by command. The last two entries have no heading of their own
// and continue the list under "every command:", so they have to stay behind it. For serve the one
// with --repeat drops out and --help follows --timeout-ms directly.
constexpr UsageSection kSections[] = {
    {kPing | kInvoke,
     "ping and invoke:\n"
     "  --port P               the function's port on 127.0.0.1: 1 to 65535, or a\n"
     "                         service name of /etc/services, looked up as the\n"
     "                         function looks it up (default: $_LAMBDA_SERVER_PORT,\n"
     "                         else 9001)\n"},
    {kPing,
     "ping:\n"
     "  --wait S               retry for up to S seconds until the function answers\n"
     "                         (default: one try)\n"},
    {kInvoke | kRun,
     "invoke and run:\n"
     "  --payload JSON         the event, one JSON value (default: empty)\n"
     "  --payload-file F       the event, read from file F (- for standard input)\n"
     "  --raw                  send the payload as it stands, even when it is not JSON\n"
     "  --client-context JSON  the client context text, sent unchecked (default: none)\n"
     "  --request-id ID        the request id (default: a fresh random one per call)\n"
     "  --trace-id ID          the trace id (default: empty)\n"
     "  --arn ARN              the invoked function's ARN (default: empty)\n"
     "  --deadline-ms N        the deadline, N ms from now (default: 3000)\n"},
    {kRun,
     "run:\n"
     "  --ping                 call Ping instead of Invoke\n"},
    {kRun | kServe,
     "run and serve:\n"
     "  --start-timeout-ms T   how long to wait for COMMAND to accept (default: 10000)\n"
     "  --shutdown-budget-ms B the function's shutdown budget: SIGKILL follows SIGTERM\n"
     "                         after B ms and a second more (default: 500, the\n"
     "                         runtime's own default)\n"
     "  --env-file F           start COMMAND with the variables of file F added to\n"
     "                         fninvoke's environment: lines NAME=value, taken as they\n"
     "                         stand; blank lines and lines starting with # are skipped\n"},
    {kServe,
     "serve:\n"
     "  --http-port P          the HTTP port on 127.0.0.1 (default: 0, the system\n"
     "                         picks; the URL is the first line on stderr)\n"
     "  --quiet                no line per invocation on stderr\n"
     "  --watch[=FILE]         start the new build beside the old one when COMMAND's\n"
     "                         executable (or FILE, for a COMMAND that is a script)\n"
     "                         is replaced, and switch to it once it accepts\n"
     "  --error-status N       the HTTP status of an error record (default: 200, with\n"
     "                         the header Fnrt-Error); 500 suits clients that test\n"
     "                         the status\n"
     "  Each POST /invoke takes the headers Fnrt-Raw: 1 (send a body that is not\n"
     "  JSON), Fnrt-Request-Id, Fnrt-Trace-Id, Fnrt-Deadline-Ms (default: 3000) and\n"
     "  Fnrt-Client-Context (the client context's JSON text in base64).\n"},
    {kInvoke | kRun | kServe,
     "invoke, run and serve:\n"
     "  --max-event-bytes N    the most bytes an event may have (a longer one is\n"
     "                         refused) and a reply may have without a warning\n"
     "                         (default: 6291456, 6 MiB)\n"},
    {kEvery | kServe,
     "every command:\n"
     "  --timeout-ms T         how long to wait for each reply, from sending the call\n"
     "                         (default: 10000)\n"},
    {kEvery,
     "  --repeat N             make N calls and print the first reply; a summary of\n"
     "                         failures and latencies goes to stderr (default: 1)\n"
     "  --concurrency C        spread the calls over C connections, at most 1000\n"
     "                         (default: 1)\n"
     "  --wire                 print every message of both directions as annotated\n"
     "                         hex on stderr\n"},
    {kEvery | kServe,
     "  -h, --help             print this help (after a command: that command's)\n"
     "  --version              print fninvoke's version\n"},
};

constexpr char kExitStatus[] =
    "The reply payload goes to stdout. An error record (message, type, stack trace)\n"
    "goes to stderr and the exit status is 1, as when the function cannot be\n"
    "reached; a command line that is refused exits with 2.\n";

}  // namespace

// An empty or unknown command selects the bits of all four, which gives the full help; a known one
// keeps its own usage line and the sections that carry its bit.
std::string Usage(const std::string& command) {
  const unsigned only = command == "ping"     ? kPing
                        : command == "invoke" ? kInvoke
                        : command == "run"    ? kRun
                        : command == "serve"  ? kServe
                                              : kEvery | kServe;
  std::string text;
  for (const UsageLine& line : kUsageLines) {
    if ((line.command & only) == 0) continue;
    // The padding is as wide as "usage: ", so the command lines stand below each other.
    text += text.empty() ? "usage: " : "       ";
    text += line.text;
    text += '\n';
  }
  text += '\n';
  text += kAbout;
  text += '\n';
  for (const UsageSection& section : kSections) {
    if ((section.commands & only) != 0) text += section.text;
  }
  text += '\n';
  text += kExitStatus;
  return text;
}

namespace {

// One row of the option table; `commands` is a set of Commands bits that is tested against the
// command given.
struct Option {
  std::string_view name;
  bool takes_value;
  unsigned commands;
  bool invoke_argument = false;  // part of the InvokeRequest: not for run --ping
};

// The table decides what is accepted, while kSections holds the help text, so a change to one
// needs the same change in the other. --help and -h have no row because the first pass of
// ParseCommandLine deals with them. --watch counts as taking no value since its file comes
// attached, as in --watch=FILE, and the next argument is left alone.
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
    {"--start-timeout-ms", true, kRun | kServe},
    {"--shutdown-budget-ms", true, kRun | kServe},
    {"--env-file", true, kRun | kServe},
    {"--watch", false, kServe},
    {"--error-status", true, kServe},
    {"--max-event-bytes", true, kInvoke | kRun | kServe},
    {"--version", false, kEvery | kServe},
    {"--timeout-ms", true, kEvery | kServe},
    {"--repeat", true, kEvery},
    {"--concurrency", true, kEvery},
    {"--wire", false, kEvery},
};

// Matches the whole name, with no abbreviations. The result points into the constant table, so it
// stays valid for as long as the program runs.
const Option* FindOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool IsCommand(std::string_view arg) {
  return arg == "ping" || arg == "invoke" || arg == "run" || arg == "serve";
}

// Anything that is not one of the first three counts as serve, so the command must have been
// checked with IsCommand before.
unsigned CommandBit(const std::string& command) {
  return command == "ping" ? kPing : command == "invoke" ? kInvoke : command == "run" ? kRun : kServe;
}

// The most connections one run opens, each with a thread of its own.
constexpr long kMostConnections = 1000;

// Reads a decimal number and accepts it only if the whole text was used and it lies from low to
// high, both included. The first test is needed because strtol skips leading spaces, takes a plus
// sign, and turns an empty text into 0 without complaint. errno is cleared first, since strtol
// sets it on overflow but does not reset it. "12x" fails at the x, and "-5" is read but falls
// below the low bound of every caller. `value` is overwritten even when the result is false.
bool WholeNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Adds the variables of an environment file to `into`: lines NAME=value,
// the value as it stands up to the line's end; blank lines and lines whose
// first character is # are skipped. Returns what is wrong with it, or empty.
std::string ReadEnvironmentFile(const std::string& path, std::vector<std::string>& into) {
  std::string text;
  if (std::string error = peer::ReadWholeFile(path, text); !error.empty()) return error;
  std::size_t line_number = 0;
  // A last line without a newline ends at the text's size, which puts begin one past it and ends
  // the loop. A newline at the very end adds no empty line.
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // Counted before the skipping below, so the number in an error message matches what an editor
    // shows.
    ++line_number;
    // Files with CRLF line ends would otherwise leave a carriage return at the end of each value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first = ends the name, so A=b=c sets A to b=c, and A= gives an empty value. Without any
    // = the name is the whole line, and the test of `equals` refuses it.
    const std::size_t equals = line.find('=');
    const std::string name = line.substr(0, equals);
    const bool good_name =
        equals != std::string::npos && !name.empty() &&
        (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
        std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    if (!good_name) {
      return path + ":" + std::to_string(line_number) + ": not NAME=value (a name of letters, digits and _)";
    }
    // The complete NAME=value line is stored. Lines accepted before a bad one are already in
    // `into` when the error is returned.
    into.push_back(std::move(line));
  }
  return "";
}

// Stores the value of one option; returns what is wrong with it, or empty.
std::string TakeValue(const std::string& name, const std::string& value, Settings& settings,
                      std::string& payload_file) {
  long number = 0;
  if (name == "--port") {
    settings.port = peer::ReadPort(value);
    if (!settings.port) return "--port must be a port number from 1 to 65535 or a service name, not " + value;
  } else if (name == "--env-file") {
    // Read at once and appended, so several --env-file options add up in the order given.
    return ReadEnvironmentFile(value, settings.environment);
  } else if (name == "--error-status") {
    if (!WholeNumber(value, 200, 599, number)) {
      return "--error-status must be an HTTP status from 200 to 599, not " + value;
    }
    settings.error_status = static_cast<int>(number);
  } else if (name == "--max-event-bytes") {
    if (!WholeNumber(value, 1, 1L << 30, number)) {
      return "--max-event-bytes must be a whole number from 1 to 1073741824, not " + value;
    }
    settings.max_event_bytes = static_cast<std::size_t>(number);
  } else if (name == "--shutdown-budget-ms") {
    if (!WholeNumber(value, 0, 1L << 30, number)) {
      return "--shutdown-budget-ms must be a whole number of milliseconds, 0 or more, not " + value;
    }
    settings.shutdown_budget = std::chrono::milliseconds(number);
  } else if (name == "--http-port") {
    if (!WholeNumber(value, 0, 65535, number))
      return "--http-port must be a port number from 0 to 65535, not " + value;
    settings.http_port = static_cast<std::uint16_t>(number);
  } else if (name == "--wait") {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // strtod also understands "inf" and "nan", which isfinite refuses, and it stops at the first
    // character it cannot use, which the test of *end finds. An empty text would pass that test,
    // hence the separate check.
    if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) {
      return "--wait must be a number of seconds from 0 to 86400, not " + value;
    }
    // Rounded to the nearest millisecond: 0.25 becomes 250, and 0.0004 becomes 0.
    settings.wait = std::chrono::milliseconds(std::lround(seconds * 1000));
  } else if (name == "--payload") {
    settings.request.Payload.assign(value.begin(), value.end());
  } else if (name == "--payload-file") {
    // Only the name is kept here. ParseCommandLine reads the file after its checks of the options,
    // so a line that is refused for those does not consume standard input first.
    payload_file = value;
  } else if (name == "--client-context") {
    settings.request.ClientContext.assign(value.begin(), value.end());
  } else if (name == "--request-id") {
    settings.request.RequestId = value;
    // Tells an id that was given from one that was not, which the text alone cannot do when the
    // given id is empty.
    settings.request_id_given = true;
  } else if (name == "--trace-id") {
    settings.request.XAmznTraceId = value;
  } else if (name == "--arn") {
    settings.request.InvokedFunctionArn = value;
  } else if (name == "--deadline-ms") {
    // Written straight into the settings, with no step through `number`. The upper bound 1L << 40
    // needs a long of more than 32 bits.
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
    // The upper bound of 100000000 fits a 32-bit int, so the cast loses nothing.
    settings.repeat = static_cast<int>(number);
  } else {  // --concurrency: a thread and a connection each
    // This branch takes whatever name no branch above has claimed. A new option with a value
    // therefore needs its own branch before it, or its value would be stored as the concurrency.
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
  // Remembers the options in the order given, because whether they apply can be judged only once
  // the command is known: in "--port 9001 ping" the option comes first.
  std::vector<const Option*> given;
  std::string payload_file;
  bool have_payload = false;
  // Help wins over whatever else the line holds, so that a person who got
  // the line wrong can add --help to it; so does --version.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") settings.help = true;
    if (arg == "--version") settings.version = true;
    // Lets the help be that of the command named in the line, the first one if there are several.
    if (settings.command.empty() && IsCommand(arg)) settings.command = arg;
  }
  if (settings.help || settings.version) return "";
  // The first pass may have stored a command, and the loop below would then refuse that same word
  // as a second one. That pass also does not tell options from their values, so it could have
  // picked the "run" of "--payload run".
  settings.command.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      // Everything behind the first -- belongs to COMMAND, including words that look like options
      // of fninvoke, so parsing ends here.
      settings.program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (IsCommand(arg)) {
      if (!settings.command.empty())
        return "more than one command given: " + settings.command + " and " + arg;
      settings.command = arg;
      continue;
    }
    // What gets here is neither a command nor an option. The wording depends on whether a command
    // has been seen: without one the word was most likely meant as the command.
    if (arg.empty() || arg[0] != '-') {
      if (settings.command.empty()) return "unknown command " + arg + " (ping, invoke, run or serve)";
      return "unexpected argument " + arg;
    }
    if (arg.starts_with("--watch=")) {
      // The prefix --watch= is 8 characters long, and the rest is the file. The lookup below then
      // uses the bare name --watch, as the table has no entry with a file. A plain --watch leaves
      // watch_file as it was.
      settings.watch_file = arg.substr(8);
      if (settings.watch_file.empty()) return "--watch= needs a file";
    }
    const Option* option = FindOption(arg.starts_with("--watch=") ? "--watch" : arg);
    if (option == nullptr) return "unknown option " + arg;
    given.push_back(option);
    if (arg == "--payload" || arg == "--payload-file") {
      // The two options share one flag, so giving both is refused just like giving one of them
      // twice. For most other options a later value replaces the earlier one.
      if (have_payload) return "give --payload or --payload-file, once";
      have_payload = true;
    }
    // The flags are told apart by name, and the last case stands for --ping. A new flag needs a
    // case of its own here, or it would switch ping on.
    if (!option->takes_value) {
      (arg == "--wire"              ? settings.wire
       : arg == "--raw"             ? settings.raw
       : arg == "--quiet"           ? settings.quiet
       : arg.starts_with("--watch") ? settings.watch
                                    : settings.ping) = true;
      continue;
    }
    if (i + 1 >= argc) return arg + " needs a value";
    // Stepping i over the value keeps it from being read as an argument itself, so "--payload
    // ping" does not name a command and a value may begin with a dash.
    if (std::string error = TakeValue(arg, argv[++i], settings, payload_file); !error.empty()) return error;
  }

  if (settings.command.empty()) {
    return "no command given (ping, invoke, run or serve); fninvoke --help tells more";
  }
  const unsigned command = CommandBit(settings.command);
  // Reports the first option, in the order given, that does not fit the command. The value has
  // been checked by then, so a bad value is reported ahead of an option that does not apply.
  for (const Option* option : given) {
    const std::string name(option->name);
    if ((option->commands & command) == 0) {
      if (name == "--port") {
        return "--port does not apply to " + settings.command + ", which starts the function on a free port";
      }
      return name + " does not apply to " + settings.command;
    }
    // The table allows these options for run as a whole, since it has no bit for run --ping; this
    // narrows it. So "run --ping --arn X" is refused, while "run --ping --repeat 5" is accepted.
    if (settings.command == "run" && settings.ping && option->invoke_argument) {
      return name + " does not apply to run --ping";
    }
  }
  const bool starts_function = settings.command == "run" || settings.command == "serve";
  if (starts_function && settings.program.empty()) return settings.command + " needs -- COMMAND [ARGS...]";
  if (!starts_function && !settings.program.empty()) return "only run and serve take -- COMMAND";
  // From here on the ping command and run --ping look the same in this setting.
  if (settings.command == "ping") settings.ping = true;

  if (!payload_file.empty()) {
    std::string payload;
    if (std::string error = peer::ReadWholeFile(payload_file, payload); !error.empty()) return error;
    settings.request.Payload.assign(payload.begin(), payload.end());
  }
  // The default event is empty, which is not JSON, so the check is made only when a payload option
  // was given. With --raw the bytes go unchecked.
  if (have_payload && !settings.raw) {
    const auto& payload = settings.request.Payload;
    // A view of the payload's own bytes, without a copy; the payload must not change while it is
    // in use.
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (const fnrt::base::Error error = fnrt::json::CheckJsonSyntax(text); !error.ok()) {
      return (payload_file.empty() ? "--payload" : payload_file) + " is not well-formed JSON (" +
             error.message() + "); --raw sends it as it stands";
    }
  }
  // Compared after the whole line has been read, so --max-event-bytes may stand before or after
  // the payload. --raw does not lift the limit, and an event of exactly the limit passes.
  if (settings.request.Payload.size() > settings.max_event_bytes) {
    return "the event is " + std::to_string(settings.request.Payload.size()) + " bytes, more than the " +
           std::to_string(settings.max_event_bytes) + " of --max-event-bytes";
  }
  // A connection beyond the number of calls would have nothing to do: --concurrency 8 with
  // --repeat 3 becomes 3. Options given on the line are at least 1 each, so the minimum of two
  // such values is too.
  settings.concurrency = std::min(settings.concurrency, settings.repeat);
  return "";
}

}  // namespace fninvoke
