/*
 * Turns a "host:port" text into a listening TCP socket held by a move-only owner. The text is
 * parsed, its host is resolved to a single address, and that address then drives socket creation,
 * the options, bind and listen. The first step that fails ends the sequence with an error, and the
 * descriptor, owned from the moment it exists, is closed on the way out. On success the descriptor
 * passes to a second owner that carries the address the kernel reports.
 */
#include "fnrt/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "fnrt/base/system_error_text.h"
#include "fnrt/server/listen_address.h"
#include "fnrt/server/name_services.h"

namespace fnrt::server {

// Leaves the source holding -1, so its destructor closes nothing and the descriptor keeps exactly
// one owner.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_address_(std::move(other.local_address_)),
      port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the listener's own descriptor.
  if (this != &other) {
    // The descriptor held so far has no other owner, so it is closed before being overwritten.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_address_ = std::move(other.local_address_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

namespace {

struct AddrInfoDeleter {
  // unique_ptr skips its deleter for a null pointer, so a lookup that yields no list frees
  // nothing.
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// A socket address of either family, with its port already set.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "IP:PORT", with an IPv6 address in brackets.
std::string AddressText(const sockaddr_storage& storage) {
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    port = ntohs(v6.sin6_port);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
  inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
  port = ntohs(v4.sin_port);
  return std::string(ip) + ":" + std::to_string(port);
}

struct ResolvedAddress {
  SocketAddress address;
  base::Error error;
};

// Resolves the host through the system resolver (the hosts file, then DNS)
// and picks the first IPv4 address,
// or the first address when there is no IPv4 one.
ResolvedAddress Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &raw);
  AddrInfoList list(raw);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; other codes have their own text from
    // gai_strerror.
    const std::string reason =
        rc == EAI_SYSTEM ? base::SystemErrorText(errno) : base::LowerCaseDescription(gai_strerror(rc));
    return {{}, base::Error::Text("listen tcp: lookup " + host + ": " + reason)};
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (chosen == nullptr && entry->ai_family == AF_INET6) chosen = entry;
  }
  // The length check keeps the memcpy below within sockaddr_storage.
  if (chosen == nullptr || chosen->ai_addrlen > sizeof(sockaddr_storage)) {
    return {{}, base::Error::Text("listen tcp: lookup " + host + ": no suitable address found")};
  }
  ResolvedAddress resolved;
  std::memcpy(&resolved.address.storage, chosen->ai_addr, chosen->ai_addrlen);
  resolved.address.length = chosen->ai_addrlen;
  // The lookup was given no service name, so the port is filled in here, in network byte order and
  // in the field of the chosen family.
  if (chosen->ai_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(resolved.address.storage).sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in&>(resolved.address.storage).sin_port = htons(port);
  }
  return resolved;
}

class SocketCallFailure {
 public:
  // Formats the requested address once, up front, so that the failures of all socket calls name it
  // alike.
  explicit SocketCallFailure(const SocketAddress& address) : address_text_(AddressText(address.storage)) {}
  base::Error operator()(const char* call, int error_number) const {
    return base::Error::Text("listen tcp " + address_text_ + ": " + call + ": " +
                             base::SystemErrorText(error_number));
  }

 private:
  std::string address_text_;
};

bool SetFlag(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

OpenedListener OpenListener(std::string_view address_text, int backlog) {
  UseBuiltInNameServices();
  ParsedListenAddress parsed = ParseListenAddress(address_text);
  if (parsed.error) return {{}, parsed.error};
  ResolvedAddress resolved = Resolve(parsed.address.host, parsed.address.port);
  if (resolved.error) return {{}, resolved.error};
  const SocketAddress& address = resolved.address;
  const SocketCallFailure failure(address);

  // Setting both flags in the socket call leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  const int fd = socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {{}, failure("socket", errno)};
  Listener listener(fd, "", 0);  // closes the socket on every failure below

  if (!SetFlag(fd, SOL_SOCKET, SO_BROADCAST, 1)) return {{}, failure("setsockopt", errno)};
  // With IPV6_V6ONLY off, a socket bound to the IPv6 wildcard also takes IPv4 clients. The option
  // has to be set before bind.
  if (address.family() == AF_INET6 && !SetFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    return {{}, failure("setsockopt", errno)};
  }
  // Lets bind succeed while connections of an earlier process on the same port linger in
  // TIME_WAIT.
  if (!SetFlag(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return {{}, failure("setsockopt", errno)};
  if (bind(fd, address.get(), address.length) != 0) return {{}, failure("bind", errno)};
  if (listen(fd, backlog) != 0) return {{}, failure("listen", errno)};

  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  // With a requested port of 0 the kernel picks one at bind, and only getsockname tells which. If
  // that call fails, the requested address is reported instead.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    bound = address.storage;
  }
  const uint16_t port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  // release() leaves the local listener at -1, so its destructor does not close the descriptor
  // just handed on.
  return {Listener(listener.release(), AddressText(bound), port), {}};
}

}  // namespace fnrt::server
