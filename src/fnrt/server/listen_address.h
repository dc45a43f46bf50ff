#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fnrt/base/error.h"

namespace fnrt::server {

// A listen address taken apart: the host to resolve and the TCP port (0: let
// the system choose a free one).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

struct ParsedListenAddress {
  ListenAddress address;
  base::Error error;  // null on success
};

// Splits "host:port" at its last colon and reads the port. The port part is
// empty (port 0), a decimal number with an optional single leading sign (a sign
// alone reads 0; anything outside 0..65535 is refused), or else the name of a
// TCP service looked up in the system's services database. Refusals carry the
// complete failure text, for example "listen tcp: address 65536: invalid port",
// "listen tcp: address tcp/abc: unknown port" or
// "listen tcp: address localhost:1:2: too many colons in address".
ParsedListenAddress ParseListenAddress(std::string_view address);

struct ParsedPort {
  uint16_t port = 0;
  base::Error error;  // null on success
};

// Reads the port part alone, as described above.
ParsedPort ParsePort(std::string_view port);

}  // namespace fnrt::server
