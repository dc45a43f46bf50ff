#pragma once

// The types whose definitions one encoder has given its stream, and which
// definitions a value of a type still needs. A definition written into a
// message counts as pending until that message is handed to the sink: then
// it is committed, or dropped when the write failed, so that the next call
// writes it again.

#include <cstdint>
#include <vector>

#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {

class DefinedTypes {
 public:
  // Whether the stream has the definition of `type`, or the message under way
  // carries it.
  bool Contains(const RegisteredType& type) const;

  // Sets `missing` to the definitions that a value of `root` needs and the
  // stream lacks, in the order they are to be written: a type's own
  // definition, then those of what it reaches, depth first, each type once.
  // A type already defined is still walked, so that what a failed call left
  // undefined below it is found now. Predefined types need none.
  void CollectMissing(const RegisteredType& root, std::vector<const RegisteredType*>& missing);

  void AddPending(const RegisteredType& type) { pending_.push_back(&type); }
  bool HasPending() const { return !pending_.empty(); }
  // The message that carried the pending definitions was written.
  void CommitPending() {
    if (!pending_.empty()) CommitEach();
  }
  // It was not (or the call ended without it).
  void DropPending() { pending_.clear(); }

 private:
  void CommitEach();
  void Walk(const RegisteredType& type, std::vector<const RegisteredType*>& missing);

  std::vector<std::uint8_t> defined_;  // by TypeId - kFirstRegisteredTypeId
  std::vector<const RegisteredType*> pending_;
  std::vector<const RegisteredType*> visited_;  // one walk
};

}  // namespace fnrt::valuestream
