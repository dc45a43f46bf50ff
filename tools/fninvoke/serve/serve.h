#pragma once

#include "fninvoke/command_line.h"

namespace fninvoke {

// fninvoke serve: starts settings.program as run does and serves HTTP on
// 127.0.0.1:settings.http_port until SIGINT, SIGTERM or SIGHUP, then stops the
// function. Prints the URL as the first line of stderr. Returns the exit
// status: 0 after a signal, 1 when the function or the HTTP port could not
// be had.
int Serve(const Settings& settings);

}  // namespace fninvoke
