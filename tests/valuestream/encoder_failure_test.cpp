// Every failure of a WriteValue call: its text, and what reached the sink.

#include <gtest/gtest.h>

#include <functional>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/encoder.h"
#include "valuestream/encoder_test_sinks.h"

namespace fnrt::valuestream {
namespace {

// The lower-case name of its only field makes the encoder treat that field as unexported. The
// definition still goes out, with an empty field list, and only the value is refused.
struct Hidden {
  std::int64_t secret = 0;
};

// Encodes itself, or fails with its own error.
struct Refusing {
  Error EncodeSelf(Bytes&) const { return failure; }
  Error DecodeSelf(std::span<const std::uint8_t>) { return Error(); }
  // One shared object, so a test can compare the Error it gets back with this very one and not
  // just its text.
  inline static const Error failure = Error("cannot encode a refusal", "RefusalError");
};

FN_RECORD_DESCRIPTION(Hidden, "Hidden", "test", Field{"secret", &T::secret})

using testing::CaptureSink;
using testing::Hex;
using testing::ToHex;

TEST(EncoderFailure, TextsAndWhatWasWritten) {
  const struct {
    const char* name;
    std::function<Error(StreamEncoder&)> write;
    std::string error;
    // Definitions go out ahead of the value, so a refusal met while encoding the value leaves a
    // complete definition behind but no value bytes. The list is empty when the value is refused
    // before its type is defined.
    std::vector<const char*> written;  // hex messages
  } cases[] = {
      {"no value at all",
       [](StreamEncoder& e) { return e.WriteValue(TypeOf<std::int64_t>(), nullptr); },
       "stream: cannot encode nil value",
       {}},
      {"null interface",
       [](StreamEncoder& e) { return e.WriteValue(Interface()); },
       "stream: cannot encode nil value",
       {}},
      {"null pointer",
       [](StreamEncoder& e) { return e.WriteValue(std::unique_ptr<rpc::Response>()); },
       "stream: cannot encode nil pointer of type *rpc.Response",
       {}},
      {"no exported fields",
       [](StreamEncoder& e) { return e.WriteValue(Hidden{7}); },
       "stream: type test.Hidden has no exported fields",
       {"12 FF 81 03 01 01 06 48 69 64 64 65 6E 01 FF 82 00 00 00"}},
      {"null list element",
       [](StreamEncoder& e) {
         // Filled with push_back because an initializer list would have to copy its elements, and
         // a unique_ptr cannot be copied.
         std::vector<std::unique_ptr<std::int64_t>> list;
         list.push_back(nullptr);
         return e.WriteValue(list);
       },
       "stream: encodeArray: nil element",
       {"0C FF 81 02 01 02 FF 82 00 01 04 00 00"}},
      {"null array element",
       [](StreamEncoder& e) { return e.WriteValue(std::array<std::int64_t*, 1>{}); },
       "stream: encodeArray: nil element",
       {"0E FF 81 01 01 02 FF 82 00 01 04 01 02 00 00"}},
      {"null map element",
       [](StreamEncoder& e) {
         // The definition gives the key as 0C, TypeId 6, and the element as 04, TypeId 2, which is
         // plain int64. The pointer is not part of the wire type, so a null element has no
         // encoding.
         return e.WriteValue(std::map<std::string, std::shared_ptr<std::int64_t>>{{"a", nullptr}});
       },
       "stream: encodeReflectValue: nil element",
       {"0E FF 81 04 01 02 FF 82 00 01 0C 01 04 00 00"}},
      {"interface type without a name",
       [](StreamEncoder& e) { return e.WriteValue(std::vector<Interface>{Interface::Of(rpc::Request{})}); },
       "stream: type not registered for interface: rpc.Request",
       {"0C FF 81 02 01 02 FF 82 00 01 10 00 00"}},
      {"null pointer inside interface",
       [](StreamEncoder& e) {
         // This Interface is not null itself; it holds a null pointer. A null Interface in a list
         // would go out as an empty name instead of failing.
         return e.WriteValue(std::vector<Interface>{Interface::Of(std::shared_ptr<std::int64_t>())});
       },
       "stream: cannot encode nil pointer of type *int64 inside interface",
       {"0C FF 81 02 01 02 FF 82 00 01 10 00 00"}},
      {"self-encoding fails",
       [](StreamEncoder& e) { return e.WriteValue(Refusing{}); },
       "cannot encode a refusal",
       {"0A FF 81 05 01 02 FF 82 00 00 00"}},
  };
  for (const auto& c : cases) {
    // New registries for each case start the TypeIds again at 65, so an expected definition can
    // begin with FF 81 whatever ran before it.
    TypeRegistry types;
    NameRegistry names;
    CaptureSink sink;
    StreamEncoder encoder(sink, types, names);
    const Error error = c.write(encoder);
    EXPECT_EQ(error.message(), c.error) << c.name;
    std::vector<std::string> written;
    for (const char* m : c.written) written.push_back(ToHex(Hex(m)));
    EXPECT_EQ(sink.HexMessages(), written) << c.name;
    // The encoder stays usable after every failure.
    sink.Clear();
    // A string has the predefined TypeId 6, so one message is enough: 5 bytes, 0C for the TypeId,
    // 00 before a value that is not a record, length 2 and the text. Bytes left over from the
    // failed value would change it.
    EXPECT_TRUE(encoder.WriteValue(std::string("ok")).ok()) << c.name;
    EXPECT_EQ(sink.HexMessages(), std::vector<std::string>{ToHex(Hex("05 0C 00 02 6F 6B"))}) << c.name;
  }
}

TEST(EncoderFailure, SelfEncodingErrorIsReturnedUnchanged) {
  TypeRegistry types;
  CaptureSink sink;
  NameRegistry names;
  StreamEncoder encoder(sink, types, names);
  EXPECT_EQ(encoder.WriteValue(Refusing{}), Refusing::failure);
}

TEST(EncoderFailure, FailedSinkWriteEndsTheCallAndLeavesNothingHalfDefined) {
  TypeRegistry types;
  CaptureSink sink(/*fail_at=*/1);  // the definition of InvokeResponse_Error
  NameRegistry names;
  StreamEncoder encoder(sink, types, names);
  messages::InvokeResponse reply;
  reply.Payload = {'1'};
  const Error error = encoder.WriteValue(&reply);
  EXPECT_EQ(error, sink.failure);
  ASSERT_EQ(sink.messages.size(), 1u);  // InvokeResponse's definition only; no value
  EXPECT_EQ(ToHex(sink.messages[0]).substr(0, 8), "33 FF 81");

  // What the failed call could not define is defined by the next one.
  sink.Heal();
  sink.Clear();
  // The registry kept the TypeIds of the failed call, and the encoder counts each definition as
  // sent on its own. InvokeResponse went out, so it is not repeated; the other three follow as 66,
  // 68 and 67.
  ASSERT_TRUE(encoder.WriteValue(&reply).ok());
  ASSERT_EQ(sink.messages.size(), 4u);
  EXPECT_EQ(ToHex(sink.messages[0]).substr(0, 8), "56 FF 83");  // InvokeResponse_Error
  EXPECT_EQ(ToHex(sink.messages[1]).substr(0, 8), "3A FF 87");  // the StackTrace list
  EXPECT_EQ(ToHex(sink.messages[2]).substr(0, 8), "28 FF 85");  // the stack frame
  EXPECT_EQ(ToHex(sink.messages[3]), ToHex(Hex("06 FF 82 01 01 31 00")));
}

}  // namespace
}  // namespace fnrt::valuestream
