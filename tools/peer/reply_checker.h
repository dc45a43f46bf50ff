#pragma once

// Checks every byte of the replies a function sends on one connection: the
// definitions (exactly those of a conforming function, once each, under the
// TypeIds they announce), then for each call the header with the call's
// method, its Seq and no error, and the body carrying exactly the expected
// reply, as the check asks: the greeting, a text of the caller's, the same
// bytes as the first reply of the run, or any reply without an error record.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "peer/calls.h"
#include "peer/wire.h"

namespace peer {

enum class CallKind { kInvoke, kPing };

// The first good Invoke reply of a run, shared by every connection's checker
// of a "same" check: the one the others are held to.
class FirstReply {
 public:
  // The body kept, `body` itself when it is the first.
  const Bytes& KeepFirst(std::span<const std::uint8_t> body) {
    std::call_once(once_, [&] { body_.assign(body.begin(), body.end()); });
    return body_;
  }

 private:
  std::once_flag once_;
  Bytes body_;
};

// What an Invoke reply must carry.
struct ReplyExpectation {
  enum class Kind {
    kText,  // exactly `text` as the payload, without an error record
    kSame,  // the bytes of the run's first good reply (`first`, which must be set)
    kOk,    // any reply without an error record
  };
  Kind kind = Kind::kText;
  std::string text{kHelloPayload};
  FirstReply* first = nullptr;
};

class ReplyChecker {
 public:
  explicit ReplyChecker(CallKind kind, ReplyExpectation expectation = {});

  // kWrongReply: a reply ended, well-formed but not what was expected (an
  // error record, another payload); `seq` and `why` are set, and the
  // connection can go on.
  enum class Result { kNeedMore, kReply, kWrongReply, kMismatch };

  // Looks at the received bytes `data` for the next complete reply. kReply:
  // one reply ended and passed, `seq` is its Seq. kNeedMore: `data` ends
  // inside a reply. kMismatch: the bytes are not what a conforming function
  // sends; `why` says how, and the connection is of no further use.
  // `consumed` is set to the bytes checked and no longer needed; the rest
  // must be offered again, with more behind it.
  Result Next(std::span<const std::uint8_t> data, std::size_t& consumed, std::uint64_t& seq,
              std::string& why);

 private:
  Result CheckDefinition(std::span<const std::uint8_t> data, const FrameResult& frame, TypeId id,
                         std::size_t& consumed, std::string& why);

  Result CheckBody(std::span<const std::uint8_t> body, std::string& why);

  CallKind kind_;
  ReplyExpectation expectation_;
  const Bytes* first_ = nullptr;  // the first reply's body, once the run has one
  Bytes expected_body_;           // of the reply value, after its TypeId
  TypeId response_id_ = 0;        // 0 until defined
  TypeId body_id_ = 0;
  bool have_header_ = false;
  std::uint64_t header_seq_ = 0;
};

}  // namespace peer
