// Writes the seed corpus of connection_fuzz: the bytes a conforming peer
// sends on one connection, made with the project's own StreamEncoder over a
// TypeRegistry of its own (so the peer's TypeIds start at 65, as the
// platform's do). Run from the source root:
//
//   build-fuzz/fuzz/make_connection_corpus fuzz/corpus/connection_fuzz

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/encoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_registry.h"

namespace {

// Builds each seed in memory and then writes it to a file named after it in the folder given on
// the command line. A seed is a function that makes calls on a PeerStream, whose encoder appends
// to a Collect sink; main takes the collected bytes once the function returns. Every seed gets a
// PeerStream of its own, so each file is a complete connection from its first byte.
class Collect final : public fnrt::valuestream::ByteSink {
 public:
  fnrt::valuestream::Error Write(std::span<const std::uint8_t> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> out;
};

// One peer's stream: its encoder defines each type once, before first use.
class PeerStream {
 public:
  PeerStream() : encoder_(sink_, types_, names_) {}
  // Writes the header and then its argument through the same encoder, the order in which a call is
  // framed. Returns the stream so that calls chain: in ping_then_invokes the third call follows an
  // InvokeRequest already sent, so its type is not defined again.
  template <class Arg>
  PeerStream& Call(const std::string& method, std::uint64_t seq, const Arg& argument) {
    (void)encoder_.WriteValue(fnrt::rpc::Request{method, seq});
    (void)encoder_.WriteValue(argument);
    return *this;
  }
  // Refers to the sink's own buffer: valid while the stream lives, and a later Call may move the
  // data.
  const std::vector<std::uint8_t>& bytes() const { return sink_.out; }

 private:
  fnrt::valuestream::TypeRegistry types_;
  fnrt::valuestream::NameRegistry names_;
  Collect sink_;
  // Declared last: it is given the three members above, which must be constructed before it and
  // destroyed after it.
  fnrt::valuestream::StreamEncoder encoder_;
};

// Every field but the client context is fixed; without an argument ClientContext stays empty.
fnrt::messages::InvokeRequest Invoke(std::string client_context = "") {
  fnrt::messages::InvokeRequest request;
  const std::string payload = R"({"name":"world"})";
  request.Payload.assign(payload.begin(), payload.end());
  request.RequestId = "8f3c2a4e-1b6d-4c1f-9e7a-2d5b6c7e8f90";
  request.XAmznTraceId = "Root=1-5f84c7a0-3c2a4e1b6d4c1f9e7a2d5b6c";
  request.Deadline.Seconds = 1'700'000'300;
  request.Deadline.Nanos = 250'000'000;
  request.InvokedFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:hello";
  request.ClientContext.assign(client_context.begin(), client_context.end());
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const fnrt::messages::PingRequest ping;
  const std::vector<std::pair<std::string, std::function<void(PeerStream&)>>> seeds{
      {"ping", [&](PeerStream& s) { s.Call("Function.Ping", 1, ping); }},
      {"invoke", [&](PeerStream& s) { s.Call("Function.Invoke", 1, Invoke()); }},
      {"ping_then_invokes",
       [&](PeerStream& s) {
         s.Call("Function.Ping", 1, ping)
             .Call("Function.Invoke", 2, Invoke())
             .Call("Function.Invoke", 3, Invoke());
       }},
      {"invoke_with_client_context",
       [&](PeerStream& s) {
         s.Call(
             "Function.Invoke", 7,
             Invoke(
                 R"({"client":{"installation_id":"i","app_title":"t"},"env":{"k":"v"},"custom":{"a":"b"}})"));
       }},
      {"invoke_with_malformed_client_context",
       [&](PeerStream& s) { s.Call("Function.Invoke", 8, Invoke(R"({"custom":{"a":)")); }},
      {"unknown_names_then_ping",
       [&](PeerStream& s) {
         // The arguments are written even for these names, so a reader has to get past three of
         // them to reach the call with Seq 4.
         s.Call("Function.ping", 1, ping).Call("function.Ping", 2, ping).Call("Ping", 3, ping);
         s.Call("Function.Ping", 4, ping);
       }},
      {"argument_of_the_wrong_type", [&](PeerStream& s) { s.Call("Function.Ping", 1, Invoke()); }},
  };
  for (const auto& [name, write] : seeds) {
    PeerStream stream;
    write(stream);
    std::ofstream file(folder + "/" + name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(stream.bytes().data()),
               static_cast<std::streamsize>(stream.bytes().size()));
    // A missing folder is not created: the open fails, the write does nothing, and the failed
    // state shows here.
    if (!file) {
      std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
      return 1;
    }
  }
  return 0;
}
