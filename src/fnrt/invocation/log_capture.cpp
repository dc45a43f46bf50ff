#include "fnrt/invocation/log_capture.h"

namespace fnrt::invocation {
namespace {

constinit thread_local std::vector<CapturedLogLine>* capture = nullptr;

}  // namespace

LogCaptureScope::LogCaptureScope(std::vector<CapturedLogLine>& lines) : previous_(capture) {
  capture = &lines;
}

LogCaptureScope::~LogCaptureScope() { capture = previous_; }

void CaptureLogLine(LogLevel level, std::string_view message,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  if (capture == nullptr) return;
  CapturedLogLine line{level, std::string(message), {}};
  for (const auto& [key, value] : fields) line.fields.emplace_back(key, value);
  capture->push_back(std::move(line));
}

bool CapturingLogLines() { return capture != nullptr; }

}  // namespace fnrt::invocation
