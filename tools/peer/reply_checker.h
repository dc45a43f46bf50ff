#pragma once

// Checks every byte of the replies a function sends on one connection: the
// definitions (exactly those of a conforming function, once each, under the
// TypeIds they announce), then for each call the header with the call's
// method, its Seq and no error, and the body carrying exactly the expected
// reply.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "peer/calls.h"
#include "peer/wire.h"

namespace peer {

enum class CallKind { kInvoke, kPing };

class ReplyChecker {
 public:
  explicit ReplyChecker(CallKind kind);

  enum class Result { kNeedMore, kReply, kMismatch };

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

  CallKind kind_;
  Bytes expected_body_;     // of the reply value, after its TypeId
  TypeId response_id_ = 0;  // 0 until defined
  TypeId body_id_ = 0;
  bool have_header_ = false;
  std::uint64_t header_seq_ = 0;
};

}  // namespace peer
