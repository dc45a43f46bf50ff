#include "fnrt/fault/internal/stall_watchdog.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

namespace fnrt::fault::fault_internal {

void EndIfStalled(void (*on_stall)(int)) {
  struct sigaction action {};
  action.sa_handler = on_stall;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  // The calling thread takes the alarm if nothing else does.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(kStallSeconds);
}

}  // namespace fnrt::fault::fault_internal
