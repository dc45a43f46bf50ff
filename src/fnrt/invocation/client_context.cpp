/*
 * Runs reading and checking through one decoder with the same member-context wording, so both
 * report the same errors for a text.
 */
#include "fnrt/invocation/client_context.h"

#include "fnrt/json/decode.h"

namespace fnrt::invocation {

Error ReadClientContext(std::string_view json, ClientContextInfo& out) {
  return json::DecodeJson(json, out, {.member_context = true});
}

Error CheckClientContext(std::string_view json) {
  ClientContextInfo ignored;
  return json::DecodeJson(json, ignored, {.member_context = true, .check_only = true});
}

}  // namespace fnrt::invocation
