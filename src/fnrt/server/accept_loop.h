#pragma once

#include <chrono>
#include <functional>

#include "fnrt/base/error.h"
#include "fnrt/server/listener.h"

namespace fnrt::server {

// Serves one accepted connection. It receives the connected socket
// (non-blocking, closed on exec, TCP_NODELAY on) and owns it from then on; it
// must return quickly, handing the connection to a task of its own.
using ConnectionServer = std::function<void(int fd)>;

// Told of a shortage that stops accepting, with the failure's text, for
// example "accept tcp 127.0.0.1:9001: accept4: too many open files"; once at
// the start of each episode.
using ShortageReport = std::function<void(const base::Error& failure)>;

// The pauses of accepting during a shortage: the first, doubled after each
// failed try up to the longest.
inline constexpr std::chrono::milliseconds kFirstShortagePause{5};
inline constexpr std::chrono::milliseconds kLongestShortagePause{1000};
// A shortage episode ends this long after its last shortage: one that flaps,
// as a closing flood gives descriptors back one by one and each is taken by
// the next connection queued, is one episode.
inline constexpr std::chrono::milliseconds kShortageEpisodeEnd{1000};

// Accepts connections on the listener for as long as accepting works and hands
// each to `serve`. Waits when no connection is ready; a connection that its peer
// aborted before it was accepted, and an interrupted call, are retried without
// a word.
//
// A shortage (too many open files in the process or the system, no buffer
// space, no memory) is waited out: the loop tells `report_shortage` (when
// given) at the start of the episode, pauses accepting for a growing while
// (kFirstShortagePause doubling to kLongestShortagePause) and tries again; the
// connections already handed over are served meanwhile by their own tasks.
// The episode ends kShortageEpisodeEnd after its last shortage (a shortage
// lasts through the pause that follows it), however many connections are
// accepted meanwhile.
//
// Returns only when accepting has failed otherwise, with the failure's text,
// for example "accept tcp 127.0.0.1:9001: accept4: invalid argument".
base::Error AcceptConnections(const Listener& listener, const ConnectionServer& serve,
                              const ShortageReport& report_shortage = {});

}  // namespace fnrt::server
