#include "fnrt/invocation/log_capture.h"

namespace fnrt::invocation {
namespace {

constinit thread_local std::vector<CapturedLogLine>* capture = nullptr;

}  // namespace

LogCaptureScope::LogCaptureScope(std::vector<CapturedLogLine>& lines) : previous_(capture) {
  capture = &lines;
}

LogCaptureScope::~LogCaptureScope() { capture = previous_; }

void CaptureLogLine(CapturedLogLine line) {
  if (capture != nullptr) capture->push_back(std::move(line));
}

bool CapturingLogLines() { return capture != nullptr; }

}  // namespace fnrt::invocation
