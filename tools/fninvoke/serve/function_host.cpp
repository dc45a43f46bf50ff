#include "fninvoke/serve/function_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <utility>

namespace fninvoke {

using namespace std::chrono_literals;

namespace {

// One line on stderr, written whole.
void LogLine(const std::string& text) {
  const std::string line = "fninvoke: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool SamePool(const std::weak_ptr<FunctionPool>& a, const std::shared_ptr<FunctionPool>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

FunctionHost::FunctionHost(HostSettings settings) : settings_(std::move(settings)) {}

FunctionHost::~FunctionHost() = default;

std::string FunctionHost::Start() {
  std::string error;
  auto started = StartProcess(error);
  if (!started) return error;
  Adopt(std::move(*started));
  return "";
}

std::optional<FunctionHost::Started> FunctionHost::StartProcess(std::string& error) {
  const std::string limit = std::to_string(settings_.start_timeout.count()) + " ms (--start-timeout-ms)";
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) return std::nullopt;
  peer::ChildProcess::Options options;
  options.dies_with_parent = true;
  options.environment = settings_.environment;
  Started started;
  started.child = peer::ChildProcess::Start(settings_.program, *port, options, error);
  if (!started.child) {
    error += ", within the start limit of " + limit;
    return std::nullopt;
  }
  if (!peer::WaitUntilAccepting(*started.child, settings_.start_timeout, error)) {
    if (started.child->Running()) {
      error = "the function did not accept on port " + std::to_string(*port) + " within " + limit;
    } else {
      error += ", within the start limit of " + limit;
    }
    started.child->Stop(settings_.stop_grace);
    return std::nullopt;
  }
  started.generation = ++last_generation_;
  started.pool = FunctionPool::Connect(
      *port, kFunctionConnections, settings_.call_timeout,
      [this, generation = started.generation] { AskRestart(generation); }, error);
  if (started.pool == nullptr) {
    started.child->Stop(settings_.stop_grace);
    return std::nullopt;
  }
  return started;
}

void FunctionHost::Adopt(Started started) {
  const pid_t pid = started.child->pid();
  child_ = std::move(started.child);
  std::lock_guard lock(mutex_);
  pool_ = std::move(started.pool);
  pid_ = pid;
  generation_ = started.generation;
  // A restart asked for by the process this one replaces is done.
  restart_wanted_ = false;
  down_reason_.clear();
}

void FunctionHost::AskRestart(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A build that was replaced, and is being stopped, is not started again.
  if (generation != generation_) return;
  restart_wanted_ = true;
  changed_.notify_all();
}

void FunctionHost::Reload() {
  std::lock_guard lock(mutex_);
  reload_wanted_ = true;
  changed_.notify_all();
}

void FunctionHost::Supervise() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || restart_wanted_ || reload_wanted_; });
    if (stopping_) return;
    // A new build replaces a broken process as well as a running one.
    const bool reload = reload_wanted_;
    reload_wanted_ = false;
    if (!reload) {
      restart_wanted_ = false;
      if (given_up_) continue;
    }
    // While a new build starts, calls go on to the one running; a restart
    // holds them until the function is back.
    restarting_ = !reload;
    lock.unlock();
    if (reload) {
      SwitchToNewBuild();
    } else {
      Restart();
    }
    lock.lock();
    restarting_ = false;
    changed_.notify_all();
  }
}

std::string FunctionHost::EndOf(peer::ChildProcess& child) {
  // A process that ended closes its sockets a moment before it can be
  // waited for.
  std::string status;
  bool running = child.Running(&status);
  for (int i = 0; running && i < 50; ++i) {
    std::this_thread::sleep_for(1ms);
    running = child.Running(&status);
  }
  if (!running) {
    child.Stop();
    return status;
  }
  // Still not waitable (a large process takes long to end): stopped now, it
  // tells whether a signal of its own ended it meanwhile.
  const int wait_status = child.Stop(settings_.stop_grace);
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) != SIGTERM)
    return peer::DescribeWaitStatus(wait_status);
  return "";
}

void FunctionHost::Restart() {
  std::shared_ptr<FunctionPool> old;
  {
    std::lock_guard lock(mutex_);
    old = pool_;
    pool_.reset();
    pid_ = -1;
  }
  // Only a process that ran can have crashed; a start that failed before is
  // merely tried again.
  const bool crashed = child_.has_value();
  std::string ended;
  if (child_) {
    ended = EndOf(*child_);
    child_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    ended_pool_ = old;
    ended_how_ = ended;
    changed_.notify_all();
  }
  old.reset();  // the calls still holding it fail as its connections end
  const std::string how = ended.empty() ? "its connection broke" : "it " + ended;
  const auto now = std::chrono::steady_clock::now();
  while (!crashes_.empty() && now - crashes_.front() > 60s) crashes_.pop_front();
  if (crashed && static_cast<int>(crashes_.size()) >= kMostRestartsPerMinute) {
    std::lock_guard lock(mutex_);
    given_up_ = true;
    down_reason_ = "the function was started again " + std::to_string(kMostRestartsPerMinute) +
                   " times within a minute and has stopped again (" + how +
                   "); it is left down until fninvoke serve is restarted" +
                   (settings_.reloads ? " or its executable is replaced" : "");
    return;
  }
  if (crashed) crashes_.push_back(now);
  std::string error;
  auto started = StartProcess(error);
  if (!started) {
    std::lock_guard lock(mutex_);
    down_reason_ = crashed ? "the function stopped (" + how + ") and could not be started again: " + error
                           : "the function could not be started: " + error;
    return;
  }
  Adopt(std::move(*started));
}

void FunctionHost::SwitchToNewBuild() {
  std::string error;
  auto started = StartProcess(error);
  if (!started) {
    LogLine("the new build did not start" + std::string(child_ ? ", the old one goes on serving: " : ": ") +
            error);
    return;
  }
  std::optional<peer::ChildProcess> old_child = std::move(child_);
  std::shared_ptr<FunctionPool> old_pool;
  {
    std::lock_guard lock(mutex_);
    old_pool = pool_;
  }
  const pid_t new_pid = started->child->pid();
  Adopt(std::move(*started));
  {
    // A new build starts with a clean record.
    std::lock_guard lock(mutex_);
    given_up_ = false;
  }
  crashes_.clear();
  if (!old_child) {
    LogLine("the new build serves (pid " + std::to_string(new_pid) + ")");
    return;
  }
  LogLine("the new build serves (pid " + std::to_string(new_pid) + "); pid " +
          std::to_string(old_child->pid()) + " stops after its calls in flight");
  // Calls already sent to the old build may finish, within their timeout.
  const auto give_up = std::chrono::steady_clock::now() + settings_.call_timeout;
  while (old_pool != nullptr && !old_pool->broken() && old_pool->outstanding() > 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(2ms);  // polls the calls that are left, until the timeout
  }
  old_pool.reset();
  old_child->Stop(settings_.stop_grace);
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
  if (child_) child_->Stop(settings_.stop_grace);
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
  changed_.wait_for(lock, settings_.start_timeout + 1s,
                    [&] { return stopping_ || (!restart_wanted_ && !restarting_); });
  if (pool_ != nullptr && !pool_->broken()) return pool_;
  reason = down_reason_.empty() ? "the function is being started again" : down_reason_;
  return nullptr;
}

std::string FunctionHost::HowItEnded(const std::shared_ptr<FunctionPool>& pool) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 2s, [&] { return stopping_ || SamePool(ended_pool_, pool); });
  return SamePool(ended_pool_, pool) ? ended_how_ : "";
}

bool FunctionHost::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

pid_t FunctionHost::pid() {
  std::lock_guard lock(mutex_);
  return pid_;
}

}  // namespace fninvoke
