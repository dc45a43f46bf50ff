/*
 * Carries one SIGTERM from its arrival to the end of the process, with the author's hook run in
 * between. HoldTermination blocks the signal, so it stays pending and can be read from a signalfd.
 * WatchTermination opens that descriptor and an eventfd, then leaves both to a detached Watch
 * thread. Watch starts the hook on a second thread, which reports back through the eventfd, and
 * one poll covers hook, signal and budget.
 */
#include "fnrt/server/shutdown_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "fnrt/base/system_error_text.h"
#include "fnrt/fault/fault_catcher.h"

namespace fnrt::server {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGTERM with its default disposition, raised on this thread and let
// through: the process ends as if no hook had been set.
[[noreturn]] void EndByTermination() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // SIGTERM is still blocked on this thread, so raise only leaves it pending. The unblock below
  // delivers it, by which time the default disposition must be in place.
  sigaction(SIGTERM, &action, nullptr);
  raise(SIGTERM);
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + SIGTERM);  // not reached: the signal ends the process first
}

void RunHook(const std::function<void()>& hook, int done_fd, ProcessLog& log) {
  fault::PrepareThreadForFaults();
  // The failure is logged before done_fd is written, because that write lets Watch end the process
  // and a later line could be lost.
  if (const std::string failure = RunShutdownHook(hook); !failure.empty()) log.WriteLine(failure);
  const std::uint64_t one = 1;
  (void)!write(done_fd, &one, sizeof one);
}

void Watch(int signals, int hook_done, std::function<void()> hook, std::chrono::milliseconds budget,
           ProcessLog& log) {
  pollfd first{signals, POLLIN, 0};
  while (poll(&first, 1, -1) < 0 && errno == EINTR) {
  }
  // Reading takes the first SIGTERM off the queue. Left there, it would make the poll below return
  // at once, as if a second one had come.
  signalfd_siginfo info{};
  (void)!read(signals, &info, sizeof info);

  try {
    std::thread(RunHook, std::move(hook), hook_done, std::ref(log)).detach();
  } catch (const std::exception&) {
    log.WriteLine("shutdown hook not run: no thread for it");
    EndByTermination();
  }

  pollfd ends[2] = {{hook_done, POLLIN, 0}, {signals, POLLIN, 0}};
  // A fixed end time, so a poll restarted after EINTR waits only for what is left of the budget.
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down would give 0 and report
    // an overrun early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int ready = poll(ends, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      log.WriteLine(ShutdownHookOverranLine(budget));
    }
    EndByTermination();  // the hook returned, a second SIGTERM came, or the budget is spent
  }
}

}  // namespace

std::string FailureLine(std::string_view what, std::string_view message, std::string_view type) {
  std::string line;
  line.reserve(what.size() + message.size() + type.size() + 3);
  line.append(what).append(message).append(" (").append(type).push_back(')');
  return line;
}

std::string RunShutdownHook(const std::function<void()>& hook) {
  if (auto fault = fault::CatchFaults(hook))
    return FailureLine("shutdown hook failed: ", fault->message, fault->type);
  return std::string();
}

std::string ShutdownHookOverranLine(std::chrono::milliseconds budget) {
  return "shutdown hook did not finish within " + std::to_string(budget.count()) + " ms";
}

void HoldTermination() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Error WatchTermination(std::function<void()> hook, std::chrono::milliseconds budget, ProcessLog& log) {
  const sigset_t set = TerminationSet();
  // Without a watch, SIGTERM must end the process at once again.
  const auto fail = [&set](std::string text) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return base::Error::Text(std::move(text));
  };
  const int signals = signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) return fail("signalfd: " + base::SystemErrorText(errno));
  const int hook_done = eventfd(0, EFD_CLOEXEC);
  if (hook_done < 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    close(signals);
    return fail("eventfd: " + base::SystemErrorText(error));
  }
  try {
    // Lives as long as the process: the descriptors are never closed.
    std::thread(Watch, signals, hook_done, std::move(hook), budget, std::ref(log)).detach();
  } catch (const std::exception&) {
    close(signals);
    close(hook_done);
    return fail("no thread for it");
  }
  return base::Error();
}

}  // namespace fnrt::server
