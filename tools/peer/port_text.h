#pragma once

// A port as the tools' command lines take it: a number, or the name of a
// TCP service.

#include <cstdint>
#include <optional>
#include <string>

namespace peer {

// `text` as a port from 1 to 65535: decimal digits, or a TCP service name
// looked up in /etc/services alone, whatever nsswitch.conf says (the
// function reads the port it listens on the same way, so a name means the
// same port to both). Empty when it is neither.
std::optional<std::uint16_t> ReadPort(const std::string& text);

}  // namespace peer
