#pragma once

// Reading the process's log lines: "YYYY/MM/DD HH:MM:SS message\n".

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace process_testing {

struct LogLine {
  std::time_t stamp_as_utc;  // the line's date and time read as if they were UTC
  std::string message;
};

// Reads the number at text[at, at+width) when all of it is digits.
inline std::optional<int> Digits(const std::string& text, size_t at, size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Splits `text` into log lines; nullopt when any line is not in the layout or
// the text does not end with a newline.
inline std::optional<std::vector<LogLine>> ParseLogLines(const std::string& text) {
  // "YYYY/MM/DD HH:MM:SS ": the fields and the separator after each.
  struct Field {
    size_t at, width;
    char after;
  };
  static constexpr Field kFields[] = {{0, 4, '/'},  {5, 2, '/'},  {8, 2, ' '},
                                      {11, 2, ':'}, {14, 2, ':'}, {17, 2, ' '}};
  constexpr size_t kStampSize = 20;
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos || end - start < kStampSize) return std::nullopt;
    int values[6];
    for (size_t i = 0; i < 6; ++i) {
      const Field& field = kFields[i];
      const std::optional<int> value = Digits(text, start + field.at, field.width);
      if (!value || text[start + field.at + field.width] != field.after) return std::nullopt;
      values[i] = *value;
    }
    std::tm parts{};
    parts.tm_year = values[0] - 1900;
    parts.tm_mon = values[1] - 1;
    parts.tm_mday = values[2];
    parts.tm_hour = values[3];
    parts.tm_min = values[4];
    parts.tm_sec = values[5];
    lines.push_back({timegm(&parts), text.substr(start + kStampSize, end - start - kStampSize)});
    start = end + 1;
  }
  return lines;
}

}  // namespace process_testing
