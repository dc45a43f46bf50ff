#pragma once

// The error texts of remembered failures: each made when first needed and
// kept while the TypeRegistry's names are unchanged, so that a failure
// reported again costs its call no text. What the kept texts hold is bounded
// by a fixed base and the bytes the peer has sent; past it a text is made at
// each use (it is short: names are quoted short).

#include <cstddef>
#include <cstdint>

#include "fnrt/valuestream/internal/message_reader.h"
#include "fnrt/valuestream/stream_io.h"

namespace fnrt::valuestream {

// One remembered failure's text, once made.
struct KeptText {
  Error text;
  std::uint64_t generation = 0;  // of the registry's names when it was made
};

class KeptTexts {
 public:
  explicit KeptTexts(const MessageReader& received) : received_(received) {}

  // The text of `kept`, made by `make()` unless kept under `generation`.
  template <class Make>
  Error Text(KeptText& kept, std::uint64_t generation, Make make) {
    if (kept.text && kept.generation == generation) return kept.text;
    Error text = make();
    if (!kept.text) {
      const std::size_t cost = text.message().size() + kOverhead;
      if (bytes_ + cost > kBase + received_.bodies_read()) return text;
      bytes_ += cost;
    }
    kept.text = text;
    kept.generation = generation;
    return text;
  }
  // Every kept text has been dropped.
  void Forgotten() { bytes_ = 0; }

 private:
  static constexpr std::size_t kBase = 64 * 1024;
  static constexpr std::size_t kOverhead = 96;  // what a kept text costs besides its characters

  const MessageReader& received_;
  std::size_t bytes_ = 0;
};

}  // namespace fnrt::valuestream
