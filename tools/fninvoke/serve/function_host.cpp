#include "fninvoke/serve/function_host.h"

#include <sys/wait.h>

#include <csignal>
#include <thread>
#include <utility>

namespace fninvoke {

using namespace std::chrono_literals;

namespace {
// How long a function may take from exec until it accepts.
constexpr auto kStartLimit = 10s;
}  // namespace

FunctionHost::FunctionHost(std::vector<std::string> program, std::chrono::milliseconds call_timeout)
    : program_(std::move(program)), call_timeout_(call_timeout) {}

FunctionHost::~FunctionHost() = default;

std::string FunctionHost::Start() { return StartProcess(); }

std::string FunctionHost::StartProcess() {
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) return error;
  peer::ChildProcess::Options options;
  options.dies_with_parent = true;
  auto child = peer::ChildProcess::Start(program_, *port, options, error);
  if (!child) return error;
  if (!peer::WaitUntilAccepting(*child, kStartLimit, error)) return error;
  auto pool = FunctionPool::Connect(
      *port, kFunctionConnections, call_timeout_, [this] { AskRestart(); }, error);
  if (pool == nullptr) return error;
  const pid_t pid = child->pid();
  child_ = std::move(child);
  std::lock_guard lock(mutex_);
  pool_ = std::move(pool);
  pid_ = pid;
  down_reason_.clear();
  return "";
}

void FunctionHost::AskRestart() {
  std::lock_guard lock(mutex_);
  restart_wanted_ = true;
  changed_.notify_all();
}

void FunctionHost::Supervise() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || restart_wanted_; });
    if (stopping_) return;
    restart_wanted_ = false;
    if (given_up_) continue;
    restarting_ = true;
    lock.unlock();
    Restart();
    lock.lock();
    restarting_ = false;
    changed_.notify_all();
  }
}

void FunctionHost::Restart() {
  std::shared_ptr<FunctionPool> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(pool_);
    pid_ = -1;
  }
  old.reset();  // the calls still holding it fail as its connections end
  std::string ended = "its connection broke";
  if (child_) {
    // A process that ended closes its sockets a moment before it can be
    // waited for.
    std::string status;
    bool running = child_->Running(&status);
    for (int i = 0; running && i < 50; ++i) {
      std::this_thread::sleep_for(1ms);
      running = child_->Running(&status);
    }
    if (!running) {
      ended = "it " + status;
      child_->Stop();
    } else {
      // Still not waitable (a large process takes long to end): stopped
      // now, it tells whether a signal of its own ended it meanwhile.
      const int wait_status = child_->Stop();
      if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) != SIGTERM) {
        ended = "it " + peer::DescribeWaitStatus(wait_status);
      }
    }
    child_.reset();
  }
  const auto now = std::chrono::steady_clock::now();
  while (!restarts_.empty() && now - restarts_.front() > 60s) restarts_.pop_front();
  if (static_cast<int>(restarts_.size()) >= kMostRestartsPerMinute) {
    std::lock_guard lock(mutex_);
    given_up_ = true;
    down_reason_ = "the function was started again " + std::to_string(kMostRestartsPerMinute) +
                   " times within a minute and has stopped again (" + ended +
                   "); it is left down until fninvoke serve is restarted";
    return;
  }
  restarts_.push_back(now);
  if (std::string error = StartProcess(); !error.empty()) {
    std::lock_guard lock(mutex_);
    down_reason_ = "the function stopped (" + ended + ") and could not be started again: " + error;
  }
}

void FunctionHost::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

void FunctionHost::Shutdown() {
  std::shared_ptr<FunctionPool> pool;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    given_up_ = true;
    down_reason_ = "fninvoke serve is stopping";
    pool = std::move(pool_);
    pid_ = -1;
    changed_.notify_all();
  }
  pool.reset();
  if (child_) child_->Stop();
  child_.reset();
}

std::shared_ptr<FunctionPool> FunctionHost::Pool(std::string& reason) {
  std::unique_lock lock(mutex_);
  if (!given_up_ && !stopping_ && (pool_ == nullptr || pool_->broken())) {
    // A pool that broke asks for a restart itself; one that could not be
    // made at the last restart is tried again for this call.
    restart_wanted_ = true;
    changed_.notify_all();
  }
  changed_.wait_for(lock, kStartLimit + 5s, [&] { return stopping_ || (!restart_wanted_ && !restarting_); });
  if (pool_ != nullptr && !pool_->broken()) return pool_;
  reason = down_reason_.empty() ? "the function is being started again" : down_reason_;
  return nullptr;
}

pid_t FunctionHost::pid() {
  std::lock_guard lock(mutex_);
  return pid_;
}

}  // namespace fninvoke
