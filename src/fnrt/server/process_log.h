#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "fnrt/base/error.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/server/log_time_zone.h"

namespace fnrt::server {

// How the process log writes a line.
enum class ProcessLogForm {
  kPlain,  // "YYYY/MM/DD HH:MM:SS message\n", in the log's time zone
  // {"time":"2026-12-21T11:23:57.123Z","level":"ERROR","request_id":null,"message":"..."}
  // for a function whose handler log writes JSON: its runtime lines then fit
  // the stream of its handler's lines. The message is the plain line's text
  // without its newline; the time is UTC, whatever the zone.
  kJson,
};

// The process log: lines on standard error in the layout
// "YYYY/MM/DD HH:MM:SS message\n", with no levels and no prefix, or in the
// JSON form above. Each line is written whole, in one write(2), under the
// log's lock, so lines from different threads never interleave.
class ProcessLog final : public rpc::LogSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A log writing to `fd` (not owned), stamping lines with `clock` in `zone`.
  ProcessLog(int fd, Clock clock, LogTimeZone zone, ProcessLogForm form = ProcessLogForm::kPlain);

  // Writes one line: the timestamp, a space, the message, and a newline unless
  // the message already ends with one. An empty message still makes a line.
  void WriteLine(std::string_view message) override;

  // Writes the line, then ends the process at once with exit status 1: no
  // destructors, no exit handlers, no flushing of anything else.
  [[noreturn]] void FatalLine(std::string_view message);

  // The line as WriteLine writes it, stamped with `when`.
  std::string FormatLine(std::chrono::system_clock::time_point when, std::string_view message) const;

 private:
  const int fd_;
  const Clock clock_;
  const LogTimeZone zone_;
  const ProcessLogForm form_;
  std::mutex mutex_;
};

// Composing a message from parts. A part is text (anything convertible to
// std::string_view), an error value (written as its message; "<nil>" when
// null), a bool or a number.
namespace log_internal {

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <class T>
void AppendPart(std::string& out, const T& part) {
  if constexpr (Text<T>) {
    out.append(std::string_view(part));
  } else if constexpr (std::same_as<T, base::Error>) {
    out.append(part ? std::string_view(part.message()) : std::string_view("<nil>"));
  } else if constexpr (std::same_as<T, bool>) {
    out.append(part ? "true" : "false");
  } else {
    static_assert(std::is_arithmetic_v<T>, "a log part is text, an error value, a bool or a number");
    out.append(std::to_string(part));
  }
}

}  // namespace log_internal

// The parts one after another, with a single space between two neighbouring
// parts only when neither of them is text: Joined("port ", 80) is "port 80",
// Joined(1, 2) is "1 2".
template <class... Parts>
std::string Joined(const Parts&... parts) {
  std::string out;
  bool previous_is_text = true;  // no space before the first part
  bool first = true;
  (
      [&] {
        constexpr bool is_text = log_internal::Text<Parts>;
        if (!first && !previous_is_text && !is_text) out.push_back(' ');
        log_internal::AppendPart(out, parts);
        previous_is_text = is_text;
        first = false;
      }(),
      ...);
  return out;
}

}  // namespace fnrt::server
