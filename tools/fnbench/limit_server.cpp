// fnbench-limit: the least a conforming function must do, as a yardstick.
//
// It listens on 127.0.0.1:$_LAMBDA_SERVER_PORT, frames the incoming messages
// (reads counts, skips argument bodies, reads ServiceMethod and Seq out of
// each header value) and answers every Function.Invoke and Function.Ping
// with the exact bytes a conforming function sends, prepared once. Anything
// else ends the connection. Nothing more can be left out, so its speed is
// the protocol's limit on this machine.
//
//   fnbench-limit                a thread per connection, one write per reply
//   fnbench-limit --batching     a thread per connection; after each read,
//                                the replies of every call then whole leave
//                                in one write: the floor of a batching server
//   fnbench-limit --loops N      batching on N epoll loops, a connection bound
//                                to one loop for its whole life
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "fnbench/limit/call_framer.h"
#include "fnbench/limit/event_loops.h"
#include "peer/process.h"

namespace {

using fnbench::limit::Bytes;
using fnbench::limit::CallFramer;
using fnbench::limit::ReplyLayouts;

bool SendAll(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves one connection in its own thread: each reply leaves as soon as its
// call is whole or, batching, the replies of one read leave together.
void Serve(int fd, ReplyLayouts& layouts, bool batching) {
  CallFramer framer(layouts);
  Bytes replies;
  replies.reserve(4096);
  bool failed = false;
  const auto send_each = [&] {
    failed = failed || !SendAll(fd, replies);
    replies.clear();
  };
  while (!failed) {
    const std::span<std::uint8_t> space = framer.ReadSpace();
    const ssize_t n = ::read(fd, space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const bool taken = batching ? framer.Took(static_cast<std::size_t>(n), replies, [] {})
                                : framer.Took(static_cast<std::size_t>(n), replies, send_each);
    if (!replies.empty()) send_each();
    if (!taken) break;
  }
  ::close(fd);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "fnbench-limit: %s\n", what.c_str());
  return 1;
}

int Refuse(const std::string& what) {
  std::fprintf(stderr, "fnbench-limit: %s\nusage: fnbench-limit [--batching | --loops N]\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool batching = false;
  int loops = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--batching") {
      batching = true;
    } else if (arg == "--loops" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), loops);
      if (ec != std::errc() || end != value.data() + value.size() || loops < 1 || loops > 1024) {
        return Refuse("--loops takes a number of loops from 1 to 1024, not \"" + std::string(value) + "\"");
      }
    } else {
      return Refuse("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const char* port_text = std::getenv("_LAMBDA_SERVER_PORT");
  const std::string_view text = port_text == nullptr ? "" : port_text;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return Fail("_LAMBDA_SERVER_PORT must be a port number, not \"" + std::string(text) + "\"");
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = peer::LoopbackAddress(static_cast<std::uint16_t>(port));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    return Fail("listen 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  static ReplyLayouts layouts;
  static fnbench::limit::EventLoops event_loops;
  if (loops > 0 && !event_loops.Start(loops, layouts)) {
    return Fail(std::string("epoll_create1: ") + std::strerror(errno));
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (loops > 0 ? SOCK_NONBLOCK : 0));
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Fail(std::string("accept: ") + std::strerror(errno));
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (loops > 0) {
      event_loops.Add(fd);
    } else {
      std::thread(Serve, fd, std::ref(layouts), batching).detach();
    }
  }
}
