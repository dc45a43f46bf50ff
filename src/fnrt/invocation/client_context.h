#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"

namespace fnrt::invocation {

using base::Error;

// The calling client's context, read from the JSON text of an invocation's
// ClientContext. Members are in the order their JSON keys are matched.
struct ClientApplication {
  std::string installation_id;   // "installation_id"
  std::string app_title;         // "app_title"
  std::string app_version_code;  // "app_version_code"
  std::string app_package_name;  // "app_package_name"
};

FN_RECORD_DESCRIPTION(ClientApplication, "ClientApplication", "",
                      Field{"installation_id", &T::installation_id}, Field{"app_title", &T::app_title},
                      Field{"app_version_code", &T::app_version_code},
                      Field{"app_package_name", &T::app_package_name})

struct ClientContextInfo {
  ClientApplication client;                                  // "Client"
  std::optional<std::map<std::string, std::string>> env;     // "env"; absent until an object is read
  std::optional<std::map<std::string, std::string>> custom;  // "custom"; absent until an object is read
};
FN_RECORD_DESCRIPTION(ClientContextInfo, "ClientContextInfo", "", Field{"Client", &T::client},
                      Field{"env", &T::env}, Field{"custom", &T::custom})

// Reads the JSON text of a client context into `out`, which should start
// empty: json::DecodeJson on the records above, with the client context's
// own wording (json::DecodeOptions::member_context). The text is read in two
// passes.
//
// First the whole text must be one well-formed JSON value (CheckJsonSyntax);
// otherwise the result is its "SyntaxError" and nothing is decoded.
//
// Then the value is decoded. The top level must be an object or null (null
// decodes to nothing). Object keys are matched against the record's keys
// ("Client", "env", "custom"; inside "Client": "installation_id",
// "app_title", "app_version_code", "app_package_name") by json::MatchKey: an
// exact match wins, else the first key equal under Unicode simple case
// folding; a key that matches nothing has its value skipped unchecked. A
// member given twice is decoded twice: later values overwrite, and maps merge.
// An object read into "env" or "custom" creates the map; null there makes it
// absent again; null as a map entry's value stores the empty text; null
// anywhere else is ignored. Strings are unescaped as json::Reader does, so
// decoded texts are always valid UTF-8.
//
// A value of the wrong kind is an "UnmarshalTypeError" (json::TypeMismatch)
// whose message is "json: cannot unmarshal " + kind ("object", "array",
// "string", "number", "bool") + the target: " into field <Record>.<key> of
// type <type>" while a member context is set, else " into value of type
// <type>". The context is the last matched record key, cleared by every comma
// between the members of an object. A number of the wrong kind stops decoding
// at once and is the result; any other mismatch is recorded, decoding carries
// on, and the first one recorded is the result.
//
// On failure `out` may be partly filled and should be discarded.
//
// Nesting depth is bounded only by the text: neither pass recurses per level
// of the input, beyond the fixed shape of the record.
Error ReadClientContext(std::string_view json, ClientContextInfo& out);

// The result ReadClientContext would give for `json`, found by the same walk
// with nothing stored (json::DecodeOptions::check_only): for a handler that never sees the context, so that a
// large client context costs no memory beyond its text.
Error CheckClientContext(std::string_view json);

}  // namespace fnrt::invocation
