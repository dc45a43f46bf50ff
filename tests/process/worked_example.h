#pragma once

// The worked example's exchange with a fresh process: the invocation a peer
// sends and the exact bytes of the first replies.

#include <ctime>

#include "fnrt/invocation/messages.h"
#include "support/hex.h"
#include "support/test_peer.h"

namespace process_testing {

using test_support::Bytes;
using test_support::Hex;

// The first Invoke reply of a fresh process, Seq 1: the definition of Response,
// the header, the definitions of InvokeResponse, InvokeResponse_Error, the
// StackTrace list and InvokeResponse_Error_StackFrame, then the reply value.
inline const Bytes kFirstInvokeReply = Hex(
    "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03"
    "   01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00"
    "   01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00"
    "16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 01 00"
    "33 FF 83 03 01 01 0E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 01 FF 84 00 01 02"
    "   01 07 50 61 79 6C 6F 61 64 01 0A 00 01 05 45 72 72 6F 72 01 FF 86 00 00 00"
    "56 FF 85 03 01 01 14 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F 45 72 72 6F 72 01 FF 86 00 01 04"
    "   01 07 4D 65 73 73 61 67 65 01 0C 00 01 04 54 79 70 65 01 0C 00"
    "   01 0A 53 74 61 63 6B 54 72 61 63 65 01 FF 8A 00 01 0A 53 68 6F 75 6C 64 45 78 69 74 01 02 00 00 00"
    "3A FF 89 02 01 01 2B 5B 5D 2A 6D 65 73 73 61 67 65 73 2E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65"
    "   5F 45 72 72 6F 72 5F 53 74 61 63 6B 46 72 61 6D 65 01 FF 8A 00 01 FF 88 00 00"
    "28 FF 87 03 01 02 FF 88 00 01 03 01 04 50 61 74 68 01 0C 00 01 04 4C 69 6E 65 01 04 00"
    "   01 05 4C 61 62 65 6C 01 0C 00 00 00"
    "12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00");

// The first Ping reply on a connection, Seq 1: the definition of Response, the
// header, the definition of PingResponse, then the empty reply value.
inline const Bytes kFirstPingReply =
    Hex("3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03"
        "   01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00"
        "   01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00"
        "14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00"
        "18 FF 83 03 01 01 0C 50 69 6E 67 52 65 73 70 6F 6E 73 65 01 FF 84 00 00 00"
        "03 FF 84 00");

inline fnrt::messages::InvokeRequest SomeInvocation() {
  fnrt::messages::InvokeRequest request;
  request.Payload = {'{', '}'};
  request.RequestId = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  request.Deadline.Seconds = std::time(nullptr) + 300;
  request.InvokedFunctionArn = "arn:aws:lambda:us-east-2:123456789012:function:hello";
  return request;
}

}  // namespace process_testing
