// fnbench-limit: the least a conforming function must do, as a yardstick.
//
// It listens on 127.0.0.1:$_LAMBDA_SERVER_PORT, serves each connection in a
// thread of its own, frames the incoming messages (reads counts, skips
// argument bodies, reads ServiceMethod and Seq out of each header value) and
// answers every Function.Invoke and Function.Ping with the exact bytes a
// conforming function sends, prepared once, in one write per reply. Anything
// else ends the connection. Nothing more can be left out, so its speed is
// the protocol's limit on this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "peer/calls.h"
#include "peer/definitions.h"
#include "peer/process.h"
#include "peer/wire.h"

namespace {

using peer::Bytes;

// Reads a connection through a buffer of the size a function uses.
class ConnectionReader {
 public:
  explicit ConnectionReader(int fd) : fd_(fd) {}

  // Reads one message count; false at the end of the stream or on error.
  bool ReadCount(std::uint64_t& count) {
    std::uint8_t first;
    if (!ReadByte(first)) return false;
    if (first <= 0x7F) {
      count = first;
      return true;
    }
    const int n = -static_cast<int>(static_cast<std::int8_t>(first));
    if (n > 8) return false;
    std::uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
      std::uint8_t b;
      if (!ReadByte(b)) return false;
      value = (value << 8) | b;
    }
    count = value;
    return count <= peer::kMaxMessageBody;
  }

  // Reads `n` bytes onto the end of `out`, or just past them when `out` is
  // null.
  bool Read(std::size_t n, Bytes* out) {
    while (n > 0) {
      if (begin_ == end_ && !Fill()) return false;
      const std::size_t take = std::min(n, end_ - begin_);
      if (out != nullptr) out->insert(out->end(), buffer_ + begin_, buffer_ + begin_ + take);
      begin_ += take;
      n -= take;
    }
    return true;
  }

 private:
  bool ReadByte(std::uint8_t& b) {
    if (begin_ == end_ && !Fill()) return false;
    b = buffer_[begin_++];
    return true;
  }

  bool Fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_;
  std::uint8_t buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The reply bytes for one of the two TypeId layouts.
struct ReplyBytes {
  explicit ReplyBytes(const peer::ReplyTypeIds& ids)
      : ids(ids),
        response_definition(peer::ResponseDefinition(ids)),
        invoke_definitions(peer::InvokeResponseDefinitions(ids)),
        ping_definition(peer::PingResponseDefinition(ids)),
        hello_value(peer::HelloReplyValue(ids)),
        ping_value(peer::PingReplyValue(ids)) {}
  peer::ReplyTypeIds ids;
  Bytes response_definition, invoke_definitions, ping_definition, hello_value, ping_value;
};

enum class Layout { kUnset, kInvokeFirst, kPingFirst };

// Reply TypeIds are handed out process-wide by the first reply of each kind,
// as a function's type registry does.
class ReplyLayouts {
 public:
  ReplyLayouts()
      : invoke_first_(peer::ReplyTypeIds::InvokeFirst()), ping_first_(peer::ReplyTypeIds::PingFirst()) {}

  const ReplyBytes& For(bool ping) {
    Layout layout = layout_.load(std::memory_order_acquire);
    if (layout == Layout::kUnset) {
      const Layout wanted = ping ? Layout::kPingFirst : Layout::kInvokeFirst;
      layout_.compare_exchange_strong(layout, wanted, std::memory_order_acq_rel);
      if (layout == Layout::kUnset) layout = wanted;
    }
    return layout == Layout::kPingFirst ? ping_first_ : invoke_first_;
  }

 private:
  ReplyBytes invoke_first_;
  ReplyBytes ping_first_;
  std::atomic<Layout> layout_{Layout::kUnset};
};

struct Header {
  std::string_view method;
  std::uint64_t seq = 0;
};

// Reads ServiceMethod and Seq out of a header value by the field numbers of
// the peer's definition; other fields of plain kinds are stepped over.
bool ReadHeader(peer::WireReader& in, const peer::Definition& definition, Header& header) {
  int field = -1;
  while (!in.at_end()) {
    std::uint64_t delta = 0;
    if (!in.ReadUint(delta)) return false;
    if (delta == 0) return true;
    if (delta > definition.fields.size() - static_cast<std::size_t>(field + 1)) return false;
    field += static_cast<int>(delta);
    const peer::FieldDefinition& wire = definition.fields[static_cast<std::size_t>(field)];
    std::uint64_t number = 0;
    std::string_view text;
    switch (wire.id) {
      case peer::kStringId:
      case peer::kBytesId:
        if (!in.ReadCounted(text)) return false;
        if (wire.name == "ServiceMethod" && wire.id == peer::kStringId) header.method = text;
        break;
      case peer::kBoolId:
      case peer::kIntId:
      case peer::kUintId:
      case peer::kFloatId:
        if (!in.ReadUint(number)) return false;
        if (wire.name == "Seq" && wire.id == peer::kUintId) header.seq = number;
        break;
      default:
        return false;
    }
  }
  return true;
}

void Serve(int fd, ReplyLayouts& layouts) {
  ConnectionReader reader(fd);
  std::map<peer::TypeId, peer::Definition> definitions;
  bool response_defined = false, invoke_defined = false, ping_defined = false;
  bool expecting_header = true;
  Header header;
  Bytes message, reply;
  message.reserve(4096);
  reply.reserve(4096);
  for (;;) {
    std::uint64_t count = 0;
    if (!reader.ReadCount(count) || count == 0) break;
    // An argument value is skipped unread; headers and definitions are kept.
    // The TypeId comes first, so read a few bytes to see which it is.
    const std::size_t head = std::min<std::uint64_t>(count, 9);
    message.clear();
    if (!reader.Read(head, &message)) break;
    peer::WireReader probe(message);
    std::int64_t type_id = 0;
    if (!probe.ReadInt(type_id)) break;
    if (type_id >= 0 && !expecting_header) {
      if (!reader.Read(count - head, nullptr)) break;
      const bool ping = header.method == peer::kPingMethod;
      const ReplyBytes& bytes = layouts.For(ping);
      reply.clear();
      if (!response_defined) {
        reply.insert(reply.end(), bytes.response_definition.begin(), bytes.response_definition.end());
        response_defined = true;
      }
      peer::AppendResponseHeader(reply, bytes.ids, header.method, header.seq);
      bool& defined = ping ? ping_defined : invoke_defined;
      if (!defined) {
        const Bytes& defs = ping ? bytes.ping_definition : bytes.invoke_definitions;
        reply.insert(reply.end(), defs.begin(), defs.end());
        defined = true;
      }
      const Bytes& value = ping ? bytes.ping_value : bytes.hello_value;
      reply.insert(reply.end(), value.begin(), value.end());
      std::size_t sent = 0;
      while (sent < reply.size()) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      expecting_header = true;
      continue;
    }
    if (!reader.Read(count - head, &message)) break;
    peer::WireReader in(message);
    (void)in.ReadInt(type_id);
    if (type_id < 0) {
      peer::Definition definition;
      std::string error;
      if (!peer::ReadDefinition(in, definition, nullptr, 0, error)) break;
      definitions.emplace(static_cast<peer::TypeId>(-type_id), std::move(definition));
      continue;
    }
    const auto found = definitions.find(static_cast<peer::TypeId>(type_id));
    if (found == definitions.end() || found->second.kind != peer::DefinitionKind::kStruct) break;
    header = Header{};
    if (!ReadHeader(in, found->second, header)) break;
    if (header.method != peer::kInvokeMethod && header.method != peer::kPingMethod) break;
    // The method name pointed into `message`, which the body reuses.
    header.method = header.method == peer::kPingMethod ? peer::kPingMethod : peer::kInvokeMethod;
    expecting_header = false;
  }
  ::close(fd);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "fnbench-limit: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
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
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Fail(std::string("accept: ") + std::strerror(errno));
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, fd, std::ref(layouts)).detach();
  }
}
