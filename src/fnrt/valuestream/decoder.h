#pragma once

// StreamDecoder: the reading side of the value stream. One decoder serves one
// connection (one direction of it): it reads count-prefixed messages from a
// ByteSource, keeps the type definitions the peer sends, binds received
// record definitions to local records by field name, and reads values into
// local storage or skips them.
//
//   valuestream::StreamDecoder decoder(source, types, names);
//   rpc::Request header;
//   if (Error error = decoder.ReadValue(header)) ...;
//
// Each call reads any number of definition messages and then exactly one
// value message. Running out of data is EndOfStream() ("EOF") at a message
// boundary or where a value should begin, UnexpectedEndOfStream() ("unexpected
// EOF") inside a count, a message or a TypeId; tell them by Error::code().
// Errors of the source itself come back unchanged; every other error is a
// text. No error spoils the decoder: the next call starts at the next unread
// message (after a framing error, wherever the source stands).
//
// One call at a time: the decoder takes no lock, and whoever shares one
// between threads makes sure that only one of them reads at any moment (a
// connection is read by the thread that owns it).
//
// A decoder made with ReadMode::kArrivedOnly never waits for its source: it
// reads only what has arrived (ByteSource::ReadArrived), for a thread that
// serves many connections and must not stop on any one of them. A value
// that needs a message that has not arrived whole (an interface value's type
// definitions may come in messages of their own) then returns an error of
// code kNotArrived and is read again from its beginning by the next call,
// once ReadAhead returns true: that call returns exactly what one waiting
// read of the same bytes would have (the same result and error texts, the
// same definitions stored, the same bytes_received). The messages the value
// has pulled in are kept meanwhile, within a small multiple of their bytes.

#include <memory>

#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_info.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {

class StreamReader;

class StreamDecoder {
 public:
  enum class ReadMode {
    kWaiting,      // waits for the source as long as a value needs
    kArrivedOnly,  // never waits: kNotArrived, and the value is read again later
  };

  // Reads from `source`; `types` names TypeIds in two of the error texts and
  // `names` resolves the concrete types of interface values. All three must
  // outlive the decoder.
  StreamDecoder(ByteSource& source, const TypeRegistry& types, const NameRegistry& names,
                ReadMode mode = ReadMode::kWaiting);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Reads the next value into `target`, any carriable type: a record (or a
  // pointer to one, given storage where null) is matched field by field with
  // the wire record; any other kind must accept the wire type. Fields the
  // value leaves out keep their contents. Errors of matching leave the target
  // untouched; an error inside the value leaves the fields read before it.
  template <class T>
  Error ReadValue(T& target) {
    return ReadValue(TypeOf<T>(), &target);
  }
  // The same for a target known by its runtime type.
  Error ReadValue(const TypeInfo& type, void* target);

  // Reads the next value exactly as ReadValue does and throws it away.
  Error DiscardValue();

  // Does, ahead of the next ReadValue or DiscardValue, the part of its work
  // that needs no waiting: the definition messages in front of its value, as
  // far as they have arrived whole (ByteSource::ReadArrived), keeping a
  // message that has arrived in part. True when
  // the next call will not wait for what it reads first: its value message
  // has arrived (or is waited for in any case), or a failure has settled what
  // it returns. The next call returns what it would have without this, so a
  // reader that must not wait can call this until true and then read. After
  // a kNotArrived, false while the message the value stopped at has not
  // arrived whole.
  bool ReadAhead();

  // The storage messages are read into is kept from one message to the next
  // (a byte field read as base::SharedBytes is a view of it); this gives it
  // back, forgetting the rest of the current message, unless a value message
  // was read ahead. Of a message arriving, only what of it has arrived is
  // kept (and the messages of a value to be read again). For a connection
  // with nothing to read for now.
  void ReleaseIdleStorage();

  // True when no byte of a next message has been gathered: the peer is
  // between two messages, not half-way through one. A reader that waits for
  // the peer's next bytes may then wait in the read itself.
  bool between_messages() const;

  // The bytes of the messages read so far: what the peer has made this
  // decoder hold, give or take the counts in front of them.
  std::uint64_t bytes_received() const;

 private:
  std::unique_ptr<StreamReader> reader_;
};

}  // namespace fnrt::valuestream
