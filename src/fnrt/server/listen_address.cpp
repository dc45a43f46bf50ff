/*
 * Splits listen address text into a host and a port number without resolving the host.
 * ParseListenAddress checks the shape, then passes the text after the last colon to ParsePort,
 * which reads a number or else looks up a service name. Refusals come back inside the result
 * structs, and the first one found decides the text.
 */
#include "fnrt/server/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <string>

#include "fnrt/server/name_services.h"

namespace fnrt::server {
namespace {

constexpr unsigned kMaxPort = 65535;
// getservbyname_r needs scratch room for the entry's name and aliases.
constexpr size_t kServiceLookupBufferSize = 4096;

base::Error AddressError(std::string_view named, std::string_view reason) {
  std::string text = "listen tcp: address ";
  text.append(named).append(": ").append(reason);
  return base::Error::Text(std::move(text));
}

// A lone sign passes, as no character is left to refuse. "80a" and "+-1" do not, so ParsePort
// treats them as service names.
bool IsDecimalNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looks the name up as a TCP service; false when the services database does not
// know it.
bool LookUpTcpService(const std::string& name, uint16_t& port) {
  UseBuiltInNameServices();
  servent entry{};
  servent* found = nullptr;
  std::array<char, kServiceLookupBufferSize> scratch{};
  // An unknown name can come back as a zero return with a null result, so both are tested.
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  // s_port is an int holding the port in network byte order, hence the narrowing before the swap.
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

}  // namespace

ParsedPort ParsePort(std::string_view text) {
  if (text.empty()) return {};
  if (IsDecimalNumber(text)) {
    const bool negative = text[0] == '-';
    std::string_view digits = text;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    unsigned value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit keeps value at or below 655359, so digits of any length cannot
      // overflow it.
      if (value > kMaxPort) return {0, AddressError(text, "invalid port")};
    }
    // "-0" is accepted as 0, while "-1" is refused.
    if (negative && value != 0) return {0, AddressError(text, "invalid port")};
    return {static_cast<uint16_t>(value), {}};
  }
  uint16_t port = 0;
  if (!LookUpTcpService(std::string(text), port)) {
    return {0, AddressError("tcp/" + std::string(text), "unknown port")};
  }
  return {port, {}};
}

ParsedListenAddress ParseListenAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {{}, AddressError(address, "missing port in address")};
  const std::string_view host = address.substr(0, colon);
  // "localhost:1:2" leaves the host "localhost:1" and is refused here. So is "[::1]:80", before
  // the bracket checks are reached.
  if (host.find(':') != std::string_view::npos)
    return {{}, AddressError(address, "too many colons in address")};
  if (address.find('[') != std::string_view::npos)
    return {{}, AddressError(address, "unexpected '[' in address")};
  if (address.find(']') != std::string_view::npos)
    return {{}, AddressError(address, "unexpected ']' in address")};
  ParsedPort port = ParsePort(address.substr(colon + 1));
  if (port.error) return {{}, port.error};
  // An empty host is not an error: ":80" gives "" and 80.
  return {{std::string(host), port.port}, {}};
}

}  // namespace fnrt::server
