#include "peer/port_text.h"

#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace peer {

std::optional<std::uint16_t> ReadPort(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    if (text.size() > 5) return std::nullopt;
    const unsigned long number = std::stoul(text);
    if (number < 1 || number > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(number);
  }
  static std::once_flag files_only;
  std::call_once(files_only, [] { (void)__nss_configure_lookup("services", "files"); });
  servent entry{};
  servent* found = nullptr;
  std::vector<char> room(4096);
  if (::getservbyname_r(text.c_str(), "tcp", &entry, room.data(), room.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  const auto port = static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace peer
