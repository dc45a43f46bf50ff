#pragma once

// StreamReader: the cursor behind one StreamDecoder. It owns the current
// message, the definitions received on the connection, the skip checks and
// the match plans, and reads or skips one value at a time. The work lies in
// three files by job: the frame of a value (definition messages, type
// sequences) in stream_reader.cpp, reading into local storage in
// stream_reader_read.cpp, skipping in stream_reader_skip.cpp. They are one
// class because an interface value can pull further messages, and the
// definitions in them, in the middle of a value being read or skipped.
//
// Not thread-safe: one call at a time (StreamDecoder's contract).

#include <cstdint>
#include <string_view>

#include "fnrt/valuestream/internal/definition_reader.h"
#include "fnrt/valuestream/internal/definition_table.h"
#include "fnrt/valuestream/internal/kept_messages.h"
#include "fnrt/valuestream/internal/match_plan.h"
#include "fnrt/valuestream/internal/message_reader.h"
#include "fnrt/valuestream/internal/skip_check.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_info.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {

// The name that an out-of-range error shows: a field name, with "element of "
// or "key of " in front for every list, array or map level below the field.
// Each level lives on the stack of the read that entered it.
struct NameTrail {
  std::string_view text;
  const NameTrail* outer = nullptr;
};

class StreamReader {
 public:
  // `source`, `types` and `names` must outlive the reader. With
  // `arrived_only` the reader never waits for the source
  // (StreamDecoder::ReadMode::kArrivedOnly).
  StreamReader(ByteSource& source, const TypeRegistry& types, const NameRegistry& names, bool arrived_only);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads the definition messages up to the next value message and then the
  // value into `target` of `type` (StreamDecoder::ReadValue's contract).
  Error ReadValue(const TypeInfo& type, void* target);
  // The same, throwing the value away.
  Error DiscardValue();
  // StreamDecoder::ReadAhead's contract.
  bool ReadAhead();

  std::uint64_t bytes_received() const { return message_.bodies_read(); }
  bool between_messages() const { return !message_.part_gathered(); }
  // Keeps a value message read ahead, and the messages of a value to be read
  // again.
  void ReleaseIdleStorage() {
    if (ahead_ == Ahead::kNothing) message_.ReleaseIdleStorage();
  }

 private:
  // ---- values read in turns, as their messages arrive (stream_reader.cpp)

  // Where a value begins: the TypeId of its message, read again from the
  // kept messages when an earlier reading of it stopped.
  Error BeginValue(TypeId& id);
  // Where a value ends with `result`: a reading that stopped for a message
  // not arrived is kept to be done again; anything else ends the value.
  Error EndValue(Error result);
  // Gathers, as far as it has arrived, the message a stopped reading waits
  // for: false while it has not arrived whole. A failure of its framing is
  // kept for the reading to meet where it pulls that message.
  bool AwaitStopped();
  // The next message inside a value, when the reader must not wait.
  Error PullArrived();
  // Receives a definition of a type sequence: once stored by an earlier
  // reading of the value, its bytes are passed over.
  Error ReceiveInValue(TypeId id);
  // Reading a value again, at the beginning of the type sequence an earlier
  // reading stopped in: goes on where that one stopped, so that a sequence
  // of many definitions arriving one by one is read once, not once per stop.
  void ResumeSequence();

  // ---- the frame of a value (stream_reader.cpp)

  // Forgets the rest of the current message and reads definition messages up
  // to the next value message; `id` is its TypeId. Takes what ReadAhead found.
  Error NextValueMessage(TypeId& id);
  // The same, stopping with `waiting` set before a message that has not
  // arrived whole when `arrived_only`. A stop falls between two messages of
  // the call, after definitions that were stored whole, so beginning the
  // call again later reads on as if it had not stopped.
  Error FrameValue(TypeId& id, bool arrived_only, bool& waiting);
  // Reads the TypeDefinition that fills the rest of the current message and
  // stores it under `id`. "duplicate type received" (reading nothing) when
  // `id` is below 64 or already defined. The definition is stored only when
  // it was read without error; the caller decides what bytes left after it
  // mean.
  Error ReceiveDefinition(TypeId id);
  // The type sequence in front of an interface value's data: definitions
  // (each possibly in a message of its own, each possibly followed by one
  // ignored unsigned integer) up to the first TypeId of 0 or more, which is
  // returned as the concrete TypeId.
  Error ReadTypeSequence(TypeId& concrete);

  // ---- reading into local storage by match plans (stream_reader_read.cpp)

  // Reads a whole value (one that a top-level TypeId or an interface's
  // concrete TypeId announces) into `target` of the plan's local type: a
  // record as its body, anything else as a leading 0 and then the value.
  Error ReadWholeValue(const DecodePlan& plan, void* target, int depth);
  // Reads a record body into `record` (of the plan's local record type):
  // deltas and fields up to a 0 delta or the end of the message. Fields the
  // value does not carry keep their previous contents.
  Error ReadRecordBody(const DecodePlan& plan, void* record, int depth);
  // One value of any kind at the current position, `depth` levels down.
  Error ReadInto(const DecodePlan& plan, void* target, const NameTrail& name, int depth);
  Error ReadList(const DecodePlan& plan, void* target, const NameTrail& name, int depth);
  Error ReadArray(const DecodePlan& plan, void* target, const NameTrail& name, int depth);
  Error ReadMap(const DecodePlan& plan, void* target, const NameTrail& name, int depth);
  Error ReadInterface(void* target, int depth);

  // ---- skipping by wire type (stream_reader_skip.cpp)

  // Skips a whole value of wire type `id` (checking first that it can be
  // skipped): a record as its body, anything else as a leading 0 and the
  // value.
  Error SkipWholeValue(TypeId id);
  // Skips one value of wire type `id` (already checked by SkipCheck) at the
  // current position, nested `depth` levels inside its message.
  Error SkipValue(TypeId id, int depth);
  Error SkipRecordBody(const RecordView& def, int depth);
  Error SkipElements(std::uint64_t count, TypeId elem, int depth);
  Error SkipMap(TypeId key, TypeId elem, int depth);
  Error SkipInterface();

  // What ReadAhead has settled for the next call.
  enum class Ahead { kNothing, kValue, kFailure };
  Ahead ahead_ = Ahead::kNothing;
  TypeId ahead_id_ = 0;  // kValue: the value message is the current one
  Error ahead_failure_;  // kFailure: what the next call returns

  // A value read in turns: the messages it has used, where it stands in
  // them when read again, and the definitions it stored (in order, each by
  // where it ended in its message), so that reading it again neither stores
  // them twice nor mistakes them for duplicates.
  const bool arrived_only_;
  bool stopped_ = false;   // a reading stopped; the next call begins it again
  Error stopped_failure_;  // what the message it stopped at failed with
  KeptMessages kept_;
  KeptMessages::Cursor replay_;  // past the message read last
  std::vector<std::uint32_t> stored_ends_;
  std::size_t stored_replayed_ = 0;
  // Where a type sequence begins: its message among the kept ones, and the
  // position in it.
  struct SequenceStart {
    std::size_t message = 0;
    std::size_t position = 0;
    bool operator==(const SequenceStart&) const = default;
  };
  // The type sequence the last reading stopped in, and where it stopped: at
  // the end of a kept message, with so many definitions stored.
  struct SequenceStop {
    bool in = false;
    SequenceStart start;
    KeptMessages::Cursor after;  // past the message it stopped at the end of
    std::size_t stored = 0;
  } sequence_stop_;

  ByteSource& source_;
  const NameRegistry& names_;
  MessageReader message_;
  DefinitionTable definitions_;
  RecordWriter record_;  // the record definition being received
  SkipCheck skips_;
  MatchPlans plans_;
};

}  // namespace fnrt::valuestream
