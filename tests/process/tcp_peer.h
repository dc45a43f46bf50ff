#pragma once

// The Lambda runtime's side of one connection to the process: calls go out
// through a StreamEncoder with its own TypeRegistry (so its TypeIds start at
// 65, like a conforming peer's); replies are read as raw bytes.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "process/function_process.h"
#include "rpc/call_headers.h"
#include "valuestream/encoder.h"
#include "valuestream/name_registry.h"
#include "valuestream/stream_io.h"
#include "valuestream/type_registry.h"
#include "support/hex.h"

namespace process_testing {

using Bytes = std::vector<std::uint8_t>;

using test_support::Hex;

class TcpPeer {
 public:
  explicit TcpPeer(uint16_t port)
      : fd_(ConnectWhenListening(port)), sink_(*this), encoder_(sink_, types_, names_) {}
  ~TcpPeer() { Close(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The bytes of a call as the encoder writes them: the header, then the argument.
  template <class Arg>
  Bytes Encode(const std::string& service_method, std::uint64_t seq, const Arg& argument) {
    capture_ = true;
    captured_.clear();
    (void)encoder_.WriteValue(rpc::Request{service_method, seq});
    (void)encoder_.WriteValue(argument);
    capture_ = false;
    return captured_;
  }
  template <class Arg>
  void Call(const std::string& service_method, std::uint64_t seq, const Arg& argument) {
    Send(Encode(service_method, seq, argument));
  }
  void Send(std::span<const std::uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Exactly `size` bytes, or fewer when the connection ends or `timeout` passes.
  Bytes ReadExactly(size_t size, std::chrono::milliseconds timeout = 10s) {
    Bytes out;
    const auto until = Clock::now() + timeout;
    while (out.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, size - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  // Closes at once with a reset, dropping whatever the process still sends.
  void Abort() {
    const linger now{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  class Sink final : public valuestream::ByteSink {
   public:
    explicit Sink(TcpPeer& peer) : peer_(peer) {}
    base::Error Write(std::span<const std::uint8_t> bytes) override {
      if (peer_.capture_) {
        peer_.captured_.insert(peer_.captured_.end(), bytes.begin(), bytes.end());
      } else {
        peer_.Send(bytes);
      }
      return {};
    }

   private:
    TcpPeer& peer_;
  };

  int fd_;
  bool capture_ = false;
  Bytes captured_;
  valuestream::TypeRegistry types_;
  valuestream::NameRegistry names_;
  Sink sink_;
  valuestream::StreamEncoder encoder_;
};

}  // namespace process_testing
