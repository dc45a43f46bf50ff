#pragma once

#include <map>
#include <optional>
#include <string>

namespace invocation {

// The calling client's context, read from the JSON text of an invocation's
// ClientContext. Members are in the order their JSON keys are matched.
struct ClientApplication {
  std::string installation_id;   // "installation_id"
  std::string app_title;         // "app_title"
  std::string app_version_code;  // "app_version_code"
  std::string app_package_name;  // "app_package_name"
};

struct ClientContextInfo {
  ClientApplication client;                                // "Client"
  std::optional<std::map<std::string, std::string>> env;     // "env"; absent until an object is read
  std::optional<std::map<std::string, std::string>> custom;  // "custom"; absent until an object is read
};

}  // namespace invocation
