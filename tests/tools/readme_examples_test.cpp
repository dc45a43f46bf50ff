// The README's fninvoke examples, run against a started function, give the
// output the README shows.
//
// An example is a line of an indented block that starts with "$ " (the
// command), followed by the lines of its output up to the block's end or the
// next "$ " line. A line "..." in the output stands for any number of lines.
// Commands that do not start with build/fninvoke (./run.sh, kill) are not run
// here. In the commands, words starting with build/ name the build tree, and
// the port after --port is replaced by the started function's.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "peer/process.h"
#include "tools/run_command.h"

namespace {

const std::string kBin = FN_BINARY_DIR;
const std::string kSource = FN_SOURCE_DIR;

struct Example {
  int line = 0;  // of its command in README.md
  std::string command;
  std::vector<std::string> output;
};

std::vector<Example> ReadExamples(const std::string& path) {
  std::ifstream in(path);
  std::vector<Example> examples;
  bool in_example = false;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.rfind("    $ ", 0) == 0) {
      examples.push_back({number, text.substr(6), {}});
      in_example = true;
    } else if (in_example && text.rfind("    ", 0) == 0) {
      examples.back().output.push_back(text.substr(4));
    } else {
      in_example = false;
    }
  }
  return examples;
}

// The words of a command as a shell would split them, for the quoting the
// README uses: bare words, '...', "..." without \, $ or `, and a comment
// from a word that starts with #. Anything a shell would do more with is
// refused, so that an example that needs a shell is noticed.
bool SplitWords(const std::string& command, std::vector<std::string>& words, std::string& error) {
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'' || c == '"') {
      const std::size_t end = command.find(c, i + 1);
      if (end == std::string::npos) {
        error = "unclosed quote";
        return false;
      }
      const std::string quoted = command.substr(i + 1, end - i - 1);
      if (c == '"' && quoted.find_first_of("\\$`") != std::string::npos) {
        error = "a shell is needed for \\, $ or ` in \"...\"";
        return false;
      }
      word += quoted;
      in_word = true;
      i = end;
    } else if (c == '#' && !in_word) {
      break;
    } else if (std::string_view("|&;<>$`\\*?()").find(c) != std::string_view::npos) {
      error = std::string("a shell is needed for '") + c + "'";
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// True when `actual` is `expected`, a line "..." standing for any lines.
bool Matches(const std::vector<std::string>& expected, std::size_t e, const std::vector<std::string>& actual,
             std::size_t a) {
  if (e == expected.size()) return a == actual.size();
  if (expected[e] == "...") {
    for (std::size_t skip = a; skip <= actual.size(); ++skip) {
      if (Matches(expected, e + 1, actual, skip)) return true;
    }
    return false;
  }
  return a < actual.size() && actual[a] == expected[e] && Matches(expected, e + 1, actual, a + 1);
}

TEST(Readme, FninvokeExamplesGiveTheOutputShown) {
  const std::vector<Example> examples = ReadExamples(kSource + "/README.md");
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(port) << error;
  auto function = peer::ChildProcess::Start({kBin + "/hello-function"}, *port, error);
  ASSERT_TRUE(function) << error;
  ASSERT_TRUE(peer::WaitUntilAccepting(*function, std::chrono::seconds(10), error)) << error;

  int ran = 0;
  for (const Example& example : examples) {
    if (example.command.rfind("build/fninvoke ", 0) != 0) continue;
    std::vector<std::string> words;
    ASSERT_TRUE(SplitWords(example.command, words, error)) << "README.md:" << example.line << ": " << error;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i].rfind("build/", 0) == 0) words[i] = kBin + words[i].substr(5);
      if (i > 0 && words[i - 1] == "--port") words[i] = std::to_string(*port);
    }
    const tools_test::Ran result = tools_test::RunCommand(words, /*merged=*/true);
    const std::vector<std::string> actual = Lines(result.out);
    EXPECT_TRUE(Matches(example.output, 0, actual, 0)) << "README.md:" << example.line << ": $ "
                                                       << example.command << "\nshows:\n"
                                                       <<
        [&] {
          std::string shown;
          for (const auto& line : example.output) shown += line + "\n";
          return shown;
        }() << "gives:\n" << result.out;
    // An example that shows a refusal or an error record shows a failing command.
    const bool shows_failure = !example.output.empty() && example.output[0].rfind("fninvoke: ", 0) == 0;
    EXPECT_EQ(result.status != 0, shows_failure) << "README.md:" << example.line << " exit " << result.status;
    ++ran;
  }
  EXPECT_GE(ran, 5) << "the README's fninvoke examples were not found";
  std::string ended;
  EXPECT_TRUE(function->Running(&ended)) << "the function " << ended;
}

TEST(Readme, ExampleWordsAreSplitAsAShellWould) {
  std::vector<std::string> words;
  std::string error;
  ASSERT_TRUE(SplitWords(R"(a 'b c' "{"x"}"d  # comment)", words, error)) << error;
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b c", "{x}d"}));
  words.clear();
  EXPECT_FALSE(SplitWords("a | b", words, error));
  EXPECT_FALSE(SplitWords("a 'b", words, error));
  EXPECT_FALSE(SplitWords(R"(a "$HOME")", words, error));
  EXPECT_TRUE(Matches({"a", "...", "d"}, 0, {"a", "b", "c", "d"}, 0));
  EXPECT_TRUE(Matches({"a", "..."}, 0, {"a"}, 0));
  EXPECT_FALSE(Matches({"a", "...", "d"}, 0, {"a", "b"}, 0));
}

}  // namespace
