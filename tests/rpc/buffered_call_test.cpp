/*
 * Checks how FindBufferedCall judges the bytes received so far: kPartial while a call is
 * incomplete, kWhole once it is all there, kBroken when the framing cannot be right. Real calls
 * come from a TestPeer's encoder and are cut at each length; the broken ones are written by hand.
 */
#include "fnrt/rpc/io/buffered_call.h"

#include <gtest/gtest.h>

#include <string>

#include "fnrt/invocation/messages.h"
#include "support/hex.h"
#include "support/test_peer.h"

namespace fnrt::rpc {
namespace {

using test_support::Bytes;
using test_support::Hex;

// The first call of a connection (with the definitions of the header and the
// argument) and a later one (without them), as a peer's encoder writes them.
struct Calls {
  Bytes first;
  Bytes later;
  // One peer encodes both calls, in this order, because its encoder sends the definitions only the
  // first time.
  Calls() {
    test_support::TestPeer peer;
    messages::InvokeRequest request;
    request.Payload = {'{', '}'};
    first = peer.Encode("Function.Invoke", 1, request);
    later = peer.Encode("Function.Invoke", 2, request);
  }
};

// `size` must not exceed bytes.size().
Bytes Cut(const Bytes& bytes, std::size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

TEST(BufferedCallTest, AWholeCallIsFoundOnlyOnceItsLastByteIsThere) {
  const Calls calls;
  for (const Bytes* call : {&calls.first, &calls.later}) {
    // Starts with no bytes at all and also stops at the ends of inner messages, where a definition
    // or the header is complete but the call is not.
    for (std::size_t size = 0; size < call->size(); ++size) {
      EXPECT_EQ(FindBufferedCall(Cut(*call, size)), BufferedCall::kPartial) << size << " of " << call->size();
    }
    EXPECT_EQ(FindBufferedCall(*call), BufferedCall::kWhole);
  }
  Bytes two = calls.first;
  two.insert(two.end(), calls.later.begin(), calls.later.end() - 1);
  EXPECT_EQ(FindBufferedCall(two), BufferedCall::kWhole) << "the start of the next call is left alone";
}

TEST(BufferedCallTest, BrokenFramingIsLeftToTheDecoder) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"count whose length byte is out of range", "80"},
      {"count past the largest body", "FC 40 00 00 00"},
      {"empty body", "00"},
      {"TypeId cut short by its body's end", "01 FF"},
  };
  // In the second case FC announces a four-byte count, 0x40000000 or 1,073,741,824; the count
  // alone settles it, though no body follows. In the last, the body is one byte long, but FF needs
  // another after it.
  for (const auto& c : cases) EXPECT_EQ(FindBufferedCall(Hex(c.hex)), BufferedCall::kBroken) << c.name;
}

}  // namespace
}  // namespace fnrt::rpc
