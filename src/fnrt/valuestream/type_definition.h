#pragma once

// The records that define a type on the stream. Both ends know their layout
// (predefined TypeIds 16 to 24); they travel by the ordinary record rules.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fnrt/base/record.h"
#include "fnrt/valuestream/type_ids.h"

namespace fnrt::valuestream {

struct CommonDef {
  std::string Name;  // empty for an unnamed type
  TypeId Id = 0;
};

struct ArrayDef {
  valuestream::CommonDef CommonDef;
  TypeId Elem = 0;
  std::int64_t Len = 0;
};

struct SliceDef {
  valuestream::CommonDef CommonDef;
  TypeId Elem = 0;
};

struct FieldDef {
  std::string Name;
  TypeId Id = 0;
};

struct StructDef {
  valuestream::CommonDef CommonDef;
  std::vector<FieldDef> Field;
};

struct MapDef {
  valuestream::CommonDef CommonDef;
  TypeId Key = 0;
  TypeId Elem = 0;
};

// The shared shape of the three self-encoding definitions.
struct EncoderDef {
  valuestream::CommonDef CommonDef;
};

// Exactly one member is set in every definition this process writes; what a
// peer sends is stored as received.
struct TypeDefinition {
  std::optional<valuestream::ArrayDef> ArrayDef;
  std::optional<valuestream::SliceDef> SliceDef;
  std::optional<valuestream::StructDef> StructDef;
  std::optional<valuestream::MapDef> MapDef;
  std::optional<valuestream::EncoderDef> EncoderDef;
  std::optional<valuestream::EncoderDef> BinaryMarshalerDef;
  std::optional<valuestream::EncoderDef> TextMarshalerDef;
};

#define FN_DEFINITION_RECORD(Type, ...) FN_RECORD_DESCRIPTION(Type, #Type, "valuestream", __VA_ARGS__)

FN_DEFINITION_RECORD(CommonDef, Field{"Name", &T::Name}, Field{"Id", &T::Id})
FN_DEFINITION_RECORD(ArrayDef, Field{"CommonDef", &T::CommonDef}, Field{"Elem", &T::Elem},
                     Field{"Len", &T::Len})
FN_DEFINITION_RECORD(SliceDef, Field{"CommonDef", &T::CommonDef}, Field{"Elem", &T::Elem})
FN_DEFINITION_RECORD(FieldDef, Field{"Name", &T::Name}, Field{"Id", &T::Id})
FN_DEFINITION_RECORD(StructDef, Field{"CommonDef", &T::CommonDef}, Field{"Field", &T::Field})
FN_DEFINITION_RECORD(MapDef, Field{"CommonDef", &T::CommonDef}, Field{"Key", &T::Key},
                     Field{"Elem", &T::Elem})
FN_DEFINITION_RECORD(EncoderDef, Field{"CommonDef", &T::CommonDef})
FN_DEFINITION_RECORD(TypeDefinition, Field{"ArrayDef", &T::ArrayDef}, Field{"SliceDef", &T::SliceDef},
                     Field{"StructDef", &T::StructDef}, Field{"MapDef", &T::MapDef},
                     Field{"EncoderDef", &T::EncoderDef}, Field{"BinaryMarshalerDef", &T::BinaryMarshalerDef},
                     Field{"TextMarshalerDef", &T::TextMarshalerDef})

#undef FN_DEFINITION_RECORD

}  // namespace fnrt::valuestream
