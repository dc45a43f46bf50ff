// Feeds arbitrary bytes to the JSON cursor and to the client context reader
// built on it, and checks what holds for every input. The cursor walks any
// text to its end without standing still; over a text the syntax check
// accepts, a full walk and a skip both end exactly at the end of the text,
// and every string it reads is valid UTF-8. The client context reader
// returns, its errors are of the two reader types, and a context it accepts
// holds only valid UTF-8 and reads back unchanged after being written out
// again with the JSON string writer. The syntax check's quick pass vouches
// for exactly the texts its byte-by-byte checker accepts (within its depth).
// Typed decoding into a record of every kind, a list of itself among them,
// returns one of its error types; a value it decodes is written, and that
// text decodes to a value written the same.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fnrt/invocation/client_context.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/json/decode.h"
#include "fnrt/json/internal/fast_syntax.h"
#include "fnrt/json/reader.h"
#include "fnrt/json/syntax.h"
#include "fnrt/json/type_mismatch.h"
#include "fnrt/json/utf8.h"
#include "fnrt/json/write.h"
#include "fnrt/json/writer.h"

namespace fuzz_json {

struct Node {
  std::string Text;
  bool Flag = false;
  std::int32_t Small = 0;
  std::uint64_t Big = 0;
  double Real = 0;
  float Single = 0;
  std::vector<Node> Kids;
  std::map<std::string, std::optional<std::int64_t>> Counts;
  std::array<std::string, 2> Pair;
  std::optional<fnrt::json::RawJson> Raw;
};
FN_RECORD_DESCRIPTION(Node, "Node", "fuzz_json", Field{"Text", &T::Text}, Field{"Flag", &T::Flag},
                      Field{"Small", &T::Small}, Field{"Big", &T::Big}, Field{"Real", &T::Real},
                      Field{"Single", &T::Single}, Field{"Kids", &T::Kids}, Field{"Counts", &T::Counts},
                      Field{"Pair", &T::Pair}, Field{"Raw", &T::Raw})

}  // namespace fuzz_json

namespace {

using fnrt::invocation::ClientContextInfo;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const fnrt::json::Utf8Char c = fnrt::json::DecodeUtf8(text, pos);
    if (c.length == 0) return false;
    pos += c.length;
  }
  return true;
}

void AppendText(std::string_view text, fnrt::messages::Bytes& out) {
  Check(IsValidUtf8(text));
  Check(fnrt::json::AppendJsonString(text, out).ok());
}

void AppendRaw(std::string_view raw, fnrt::messages::Bytes& out) {
  out.insert(out.end(), raw.begin(), raw.end());
}

void AppendMap(std::string_view key, const std::map<std::string, std::string>& map,
               fnrt::messages::Bytes& out) {
  AppendRaw(",", out);
  AppendText(key, out);
  AppendRaw(":{", out);
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) AppendRaw(",", out);
    first = false;
    AppendText(k, out);
    AppendRaw(":", out);
    AppendText(v, out);
  }
  AppendRaw("}", out);
}

fnrt::messages::Bytes Written(const ClientContextInfo& info) {
  fnrt::messages::Bytes out;
  AppendRaw(R"({"Client":{"installation_id":)", out);
  AppendText(info.client.installation_id, out);
  AppendRaw(R"(,"app_title":)", out);
  AppendText(info.client.app_title, out);
  AppendRaw(R"(,"app_version_code":)", out);
  AppendText(info.client.app_version_code, out);
  AppendRaw(R"(,"app_package_name":)", out);
  AppendText(info.client.app_package_name, out);
  AppendRaw("}", out);
  if (info.env) AppendMap("env", *info.env, out);
  if (info.custom) AppendMap("custom", *info.custom, out);
  AppendRaw("}", out);
  return out;
}

// Walks every value of the text with the cursor, keeping the open levels on
// the heap; returns whether the walk ended with the text. Strings are valid
// UTF-8 when the text was `checked`.
bool WalksToTheEnd(std::string_view text, bool checked) {
  fnrt::json::Reader reader(text);
  std::vector<bool> open;  // one per open level, true for an object
  std::string scratch;
  for (;;) {
    const fnrt::json::ValueKind kind = reader.Peek();
    const std::size_t before = reader.position();
    bool entered = false;
    switch (kind) {
      case fnrt::json::ValueKind::kObject:
        entered = reader.EnterObject();
        if (entered) {
          open.push_back(true);
          Check(!checked || IsValidUtf8(reader.ReadKey()));
        }
        break;
      case fnrt::json::ValueKind::kArray:
        entered = reader.EnterArray();
        if (entered) open.push_back(false);
        break;
      case fnrt::json::ValueKind::kString:
        reader.ReadString(scratch);
        Check(!checked || IsValidUtf8(scratch));
        break;
      case fnrt::json::ValueKind::kNumber:
        Check(!reader.ReadNumber().empty());
        break;
      case fnrt::json::ValueKind::kBool:
        reader.ReadBool();
        break;
      case fnrt::json::ValueKind::kNull:
        reader.ReadNull();
        break;
      case fnrt::json::ValueKind::kEnd:
        return false;
    }
    Check(reader.position() > before);
    if (entered) continue;
    // A value is complete: close the levels it completes.
    for (;;) {
      if (open.empty()) return reader.Peek() == fnrt::json::ValueKind::kEnd;
      const bool object = open.back();
      if (object ? reader.NextMember() : reader.NextElement()) {
        if (object) Check(!checked || IsValidUtf8(reader.ReadKey()));
        break;
      }
      open.pop_back();
    }
  }
}

void CheckQuickSyntax(std::string_view text, bool checked) {
  const bool quick = fnrt::json::internal::IsWellFormedQuick(text);
  Check(checked == fnrt::json::internal::CheckJsonSyntaxByteByByte(text).ok());
  if (quick) Check(checked);
  // The quick pass tracks 4096 levels: a text with fewer brackets it must vouch for.
  if (checked && !quick)
    Check(std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{') > 4096);
}

void CheckTypedDecoding(std::string_view text) {
  fuzz_json::Node node;
  const fnrt::base::Error error = fnrt::json::DecodeJson(text, node);
  if (error) {
    Check(error.type_name() == fnrt::json::kSyntaxErrorType ||
          error.type_name() == fnrt::json::kUnmarshalTypeErrorType ||
          error.type_name() == fnrt::json::kNestingDepthErrorType);
    if (error.type_name() == fnrt::json::kSyntaxErrorType) {
      // The syntax checker's message, then the line, the column and the
      // offset of the byte it names.
      const std::string& message = error.message();
      const std::string plain = fnrt::json::CheckJsonSyntax(text).message() + " at line ";
      Check(message.compare(0, plain.size(), plain) == 0);
      const std::size_t byte = message.rfind("(byte ");
      Check(byte != std::string::npos && message.back() == ')');
      Check(std::stoull(message.substr(byte + 6)) <= text.size());
    }
    return;
  }
  std::string written;
  Check(fnrt::json::AppendJson(node, written).ok());
  fuzz_json::Node again;
  Check(fnrt::json::DecodeJson(written, again).ok());
  std::string rewritten;
  Check(fnrt::json::AppendJson(again, rewritten).ok());
  Check(written == rewritten);
}

void CheckCursor(std::string_view text) {
  const bool checked = fnrt::json::CheckJsonSyntax(text).ok();
  CheckQuickSyntax(text, checked);
  const bool walked = WalksToTheEnd(text, checked);
  if (!checked) return;
  Check(walked);
  fnrt::json::Reader skipping(text);
  skipping.SkipValue();
  Check(skipping.Peek() == fnrt::json::ValueKind::kEnd);
}

bool Same(const ClientContextInfo& a, const ClientContextInfo& b) {
  return a.client.installation_id == b.client.installation_id && a.client.app_title == b.client.app_title &&
         a.client.app_version_code == b.client.app_version_code &&
         a.client.app_package_name == b.client.app_package_name && a.env == b.env && a.custom == b.custom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  CheckCursor(json);
  CheckTypedDecoding(json);
  ClientContextInfo info;
  const fnrt::base::Error error = fnrt::invocation::ReadClientContext(json, info);
  if (error) {
    Check(!error.message().empty());
    Check(error.type_name() == fnrt::json::kSyntaxErrorType ||
          error.type_name() == fnrt::json::kUnmarshalTypeErrorType);
    return 0;
  }
  const fnrt::messages::Bytes again = Written(info);
  ClientContextInfo reread;
  Check(fnrt::invocation::ReadClientContext(
            std::string_view(reinterpret_cast<const char*>(again.data()), again.size()), reread)
            .ok());
  Check(Same(info, reread));
  return 0;
}
