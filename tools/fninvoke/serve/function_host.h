#pragma once

// The function that fninvoke serve keeps running: started on a free port,
// called through a FunctionPool, and started again when its connections
// break (it crashed, or closed them). Restarts are bounded: past
// kMostRestartsPerMinute crashes within a minute it is left down until a new
// build arrives (Reload) or serve is restarted, and every call is told why.
//
// Reload starts a new build beside the one running; once it accepts, calls
// go to it, and the old one is stopped when its calls in flight have ended
// (or after the call timeout).
//
// Starting and stopping happen only on the thread that runs Supervise(), the
// one that lives for the whole of serve: the function is tied to that
// thread's life (it is killed when the thread ends, the whole process with
// it), so no short-lived thread may start it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

struct HostSettings {
  std::vector<std::string> program;
  std::vector<std::string> environment;  // NAME=value for the function
  std::chrono::milliseconds call_timeout{10000};
  std::chrono::milliseconds start_timeout{10000};  // from exec until it accepts
  std::chrono::milliseconds stop_grace{1500};      // SIGTERM to SIGKILL
  bool reloads = false;                            // new builds are watched for
};

class FunctionHost {
 public:
  explicit FunctionHost(HostSettings settings);
  ~FunctionHost();

  // Starts the function the first time, on the calling thread, which must
  // then run Supervise(). Empty, or why it could not start.
  std::string Start();

  // Restarts the function whenever that is asked for, and starts the new
  // build when a reload is, until Stop().
  void Supervise();
  // Ends Supervise(); the function is stopped by Shutdown().
  void Stop();
  // Fails what is outstanding and stops the function. On the thread of Start.
  void Shutdown();
  // Asks for the new build to be started beside the running one. From any
  // thread.
  void Reload();

  // The pool to call the function through, waiting while it is started
  // again; null with `reason` when it is down.
  std::shared_ptr<FunctionPool> Pool(std::string& reason);

  // How the process behind `pool` ended ("was killed by signal 9
  // (SIGKILL)"), once the supervisor has seen it, waiting a little for
  // that; empty when unknown.
  std::string HowItEnded(const std::shared_ptr<FunctionPool>& pool);

  // True once serve has begun to stop.
  bool stopping();

  // The function's process id, or -1 while none runs.
  pid_t pid();

 private:
  // A started process and its pool, not yet the current one.
  struct Started {
    std::optional<peer::ChildProcess> child;
    std::shared_ptr<FunctionPool> pool;
    std::uint64_t generation = 0;
  };
  std::optional<Started> StartProcess(std::string& error);  // on the supervising thread, without mutex_
  void Adopt(Started started);                              // makes it the current one
  void Restart();
  void SwitchToNewBuild();
  void AskRestart(std::uint64_t generation);
  std::string EndOf(peer::ChildProcess& child);

  const HostSettings settings_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<FunctionPool> pool_;
  std::optional<peer::ChildProcess> child_;  // touched only on the supervising thread
  pid_t pid_ = -1;
  std::uint64_t generation_ = 0;  // of the current process; a pool that breaks names its own
  std::uint64_t last_generation_ = 0;
  bool restart_wanted_ = false;
  bool reload_wanted_ = false;
  bool restarting_ = false;
  bool stopping_ = false;
  bool given_up_ = false;
  std::string down_reason_;                 // why there is no pool
  std::weak_ptr<FunctionPool> ended_pool_;  // the last pool whose process ended, and how
  std::string ended_how_;
  std::deque<std::chrono::steady_clock::time_point> crashes_;
};

}  // namespace fninvoke
