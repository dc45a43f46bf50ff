#pragma once

// The framing of fnbench-limit: the calls of one connection taken from the
// bytes as they arrive, in pieces of any size, and the exact reply of each
// whole Function.Invoke and Function.Ping, prepared once per process.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>

#include "peer/calls.h"
#include "peer/definitions.h"
#include "peer/wire.h"

namespace fnbench::limit {

using peer::Bytes;

// The reply bytes for one of the two TypeId layouts.
struct ReplyBytes {
  explicit ReplyBytes(const peer::ReplyTypeIds& ids);
  peer::ReplyTypeIds ids;
  Bytes response_definition, invoke_definitions, ping_definition, hello_value, ping_value;
};

// Reply TypeIds are handed out process-wide by the first reply of each kind,
// as a function's type registry does.
class ReplyLayouts {
 public:
  ReplyLayouts();
  const ReplyBytes& For(bool ping);

 private:
  enum class Layout { kUnset, kInvokeFirst, kPingFirst };
  ReplyBytes invoke_first_;
  ReplyBytes ping_first_;
  std::atomic<Layout> layout_{Layout::kUnset};
};

// One connection's calls. Its input buffer is read into directly: the bytes
// of a message not yet whole stay in it, argument values are stepped over as
// they arrive and never kept, so a large payload costs no copy.
class CallFramer {
 public:
  static constexpr std::size_t kReadSize = 4096;  // what a function reads at a time

  explicit CallFramer(ReplyLayouts& layouts) : layouts_(layouts) {}

  // Room for the next read, at the end of what is buffered.
  std::span<std::uint8_t> ReadSpace();

  // Takes the `n` bytes just read into ReadSpace(): every call made whole by
  // them has its reply appended to `replies`, and `replied()` is called after
  // each one. False when the stream is not one this server speaks or holds
  // an empty message; the connection then ends.
  template <class Replied>
  bool Took(std::size_t n, Bytes& replies, Replied replied) {
    size_ += n;
    std::size_t at = 0;
    for (;;) {
      const Step step = Next(at, replies);
      if (step == Step::kReplied) {
        replied();
      } else if (step == Step::kNeedMore) {
        break;
      } else if (step == Step::kRefused) {
        return false;
      }
    }
    Drop(at);
    return true;
  }

 private:
  enum class Step { kTaken, kReplied, kNeedMore, kRefused };
  struct Header {
    std::string_view method;
    std::uint64_t seq = 0;
  };

  // One step through the buffered bytes from `at`, which it moves past what
  // it took.
  Step Next(std::size_t& at, Bytes& replies);
  bool TakeMessage(std::span<const std::uint8_t> message);
  void Drop(std::size_t taken);  // the first `taken` buffered bytes
  void AppendReply(Bytes& replies);

  ReplyLayouts& layouts_;
  // Buffered bytes, not zeroed when grown: a read fills them.
  std::unique_ptr<std::uint8_t[]> input_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t skipping_ = 0;  // bytes of the current argument value still to step over
  std::map<peer::TypeId, peer::Definition> definitions_;
  bool response_defined_ = false, invoke_defined_ = false, ping_defined_ = false;
  bool expecting_header_ = true;
  Header header_;
};

}  // namespace fnbench::limit
