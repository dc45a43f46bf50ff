/*
 * Gives the process known signal behaviour at startup, whatever it inherited: dispositions are set
 * process-wide, the mask on the calling thread.
 */
#include "fnrt/server/process_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace fnrt::server {
namespace {

void SetDisposition(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void SetUpProcessSignals() {
  SetDisposition(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    SetDisposition(signal_number, SIG_DFL);
    sigaddset(&ending, signal_number);
  }
  // SIG_UNBLOCK removes just these three signals and leaves the rest of the mask alone.
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

}  // namespace fnrt::server
