#pragma once

// The function that fninvoke serve keeps running: started on a free port,
// called through a FunctionPool, and started again when its connections
// break (it ended, or closed them). Restarts are bounded: past
// kMostRestartsPerMinute within a minute it is left down for good, and every
// call is told why.
//
// Starting and stopping happen only on the thread that runs Supervise(), the
// one that lives for the whole of serve: the function is tied to that
// thread's life (it is killed when the thread ends, the whole process with
// it), so no short-lived thread may start it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fninvoke/serve/function_pool.h"
#include "peer/process.h"

namespace fninvoke {

inline constexpr int kMostRestartsPerMinute = 3;
inline constexpr int kFunctionConnections = 4;

class FunctionHost {
 public:
  FunctionHost(std::vector<std::string> program, std::chrono::milliseconds call_timeout);
  ~FunctionHost();

  // Starts the function the first time, on the calling thread, which must
  // then run Supervise(). Empty, or why it could not start.
  std::string Start();

  // Restarts the function whenever that is asked for, until Stop().
  void Supervise();
  // Ends Supervise(); the function is stopped by Shutdown().
  void Stop();
  // Fails what is outstanding and stops the function. On the thread of Start.
  void Shutdown();

  // The pool to call the function through, waiting while it is started
  // again; null with `reason` when it is down.
  std::shared_ptr<FunctionPool> Pool(std::string& reason);

  // The function's process id, or -1 while none runs.
  pid_t pid();

 private:
  std::string StartProcess();  // on the supervising thread, without mutex_
  void Restart();
  void AskRestart();

  const std::vector<std::string> program_;
  const std::chrono::milliseconds call_timeout_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<FunctionPool> pool_;
  std::optional<peer::ChildProcess> child_;  // touched only on the supervising thread
  pid_t pid_ = -1;
  bool restart_wanted_ = false;
  bool restarting_ = false;
  bool stopping_ = false;
  bool given_up_ = false;
  std::string down_reason_;  // why there is no pool
  std::deque<std::chrono::steady_clock::time_point> restarts_;
};

}  // namespace fninvoke
