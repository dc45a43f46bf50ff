#pragma once

// The far end of a served connection, speaking as a conforming peer: calls go
// out through its own StreamEncoder and TypeRegistry (so its TypeIds start at
// 65), replies come back through its own StreamDecoder or as raw bytes.
//
// The peer either makes a socket pair (server_fd is for the code under test)
// or takes over a connected socket (server_fd stays -1). It owns its own end
// and closes it when it goes. Sending errors are not reported: a test sees a
// peer that could not send through the replies it does not get. One thread
// at a time may send; another may receive meanwhile.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/encoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_registry.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

class TestPeer {
 public:
  TestPeer() : TestPeer(-1) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server_fd = fds[0];
      fd_ = fds[1];
    }
  }
  explicit TestPeer(int connected_fd)
      : fd_(connected_fd),
        sink_(*this),
        source_(*this),
        encoder_(sink_, types_, names_),
        decoder_(source_, types_, names_) {}
  ~TestPeer() { Close(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int server_fd = -1;  // handed to the server, which owns it from then on

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The bytes of a call as the encoder writes them, the header then the
  // argument, without sending them. The definitions they carry count as sent.
  template <class Arg>
  Bytes Encode(const std::string& service_method, std::uint64_t seq, const Arg& argument) {
    encoded_.clear();
    (void)encoder_.WriteValue(fnrt::rpc::Request{service_method, seq});
    (void)encoder_.WriteValue(argument);
    return encoded_;
  }
  // Sends a call: the header, then the argument.
  template <class Arg>
  void Call(const std::string& service_method, std::uint64_t seq, const Arg& argument) {
    SendRaw(Encode(service_method, seq, argument));
  }
  // Sends one value (with the definitions still due).
  template <class T>
  void Send(const T& value) {
    encoded_.clear();
    (void)encoder_.WriteValue(value);
    SendRaw(encoded_);
  }
  // Sends the bytes as they are; stops at the first failed send.
  void SendRaw(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads a reply header, then its body into `body` (which must match).
  template <class Body>
  fnrt::base::Error Receive(fnrt::rpc::Response& header, Body& body) {
    header = fnrt::rpc::Response{};
    if (fnrt::base::Error error = decoder_.ReadValue(header)) return error;
    return decoder_.ReadValue(body);
  }
  // A reply header alone, then its body, for replies whose body type is told
  // by the header.
  fnrt::base::Error ReceiveHeader(fnrt::rpc::Response& header) {
    header = fnrt::rpc::Response{};
    return decoder_.ReadValue(header);
  }
  template <class Body>
  fnrt::base::Error ReceiveBody(Body& body) {
    return decoder_.ReadValue(body);
  }
  // Reads a reply header and drops its body.
  fnrt::base::Error Receive(fnrt::rpc::Response& header) {
    header = fnrt::rpc::Response{};
    if (fnrt::base::Error error = decoder_.ReadValue(header)) return error;
    return decoder_.DiscardValue();
  }

  // Everything the server sends until it closes the connection.
  Bytes ReadUntilClosed() {
    Bytes all;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return all;
      all.insert(all.end(), chunk, chunk + n);
    }
  }
  // Exactly `size` bytes, or fewer when the connection ends or `timeout` passes.
  Bytes ReadExactly(std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using Clock = std::chrono::steady_clock;
    Bytes out;
    const auto until = Clock::now() + timeout;
    while (out.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  void StopSending() { ::shutdown(fd_, SHUT_WR); }
  void StopReading() { ::shutdown(fd_, SHUT_RD); }
  // Closes at once with a reset, dropping whatever the server still sends.
  void Abort() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Collects what the encoder writes; the peer sends it in one go.
  class Sink final : public fnrt::valuestream::ByteSink {
   public:
    explicit Sink(TestPeer& peer) : peer_(peer) {}
    fnrt::base::Error Write(std::span<const std::uint8_t> bytes) override {
      peer_.encoded_.insert(peer_.encoded_.end(), bytes.begin(), bytes.end());
      return fnrt::base::Error();
    }

   private:
    TestPeer& peer_;
  };
  class Source final : public fnrt::valuestream::ByteSource {
   public:
    explicit Source(TestPeer& peer) : peer_(peer) {}
    fnrt::base::Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
      const ssize_t n = ::recv(peer_.fd_, into.data(), into.size(), 0);
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n == 0) return fnrt::base::EndOfStream();
      if (n < 0) return fnrt::base::Error::Text("peer: recv failed");
      return fnrt::base::Error();
    }

   private:
    TestPeer& peer_;
  };

  int fd_ = -1;
  Bytes encoded_;
  fnrt::valuestream::TypeRegistry types_;
  fnrt::valuestream::NameRegistry names_;
  Sink sink_;
  Source source_;
  fnrt::valuestream::StreamEncoder encoder_;
  fnrt::valuestream::StreamDecoder decoder_;
};

}  // namespace test_support
