#pragma once

// One connection to a function, spoken the way the platform speaks it: each
// call is a rpc::Request header and an argument written with the project's
// StreamEncoder, each reply a rpc::Response header and a reply record read
// with its StreamDecoder.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/encoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_registry.h"
#include "peer/annotator.h"
#include "peer/process.h"
#include "peer/wire.h"

namespace fninvoke {

using fnrt::base::Error;

// Prints every message of both directions as annotated hex.
class WireDump {
 public:
  explicit WireDump(std::FILE* out) : out_(out) {}
  void Sent(std::span<const std::uint8_t> bytes) { Print(sent_.Feed(bytes)); }
  void Received(std::span<const std::uint8_t> bytes) { Print(received_.Feed(bytes)); }
  void Finish() {
    Print(sent_.Finish());
    Print(received_.Finish());
  }

 private:
  void Print(const std::vector<std::string>& lines);
  std::FILE* out_;
  peer::StreamAnnotator sent_{"sent"};
  peer::StreamAnnotator received_{"received"};
};

class FunctionClient final : fnrt::valuestream::ByteSink, fnrt::valuestream::ByteSource {
 public:
  // Takes over the connected socket. A reply that is not whole within
  // `timeout` of sending its call fails the call (an error of code
  // kDeadlineExceeded); 0 waits for ever. `wire`, when not null, sees every
  // byte.
  FunctionClient(peer::Fd fd, std::chrono::milliseconds timeout, WireDump* wire);

  // Each returns a null error when the reply header carried no error and the
  // reply record was read. An error text in the header comes back as
  // "error reply: <text>"; failures of the connection or the stream as they
  // are.
  Error Ping();
  Error Invoke(const fnrt::messages::InvokeRequest& request, fnrt::messages::InvokeResponse& reply);

  // The halves of a call, for a caller that keeps several calls outstanding
  // and matches replies by Seq itself: sending needs the caller's own lock
  // when several threads send, and one thread reads. Each reply is a header
  // (ReadReplyHeader) and then its body, read into the record of the call
  // it answers or discarded.
  Error SendPing(std::uint64_t seq);
  Error SendInvoke(const fnrt::messages::InvokeRequest& request, std::uint64_t seq);
  Error ReadReplyHeader(fnrt::rpc::Response& header);
  Error ReadPingReply();
  Error ReadInvokeReply(fnrt::messages::InvokeResponse& reply);
  Error DiscardReply();

  // Ends both directions of the connection, so that a thread blocked reading
  // it wakes with the end of the stream. Safe from any thread.
  void Shutdown();

 private:
  template <class Argument, class Reply>
  Error Call(std::string_view method, const Argument& argument, Reply& reply);
  template <class Argument>
  Error Send(std::string_view method, const Argument& argument, std::uint64_t seq);

  Error Write(std::span<const std::uint8_t> bytes) override;
  Error Read(std::span<std::uint8_t> into, std::size_t& got) override;

  peer::Fd fd_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point reply_due_{};  // of the call last sent
  WireDump* wire_;
  fnrt::valuestream::TypeRegistry types_;  // the peer's own TypeIds, from 65
  fnrt::valuestream::NameRegistry names_;
  fnrt::valuestream::StreamEncoder encoder_;
  fnrt::valuestream::StreamDecoder decoder_;
  peer::Bytes out_;
  std::uint64_t seq_ = 0;
};

// A connection to 127.0.0.1:`port`; on failure `error` gives the one-line
// reason.
peer::Fd Connect(std::uint16_t port, std::string& error);

}  // namespace fninvoke
