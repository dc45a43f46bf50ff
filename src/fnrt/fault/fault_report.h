#pragma once

// What the fault catcher tells of a fault it stopped: the raised value in
// words, its type, and the stack of the code that raised it. Plain values of
// this layer; the layer that answers the call makes its own record of them.

#include <cstddef>
#include <string>
#include <vector>

namespace fnrt::fault {

// The most frames a report lists.
inline constexpr std::size_t kMaxStackFrames = 32;

// One frame of a trace: the source file (trimmed as FormatFrame says), the
// line (0 when unknown) and the function's name within its package.
struct StackFrame {
  std::string path;
  int line = 0;
  std::string label;
};

struct FaultReport {
  std::string message;             // what the raised value says
  std::string type;                // its bare type name: "runtime_error", "HardwareFault"
  std::vector<StackFrame> frames;  // innermost first, at most kMaxStackFrames
};

}  // namespace fnrt::fault
