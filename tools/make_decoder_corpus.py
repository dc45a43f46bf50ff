#!/usr/bin/env python3
"""Writes the seed corpus of fuzz/decoder_fuzz.cpp into fuzz/corpus/decoder_fuzz/."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "fuzz", "corpus", "decoder_fuzz")


def h(s): return bytes.fromhex(s.replace(" ", ""))
def uint(v):
    if v <= 0x7F: return bytes([v])
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b
def sint(i): return uint((i << 1) if i >= 0 else ((~i) << 1) | 1)
def st(s): return uint(len(s)) + s
def msg(b): return uint(len(b)) + b
def common(name, i): return (b"\x01" + st(name) + b"\x01" if name else b"\x02") + sint(i) + b"\x00"
def structdef(i, name, fields):
    b = sint(-i) + b"\x03\x01" + common(name, i)
    if fields:
        b += b"\x01" + uint(len(fields))
        for n, t in fields: b += b"\x01" + st(n) + b"\x01" + sint(t) + b"\x00"
    return msg(b + b"\x00\x00")


REQ_DEF = ("2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 02 01 0D 53 65 72 76 69 63 65"
           " 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00")
PING_HDR = "14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00"
PING_DEF = "17 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 00 00"
PING_ARG = "03 FF 84 00"

ts = structdef(67, b"InvokeRequest_Timestamp", [(b"Seconds", 2), (b"Nanos", 2)])
inv = structdef(66, b"InvokeRequest", [(b"Payload", 5), (b"RequestId", 6), (b"XAmznTraceId", 6), (b"Deadline", 67),
                                       (b"InvokedFunctionArn", 6), (b"CognitoIdentityId", 6),
                                       (b"CognitoIdentityPoolId", 6), (b"ClientContext", 5)])
hdr = msg(sint(65) + b"\x01" + st(b"Function.Invoke") + b"\x01\x02\x00")
val = msg(sint(66) + b"\x01" + st(b'{"a":1}') + b"\x01" + st(b"8f3c2a4e-1b6d-4c1f-9e7a-2d5b6c7e8f90") + b"\x01" +
          st(b"Root=1-5f84c7a0-abc") + b"\x01\x01" + sint(1700000000) + b"\x01" + sint(5) + b"\x00" + b"\x01" +
          st(b"arn:aws:lambda:us-east-1:123456789012:function:hello") + b"\x03" + st(b'{"env":{"K":"V"}}') + b"\x00")
mapdef = msg(sint(-69) + b"\x04\x01" + common(b"", 69) + b"\x01" + sint(6) + b"\x01" + sint(68) + b"\x00\x00")

SEEDS = {
    "worked_example_ping": h(" ".join([REQ_DEF, PING_HDR, PING_DEF, PING_ARG, PING_HDR, PING_ARG])),
    "invoke_call": h(REQ_DEF) + hdr + inv + ts + val + hdr + val,
    "top_level_string": h("06 0C 00 03 61 62 63"),
    "repeated_definition": h(" ".join([REQ_DEF, REQ_DEF, PING_HDR])),
    "interface_and_map": structdef(68, b"E", []) + mapdef +
        structdef(65, b"Request", [(b"ServiceMethod", 6), (b"Any", 8), (b"M", 69)]) +
        msg(sint(65) + b"\x01" + st(b"F.P") + b"\x01" + st(b"int64") + sint(2) + b"\x02\x00\x04" + b"\x01\x02" +
            st(b"k") + b"\x00\x00"),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
