#include "fnrt/rpc/internal/socket_buffers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "fnrt/rpc/internal/socket_connection.h"
#include "fnrt/valuestream/stream_io.h"
#include "support/blocked_thread.h"
#include "support/eventually.h"

namespace fnrt::rpc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using test_support::Eventually;

// A connected pair: ours is adopted by a SocketConnection, the peer's end is
// a plain blocking descriptor.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = std::make_shared<SocketConnection>(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // Whatever the peer can read without waiting.
  Bytes PeerReadsNow() const {
    Bytes out(1 << 16);
    ssize_t n = ::recv(peer, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  Bytes PeerReads(std::size_t size) const {
    Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(peer, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  std::shared_ptr<SocketConnection> ours;
  int peer = -1;
};

Bytes Sequence(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(SocketWriteBuffer, BytesLeaveOnlyWhenFlushedOrFullAndInOrder) {
  Pair pair;
  SocketWriteBuffer writer(pair.ours);
  const Bytes small = {1, 2, 3};
  ASSERT_TRUE(writer.Write(small).ok());
  EXPECT_TRUE(pair.PeerReadsNow().empty());
  ASSERT_TRUE(writer.Flush().ok());
  EXPECT_EQ(pair.PeerReadsNow(), small);

  // A write that does not fit pushes out what is buffered first; one of a
  // whole buffer or more goes out directly behind it.
  const Bytes front = Sequence(4000), big = Sequence(5000);
  ASSERT_TRUE(writer.Write(front).ok());
  ASSERT_TRUE(writer.Write(big).ok());
  EXPECT_EQ(writer.buffered(), 0u);
  Bytes expected = front;
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(pair.PeerReads(expected.size()), expected);
}

TEST(SocketWriteBuffer, FirstSendFailureSticksAndLaterWritesSendNothing) {
  Pair pair;
  SocketWriteBuffer writer(pair.ours);
  ::close(pair.peer);
  pair.peer = -1;
  const Bytes bytes = {9, 9};
  ASSERT_TRUE(writer.Write(bytes).ok());  // only buffered so far
  Error first = writer.Flush();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.message(), "write: broken pipe");
  Error later_write = writer.Write(bytes);
  Error later_flush = writer.Flush();
  EXPECT_EQ(later_write, first);
  EXPECT_EQ(later_flush, first);
  EXPECT_EQ(writer.buffered(), 0u);
}

TEST(SocketWriteBuffer, AFailureOfASendFromElsewhereShowsAtTheNextFlushAndSticks) {
  Pair pair;
  SocketWriteBuffer writer(pair.ours);
  ::close(pair.peer);
  pair.peer = -1;
  const Bytes bytes = {9, 9};
  const Error elsewhere = pair.ours->Send(std::span<const std::uint8_t>(bytes));  // not through the buffer
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(writer.Write(bytes).ok()) << "a write does not take the connection's lock";
  EXPECT_EQ(writer.Flush(), elsewhere);
  EXPECT_EQ(writer.buffered(), 0u);
  EXPECT_EQ(writer.Write(bytes), elsewhere);
}

TEST(SocketConnection, WhatTheSocketCannotTakeIsQueuedInOrderAndSentWhenWritable) {
  Pair pair;
  // Far more than the socket buffers hold while the peer is not reading.
  const Bytes chunk = Sequence(64 * 1024);
  constexpr int kChunks = 64;
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(pair.ours->Send(chunk).ok());
  EXPECT_GT(pair.ours->queued_bytes(), 0u) << "the peer read nothing, yet nothing was queued";
  EXPECT_FALSE(pair.ours->SendQueued()) << "the socket took everything with no one reading";

  std::thread reader([&] {
    for (int i = 0; i < kChunks; ++i) ASSERT_EQ(pair.PeerReads(chunk.size()), chunk) << "chunk " << i;
  });
  pair.ours->SendQueuedWaiting();
  reader.join();
  EXPECT_EQ(pair.ours->queued_bytes(), 0u);
  EXPECT_TRUE(pair.ours->write_error().ok());
}

// Two-part sends (a reply's header and its large body in one gathered
// write) while the peer does not read: the socket cuts somewhere in the
// first part or the second, and what it does not take is queued in order.
TEST(SocketConnection, GatheredPartsLeaveInOrderWhereverTheSocketCutsThem) {
  Pair pair;
  Bytes expected;
  for (std::size_t i = 0; i < 48; ++i) {
    const Bytes first = Sequence(1000 + i * 613), second = Sequence(40000 + i * 997);
    ASSERT_TRUE(pair.ours->Send({first, second}).ok());
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
  }
  EXPECT_GT(pair.ours->queued_bytes(), 0u);
  std::thread sender([&] { pair.ours->SendQueuedWaiting(); });
  EXPECT_EQ(pair.PeerReads(expected.size()), expected);
  sender.join();
  EXPECT_EQ(pair.ours->queued_bytes(), 0u);
}

TEST(SocketConnection, PeerGoneWhileBytesAreQueuedFailsLaterSends) {
  Pair pair;
  const Bytes chunk = Sequence(64 * 1024);
  while (pair.ours->queued_bytes() == 0) ASSERT_TRUE(pair.ours->Send(chunk).ok());
  ::close(pair.peer);
  pair.peer = -1;
  EXPECT_TRUE(pair.ours->SendQueued()) << "a failed send leaves nothing to wait for";
  EXPECT_FALSE(pair.ours->write_error().ok());
  EXPECT_EQ(pair.ours->queued_bytes(), 0u);
  EXPECT_EQ(pair.ours->Send(chunk), pair.ours->write_error());
}

// A read that comes back short has most likely emptied the socket: the
// next ReadArrived says nothing has arrived without asking again, until
// the reader is told bytes may have come.
TEST(SocketReadBuffer, ReadArrivedNeverWaitsAndTrustsAShortReadUntilTold) {
  Pair pair;
  SocketReadBuffer reader(pair.ours);
  std::uint8_t into[100];
  std::size_t got = 0;
  ASSERT_TRUE(reader.ReadArrived(into, got).ok());
  EXPECT_EQ(got, 0u) << "nothing was sent";
  reader.MayHaveArrived();
  const Bytes first = Sequence(60);
  ASSERT_EQ(::send(pair.peer, first.data(), first.size(), 0), 60);
  ASSERT_TRUE(reader.ReadArrived(into, got).ok());
  ASSERT_EQ(got, 60u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), into));
  ASSERT_EQ(::send(pair.peer, first.data(), first.size(), 0), 60);
  ASSERT_TRUE(reader.ReadArrived(into, got).ok());
  EXPECT_EQ(got, 0u) << "asked the socket again after a short read";
  reader.MayHaveArrived();
  ASSERT_TRUE(reader.ReadArrived(into, got).ok());
  EXPECT_EQ(got, 60u);
  ::shutdown(pair.peer, SHUT_WR);
  reader.MayHaveArrived();
  EXPECT_TRUE(reader.ReadArrived(into, got).Is(base::ErrorCode::kEndOfStream));
}

// A wait between messages buffers what came, or leaves the end or the
// error it met to the next read.
TEST(SocketReadBuffer, AwaitBytesBuffersWhatComesAndLeavesTheEndOrAnErrorToTheNextRead) {
  Pair pair;
  SocketReadBuffer reader(pair.ours);
  EXPECT_FALSE(reader.AwaitBytes(1ms)) << "nothing was sent";
  const Bytes sent = Sequence(60);
  ASSERT_EQ(::send(pair.peer, sent.data(), sent.size(), 0), 60);
  ASSERT_TRUE(reader.AwaitBytes(1ms));
  EXPECT_EQ(reader.buffered(), 60u);
  std::uint8_t into[100];
  std::size_t got = 0;
  ASSERT_TRUE(reader.ReadArrived(into, got).ok());
  ASSERT_EQ(got, 60u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), into));
  ::shutdown(pair.peer, SHUT_WR);
  ASSERT_TRUE(reader.AwaitBytes(1ms));
  EXPECT_TRUE(reader.ReadArrived(into, got).Is(base::ErrorCode::kEndOfStream));

  // A peer that goes away with our bytes unread resets the connection:
  // the read after the wait says so, once.
  Pair reset;
  SocketReadBuffer reset_reader(reset.ours);
  ASSERT_TRUE(reset.ours->Send(sent).ok());
  ::close(reset.peer);
  reset.peer = -1;
  ASSERT_TRUE(reset_reader.AwaitBytes(1ms));
  Error error = reset_reader.ReadArrived(into, got);
  EXPECT_EQ(error.message(), "read: connection reset by peer");
  EXPECT_EQ(got, 0u);
}

TEST(SocketReadBuffer, ReadsInPiecesThenEndOfStream) {
  Pair pair;
  SocketReadBuffer reader(pair.ours);
  const Bytes sent = Sequence(10000);
  ASSERT_EQ(::send(pair.peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  ::shutdown(pair.peer, SHUT_WR);
  Bytes received;
  std::uint8_t piece[1000];
  for (;;) {
    std::size_t got = 0;
    Error error = reader.Read(piece, got);
    if (error) {
      EXPECT_TRUE(error.Is(base::ErrorCode::kEndOfStream)) << error.message();
      EXPECT_EQ(got, 0u);
      break;
    }
    ASSERT_GT(got, 0u);
    received.insert(received.end(), piece, piece + got);
  }
  EXPECT_EQ(received, sent);
}

// The two waiting reads: the one that waits for readability and then
// reads, and the one that waits in the socket's read itself, with a limit
// (long here: only the close may end it).
struct WaitingRead {
  const char* name;
  long waits_in;  // the system call it sleeps in
  std::function<Error(SocketConnection&, std::span<std::uint8_t>, std::size_t&)> read;
};
const WaitingRead kWaitingReads[] = {
    {"Receive", SYS_ppoll,
     [](SocketConnection& c, std::span<std::uint8_t> into, std::size_t& got) {
       return c.Receive(into, got);
     }},
    {"ReceiveWithin", SYS_recvfrom,
     [](SocketConnection& c, std::span<std::uint8_t> into, std::size_t& got) {
       return c.ReceiveWithin(into, std::chrono::seconds(60), got);
     }},
};

class WaitingReadTest : public ::testing::TestWithParam<WaitingRead> {};

TEST_P(WaitingReadTest, CloseWakesABlockedReadAndHappensOnce) {
  Pair pair;
  Error read_result;
  std::atomic<pid_t> reader_id{0};
  std::thread reader([&] {
    reader_id = test_support::ThisThreadId();
    std::uint8_t byte;
    std::size_t got = 0;
    read_result = GetParam().read(*pair.ours, {&byte, 1}, got);
  });
  // Closed only once the read waits for bytes: a close before it would end
  // the read without waking anything.
  ASSERT_TRUE(test_support::Eventually([&] { return reader_id != 0; }));
  const bool blocked = test_support::SleepsIn(reader_id, GetParam().waits_in);
  EXPECT_TRUE(pair.ours->Close().ok());
  reader.join();
  ASSERT_TRUE(blocked) << GetParam().name << " did not wait for bytes";
  EXPECT_TRUE(read_result.Is(base::ErrorCode::kEndOfStream)) << read_result.message();
  EXPECT_TRUE(pair.ours->closed());
  EXPECT_TRUE(pair.ours->Close().ok());
  const Bytes bytes = {1};
  EXPECT_TRUE(pair.ours->Send(bytes));
  EXPECT_TRUE(pair.PeerReadsNow().empty());
}

INSTANTIATE_TEST_SUITE_P(SocketConnection, WaitingReadTest, ::testing::ValuesIn(kWaitingReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketConnection, ReceiveWithinReadsWhatComesAndRunsOutOfTimeWithoutAnError) {
  Pair pair;
  std::uint8_t into[100];
  std::size_t got = 1;
  ASSERT_TRUE(pair.ours->ReceiveWithin(into, 1ms, got).ok());
  EXPECT_EQ(got, 0u) << "nothing was sent";

  std::atomic<pid_t> reader_id{0};
  Error read_result;
  std::thread reader([&] {
    reader_id = test_support::ThisThreadId();
    read_result = pair.ours->ReceiveWithin(into, 60s, got);
  });
  ASSERT_TRUE(test_support::Eventually([&] { return reader_id != 0; }));
  ASSERT_TRUE(test_support::SleepsIn(reader_id, SYS_recvfrom));
  const Bytes sent = Sequence(60);
  ASSERT_EQ(::send(pair.peer, sent.data(), sent.size(), 0), 60);
  reader.join();
  ASSERT_TRUE(read_result.ok()) << read_result.message();
  ASSERT_EQ(got, 60u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), into));

  // Running out of time leaves the connection as it was.
  ASSERT_TRUE(pair.ours->ReceiveWithin(into, 1ms, got).ok());
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(::send(pair.peer, sent.data(), 10, 0), 10);
  ASSERT_TRUE(pair.ours->ReceiveWithin(into, 1ms, got).ok());
  EXPECT_EQ(got, 10u);
  ::shutdown(pair.peer, SHUT_WR);
  EXPECT_TRUE(pair.ours->ReceiveWithin(into, 1ms, got).Is(base::ErrorCode::kEndOfStream));
}

// The socket waits in ReceiveWithin alone: after one, a read of what has
// arrived and a send to a peer that does not read still return at once.
TEST(SocketConnection, AfterAReadThatWaitsOtherReadsAndSendsStillNeverWait) {
  Pair pair;
  std::uint8_t into[100];
  std::size_t got = 1;
  ASSERT_TRUE(pair.ours->ReceiveWithin(into, 1ms, got).ok());
  ASSERT_TRUE(pair.ours->ReceiveArrived(into, got).ok());
  EXPECT_EQ(got, 0u);
  const Bytes chunk = Sequence(64 * 1024);
  for (int i = 0; i < 64 && pair.ours->queued_bytes() == 0; ++i) ASSERT_TRUE(pair.ours->Send(chunk).ok());
  EXPECT_GT(pair.ours->queued_bytes(), 0u) << "the socket took everything with no one reading";
  EXPECT_FALSE(pair.ours->SendQueued());
}

TEST(SocketConnection, DescriptorIsReleasedOnlyByTheLastHolder) {
  Pair pair;
  const int fd = pair.ours->fd();
  std::shared_ptr<SocketConnection> late_call = pair.ours;
  ASSERT_TRUE(pair.ours->Close().ok());
  pair.ours.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "released while a holder remained";
  late_call.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace fnrt::rpc
