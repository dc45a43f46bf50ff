/*
 * Strips pointer levels from types and spells types out for error texts, building composite names
 * recursively from their element, key and field types.
 */
#include "fnrt/valuestream/type_info.h"

namespace fnrt::valuestream {

const TypeInfo& Dereferenced(const TypeInfo& type) {
  const TypeInfo* t = &type;
  while (t->kind == Kind::kPointer) t = &t->elem();
  return *t;
}

std::string PrintedName(const TypeInfo& type) {
  switch (type.kind) {
    case Kind::kRecord:
    case Kind::kSelfEncoding:
      // A named type prints as its name alone, which also ends the recursion for a named record
      // that refers to itself.
      if (!type.name.empty()) {
        std::string out(type.ns);
        if (!out.empty()) out += '.';
        out += type.name;
        return out;
      }
      if (type.kind == Kind::kSelfEncoding) return "struct {...}";
      {
        std::string out = "struct {";
        bool first = true;
        for (const FieldInfo& field : type.fields) {
          if (field.type == nullptr) continue;
          // The first field printed follows a space and later ones "; ". If none is printed,
          // `first` stays true and the result is "struct {}".
          out += first ? " " : "; ";
          first = false;
          out += field.name;
          out += ' ';
          out += PrintedName(field.type());
        }
        out += first ? "}" : " }";
        return out;
      }
    case Kind::kList:
      return "[]" + PrintedName(type.elem());
    case Kind::kArray:
      return "[" + std::to_string(type.length) + "]" + PrintedName(type.elem());
    case Kind::kMap:
      return "map[" + PrintedName(type.key()) + "]" + PrintedName(type.elem());
    case Kind::kPointer:
      return "*" + PrintedName(type.elem());
    default:
      return std::string(type.spelling);
  }
}

}  // namespace fnrt::valuestream
