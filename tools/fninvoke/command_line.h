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

struct Settings {
  std::string command;  // ping, invoke, run or serve
  bool help = false;    // -h or --help: print the usage and nothing else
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
  std::chrono::milliseconds start_timeout{10000};  // run: until the function accepts
  std::vector<std::string> program;                // run, serve: what to start
  std::uint16_t http_port = 0;                     // serve: 0 lets the system choose
  bool quiet = false;                              // serve: no line per invocation
};

// Reads argv into `settings`. Returns the reason the command line is refused,
// empty when it is accepted. With -h or --help anywhere before "--" it reads
// nothing else, sets settings.help and accepts. Reads the --payload-file.
std::string ParseCommandLine(int argc, char** argv, Settings& settings);

// What --help prints: the forms, every option with what it does and its
// default, and what the exit statuses mean.
extern const char kUsage[];

}  // namespace fninvoke
