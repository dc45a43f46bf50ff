#pragma once

// fninvoke's command line: what it asks for, read into Settings, and the
// usage text that --help prints.
//
// Options may stand before or after the command. Each option belongs to the
// commands it has an effect on; given to another command it is refused, not
// ignored. Every refusal is one line of text naming the option or argument
// and what is wrong with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fnrt/invocation/messages.h"

namespace fninvoke {

// The most bytes an event may have, and a reply without a warning, unless
// --max-event-bytes says otherwise: the HTTP front's bound on a body.
inline constexpr std::size_t kDefaultMaxEventBytes = 6u << 20;

struct Settings {
  std::string command;   // ping, invoke, run or serve
  bool help = false;     // -h or --help: print the usage (of `command`, when given) and nothing else
  bool version = false;  // --version: print the version and nothing else
  std::optional<std::uint16_t> port;
  std::optional<std::chrono::milliseconds> wait;  // ping: retry until answered for this long
  bool wire = false;
  bool ping = false;  // Ping instead of Invoke (the ping command, or run --ping)
  bool raw = false;   // send the payload even when it is not JSON
  int repeat = 1;
  int concurrency = 1;
  std::chrono::milliseconds timeout{10000};
  fnrt::messages::InvokeRequest request;
  bool request_id_given = false;  // else each call gets a fresh random request id
  long deadline_ms = 3000;
  std::chrono::milliseconds start_timeout{10000};  // run, serve: until the function accepts
  std::chrono::milliseconds shutdown_budget{500};  // run, serve: SIGTERM to SIGKILL, less a second
  std::vector<std::string> program;                // run, serve: what to start
  std::vector<std::string> environment;            // run, serve: NAME=value added for the function
  std::size_t max_event_bytes = kDefaultMaxEventBytes;
  std::uint16_t http_port = 0;  // serve: 0 lets the system choose
  bool quiet = false;           // serve: no line per invocation
  int error_status = 200;       // serve: the HTTP status of an error record
  bool watch = false;           // serve: start the new build when it is replaced
  std::string watch_file;       // serve: the file watched; empty for COMMAND's own
};

// Reads argv into `settings`. Returns the reason the command line is refused,
// empty when it is accepted. With -h or --help anywhere before "--" it reads
// nothing else, sets settings.help and accepts. Reads the --payload-file.
std::string ParseCommandLine(int argc, char** argv, Settings& settings);

// What --help prints: the forms, every option with what it does and its
// default, and what the exit statuses mean; for one command (ping, invoke,
// run or serve) only its form and its options, for any other text all.
std::string Usage(const std::string& command);

}  // namespace fninvoke
