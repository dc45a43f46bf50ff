#pragma once

// Reading the process's log lines: "YYYY/MM/DD HH:MM:SS message\n".

#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace process_testing {

struct LogLine {
  std::time_t stamp_as_utc;  // the line's date and time read as if they were UTC
  std::string message;
};

// Splits `text` into log lines; nullopt when any line is not in the layout or
// the text does not end with a newline.
inline std::optional<std::vector<LogLine>> ParseLogLines(const std::string& text) {
  static const std::regex kLine(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([^\n]*)\n)");
  std::vector<LogLine> lines;
  auto position = text.cbegin();
  std::smatch match;
  while (position != text.cend()) {
    if (!std::regex_search(position, text.cend(), match, kLine, std::regex_constants::match_continuous)) {
      return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = std::stoi(match[1]) - 1900;
    parts.tm_mon = std::stoi(match[2]) - 1;
    parts.tm_mday = std::stoi(match[3]);
    parts.tm_hour = std::stoi(match[4]);
    parts.tm_min = std::stoi(match[5]);
    parts.tm_sec = std::stoi(match[6]);
    lines.push_back({timegm(&parts), match[7]});
    position = match[0].second;
  }
  return lines;
}

}  // namespace process_testing
