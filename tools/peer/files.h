#pragma once

// Whole files for the tools' command lines: an event to send, an
// environment to start a function with.

#include <string>

namespace peer {

// Reads the whole file at `path` into `into`; "-" reads standard input to
// its end. Returns why it cannot be had ("cannot read F: reason"), or empty.
std::string ReadWholeFile(const std::string& path, std::string& into);

}  // namespace peer
