#pragma once

// The far end of a served connection, speaking as a conforming peer: calls go
// out through its own StreamEncoder and TypeRegistry (so its TypeIds start at
// 65), replies come back through its own StreamDecoder.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rpc/call_headers.h"
#include "valuestream/decoder.h"
#include "valuestream/encoder.h"
#include "valuestream/name_registry.h"
#include "valuestream/stream_io.h"
#include "valuestream/type_registry.h"
#include "support/hex.h"

namespace rpc::testing {

using base::Error;
using Bytes = std::vector<std::uint8_t>;

// A socket pair: server_fd is for the code under test, the rest is the peer.
// Or, given a connected socket, the peer on that socket (server_fd stays -1).
class TestPeer {
 public:
  TestPeer()
      : sink_(*this), source_(*this), encoder_(sink_, types_, names_), decoder_(source_, types_, names_) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server_fd = fds[0];
      fd_ = fds[1];
    }
  }
  explicit TestPeer(int connected_fd)
      : sink_(*this), source_(*this), encoder_(sink_, types_, names_), decoder_(source_, types_, names_) {
    fd_ = connected_fd;
  }
  ~TestPeer() { CloseAll(); }

  int server_fd = -1;  // handed to the server, which owns it from then on

  // Writes a call: the header, then the argument value.
  template <class Arg>
  void Call(const std::string& service_method, std::uint64_t seq, const Arg& argument) {
    Request header{service_method, seq};
    (void)encoder_.WriteValue(header);
    (void)encoder_.WriteValue(argument);
  }
  template <class T>
  void Send(const T& value) {
    (void)encoder_.WriteValue(value);
  }
  void SendRaw(const Bytes& bytes) { (void)sink_.Write(bytes); }

  // Reads a reply header, then its body into `body` (which must match).
  template <class Body>
  Error Receive(Response& header, Body& body) {
    header = Response{};
    if (Error error = decoder_.ReadValue(header)) return error;
    return decoder_.ReadValue(body);
  }
  // A reply header alone, then its body, for replies whose body type is told
  // by the header.
  Error ReceiveHeader(Response& header) {
    header = Response{};
    return decoder_.ReadValue(header);
  }
  template <class Body>
  Error ReceiveBody(Body& body) {
    return decoder_.ReadValue(body);
  }
  // Reads a reply header and drops its body.
  Error Receive(Response& header) {
    header = Response{};
    if (Error error = decoder_.ReadValue(header)) return error;
    return decoder_.DiscardValue();
  }

  // Everything the server sends until it closes the connection.
  Bytes ReadUntilClosed() {
    Bytes all;
    std::uint8_t chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.insert(all.end(), chunk, chunk + n);
    }
  }
  Bytes ReadExactly(std::size_t size) {
    Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  int fd() const { return fd_; }
  void StopSending() { ::shutdown(fd_, SHUT_WR); }
  void StopReading() { ::shutdown(fd_, SHUT_RD); }
  void CloseAll() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  class Sink final : public valuestream::ByteSink {
   public:
    explicit Sink(TestPeer& peer) : peer_(peer) {}
    Error Write(std::span<const std::uint8_t> bytes) override {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        ssize_t n = ::send(peer_.fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return Error::Text("peer: send failed");
        sent += static_cast<std::size_t>(n);
      }
      return Error();
    }

   private:
    TestPeer& peer_;
  };
  class Source final : public valuestream::ByteSource {
   public:
    explicit Source(TestPeer& peer) : peer_(peer) {}
    Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
      ssize_t n = ::recv(peer_.fd_, into.data(), into.size(), 0);
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n == 0) return base::EndOfStream();
      if (n < 0) return Error::Text("peer: recv failed");
      return Error();
    }

   private:
    TestPeer& peer_;
  };

  int fd_ = -1;
  valuestream::TypeRegistry types_;
  valuestream::NameRegistry names_;
  Sink sink_;
  Source source_;
  valuestream::StreamEncoder encoder_;
  valuestream::StreamDecoder decoder_;
};

using test_support::Hex;

}  // namespace rpc::testing
