/*
 * Builds the JSON text by appending to one string in a fixed member order: punctuation, numbers
 * and literals by hand, texts through AppendJsonString, which supplies their quotes.
 */
#include "fninvoke/serve/error_record_json.h"

#include "fnrt/json/writer.h"

namespace fninvoke {

std::string ErrorRecordJson(const fnrt::messages::InvokeResponse_Error& error) {
  std::string json = "{\"Message\":";
  (void)fnrt::json::AppendJsonString(error.Message, json);
  json += ",\"Type\":";
  (void)fnrt::json::AppendJsonString(error.Type, json);
  json += ",\"StackTrace\":";
  if (error.StackTrace.empty()) {
    json += "null";
  } else {
    json += '[';
    bool first = true;
    for (const auto& frame : error.StackTrace) {
      // Written before the null check, so that a null frame is separated too and keeps its place:
      // a null frame and then a real one give [null,{...}].
      if (!first) json += ',';
      first = false;
      if (frame == nullptr) {
        json += "null";
        continue;
      }
      json += "{\"Path\":";
      (void)fnrt::json::AppendJsonString(frame->Path, json);
      json += ",\"Line\":" + std::to_string(frame->Line) + ",\"Label\":";
      (void)fnrt::json::AppendJsonString(frame->Label, json);
      json += '}';
    }
    json += ']';
  }
  json += ",\"ShouldExit\":";
  json += error.ShouldExit ? "true" : "false";
  json += '}';
  return json;
}

}  // namespace fninvoke
