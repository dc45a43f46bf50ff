#include "fnrt/invocation/client_context.h"

#include <array>
#include <cstddef>

#include "fnrt/json/key_match.h"
#include "fnrt/json/reader.h"
#include "fnrt/json/syntax.h"
#include "fnrt/json/type_mismatch.h"
#include "fnrt/json/type_name.h"

namespace fnrt::invocation {

namespace {

using TextMap = std::map<std::string, std::string>;
using json::ValueKind;

// Names used in type-mismatch messages.
constexpr std::string_view kContextRecordName = "ClientContextInfo";
constexpr std::string_view kApplicationRecordName = "ClientApplication";
constexpr std::string_view kMapTypeName = json::kTypeName<TextMap>;  // "map of string to string"
constexpr std::string_view kTextTypeName = json::kTypeName<std::string>;

// JSON keys of the records' members, in declaration order.
constexpr std::array<std::string_view, 3> kContextKeys = {"Client", "env", "custom"};
constexpr std::array<std::string_view, 4> kApplicationKeys = {"installation_id", "app_title",
                                                              "app_version_code", "app_package_name"};

// Decodes a text already accepted by CheckJsonSyntax into a ClientContextInfo.
class ClientContextDecoder {
 public:
  explicit ClientContextDecoder(std::string_view json) : reader_(json) {}

  // Decodes into `out`, or, with a null `out`, only checks: the walk and its
  // result are the same, nothing is stored.
  Error Decode(ClientContextInfo* out) {
    if (Error stop = DecodeContext(out)) return stop;
    return first_mismatch_;
  }

 private:
  // Each Decode* function reads one value into its target. A non-null
  // result stops decoding at once; recorded mismatches go to first_mismatch_.

  Error DecodeContext(ClientContextInfo* out) {
    switch (reader_.Peek()) {
      case ValueKind::kObject:
        return DecodeRecordObject(kContextRecordName, kContextKeys, [&](std::size_t member) -> Error {
          switch (member) {
            case 0:
              return DecodeApplication(out ? &out->client : nullptr);
            case 1:
              return DecodeMap(out ? &out->env : nullptr);
            default:
              return DecodeMap(out ? &out->custom : nullptr);
          }
        });
      case ValueKind::kNull:
        reader_.ReadNull();
        return Error();
      default:
        return Mismatch(kContextRecordName);
    }
  }

  Error DecodeApplication(ClientApplication* out) {
    switch (reader_.Peek()) {
      case ValueKind::kObject:
        return DecodeRecordObject(kApplicationRecordName, kApplicationKeys, [&](std::size_t member) -> Error {
          switch (member) {
            case 0:
              return DecodeText(out ? &out->installation_id : nullptr);
            case 1:
              return DecodeText(out ? &out->app_title : nullptr);
            case 2:
              return DecodeText(out ? &out->app_version_code : nullptr);
            default:
              return DecodeText(out ? &out->app_package_name : nullptr);
          }
        });
      case ValueKind::kNull:
        reader_.ReadNull();
        return Error();
      default:
        return Mismatch(kApplicationRecordName);
    }
  }

  Error DecodeMap(std::optional<TextMap>* out) {
    switch (reader_.Peek()) {
      case ValueKind::kObject:
        break;
      case ValueKind::kNull:
        reader_.ReadNull();
        if (out) out->reset();
        return Error();
      default:
        return Mismatch(kMapTypeName);
    }
    if (out && !*out) out->emplace();
    if (!reader_.EnterObject()) return Error();
    do {
      if (!out) {
        reader_.ReadKey();
        if (Error stop = DecodeText(nullptr)) return stop;
        continue;
      }
      std::string key(reader_.ReadKey());
      std::string value;
      if (Error stop = DecodeText(&value)) return stop;
      (*out)->insert_or_assign(std::move(key), std::move(value));
    } while (NextMember());
    return Error();
  }

  // A text member or a map entry's value; null leaves `out` unchanged.
  Error DecodeText(std::string* out) {
    switch (reader_.Peek()) {
      case ValueKind::kString:
        if (out) {
          reader_.ReadString(*out);
        } else {
          reader_.SkipValue();
        }
        return Error();
      case ValueKind::kNull:
        reader_.ReadNull();
        return Error();
      default:
        return Mismatch(kTextTypeName);
    }
  }

  // Reads an object member by member into a record; `decode_member(i)`
  // decodes the value of member i.
  template <std::size_t N, typename DecodeMember>
  Error DecodeRecordObject(std::string_view record, const std::array<std::string_view, N>& keys,
                           DecodeMember decode_member) {
    if (!reader_.EnterObject()) return Error();
    do {
      const std::size_t member = json::MatchKey(reader_.ReadKey(), keys);
      if (member < N) {
        context_record_ = record;
        context_key_ = keys[member];
        if (Error stop = decode_member(member)) return stop;
      } else {
        reader_.SkipValue();
      }
    } while (NextMember());
    return Error();
  }

  // After an object member: true when another follows, whose "," clears the
  // member context.
  bool NextMember() {
    if (!reader_.NextMember()) return false;
    context_record_ = {};
    context_key_ = {};
    return true;
  }

  // The value at the cursor does not fit a target of type `target`. A number
  // stops decoding with its error; any other kind is recorded (the first one
  // only) and skipped.
  Error Mismatch(std::string_view target) {
    const ValueKind kind = reader_.Peek();
    Error mismatch = json::TypeMismatch(kind, context_record_, context_key_, target);
    const bool stops = kind == ValueKind::kNumber || kind == ValueKind::kEnd;
    if (stops) return mismatch;
    if (first_mismatch_.ok()) first_mismatch_ = std::move(mismatch);
    reader_.SkipValue();
    return Error();
  }

  json::Reader reader_;
  std::string_view context_record_;
  std::string_view context_key_;  // empty when no member context is set
  Error first_mismatch_;
};

}  // namespace

Error ReadClientContext(std::string_view json, ClientContextInfo& out) {
  if (Error syntax = json::CheckJsonSyntax(json)) return syntax;
  return ClientContextDecoder(json).Decode(&out);
}

Error CheckClientContext(std::string_view json) {
  if (Error syntax = json::CheckJsonSyntax(json)) return syntax;
  return ClientContextDecoder(json).Decode(nullptr);
}

}  // namespace fnrt::invocation
