/*
 * Routes log lines through one sink pointer per thread, which scopes set and restore, so the
 * pointer needs no lock.
 */
#include "fnrt/invocation/log_capture.h"

namespace fnrt::invocation {
namespace {

constinit thread_local LogLineSink* capture = nullptr;

}  // namespace

LogCaptureScope::LogCaptureScope(LogLineSink& sink) : previous_(capture) { capture = &sink; }

// Scopes must end in reverse order, on the thread that began them.
LogCaptureScope::~LogCaptureScope() { capture = previous_; }

void CaptureLogLine(LogLevel level, std::string_view message, std::span<const CapturedLogField> fields) {
  if (capture != nullptr) capture->Add(level, message, fields);
}

bool CapturingLogLines() { return capture != nullptr; }

}  // namespace fnrt::invocation
