#pragma once

#include <functional>

#include "fnrt/base/error.h"
#include "fnrt/server/listener.h"

namespace server {

// Serves one accepted connection. It receives the connected socket
// (non-blocking, closed on exec, TCP_NODELAY on) and owns it from then on; it
// must return quickly, handing the connection to a task of its own.
using ConnectionServer = std::function<void(int fd)>;

// Accepts connections on the listener for as long as accepting works and hands
// each to `serve`. Waits when no connection is ready; a connection that its peer
// aborted before it was accepted, and an interrupted call, are retried without
// a word. Returns only when accepting has failed, with the failure's text, for
// example "accept tcp 127.0.0.1:9001: accept4: too many open files".
base::Error AcceptConnections(const Listener& listener, const ConnectionServer& serve);

}  // namespace server
