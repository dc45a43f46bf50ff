#pragma once

// Tells whether bytes received on a connection begin with a whole call, so
// that its reader can decide, between calls, to read on without waiting or to
// park the connection until more arrives.
//
// A call is two value messages, the request header and the argument, each
// after any number of definition messages. Only the message counts and the
// TypeId at the start of each body are looked at, never the values.

#include <cstdint>
#include <span>

namespace fnrt::rpc {

enum class BufferedCall {
  kWhole,    // a whole call, perhaps with more after it
  kPartial,  // the start of one, perhaps none of it
  kBroken,   // the framing is broken: the decoder reports how, without waiting
};

BufferedCall FindBufferedCall(std::span<const std::uint8_t> bytes);

}  // namespace fnrt::rpc
