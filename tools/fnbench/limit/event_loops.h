#pragma once

// fnbench-limit's --loops N: N epoll loops, each single-threaded over
// non-blocking sockets, each owning the connections it is given for their
// whole life. After every read, the replies of all the calls then whole
// leave in one write; while a peer leaves replies unread, its connection is
// not read.

#include <memory>
#include <thread>
#include <vector>

#include "fnbench/limit/call_framer.h"

namespace fnbench::limit {

class EventLoops {
 public:
  EventLoops();
  ~EventLoops();
  // Starts `count` loops; false with errno set when one cannot be made.
  bool Start(int count, ReplyLayouts& layouts);
  // Hands an accepted, non-blocking connection to the next loop in turn.
  void Add(int fd);

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
  ReplyLayouts* layouts_ = nullptr;
};

}  // namespace fnbench::limit
