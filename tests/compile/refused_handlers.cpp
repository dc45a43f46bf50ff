// Handlers of shapes fnrt::Start refuses, one per REFUSED value, each of
// which must fail to compile with its message (check_refusals.sh); with no
// REFUSED value the accepted shapes compile.
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fnrt/function.h"

struct Described {
  std::string name;
};
FN_RECORD(Described, name)

std::string Greet(const Described& d) { return d.name; }

struct Undescribed {
  std::string name;
};

// Two members that the naming rule gives one key.
struct OneKeyTwice {
  std::string ship_to;
  std::string shipTo;
};
FN_RECORD(OneKeyTwice, ship_to, shipTo)
FN_JSON_RULES(OneKeyTwice, {.keys = fnrt::KeyNaming::kCamelCase})

[[maybe_unused]] void Refused() {
#if REFUSED == 1  // a template operator()
  fnrt::Start([](auto event) { return event; });
#elif REFUSED == 2   // a mutable lambda
  fnrt::Start([n = 0](const Described&) mutable { return ++n; });
#elif REFUSED == 3   // the event before the context
  fnrt::Start([](const Described&, const fnrt::Context&) { return 1; });
#elif REFUSED == 4   // an event type without FN_RECORD
  fnrt::Start([](const Undescribed& u) { return u.name; });
#elif REFUSED == 5   // a list of them
  fnrt::Start([](std::vector<Undescribed> u) { return u.size(); });
#elif REFUSED == 6   // an event taken by mutable reference
  fnrt::Start([](Described& d) { return d.name; });
#elif REFUSED == 7   // a result type without FN_RECORD
  fnrt::Start([](const Described& d) { return Undescribed{d.name}; });
#elif REFUSED == 8   // a result by reference
  fnrt::Start([](const Described& d) -> const std::string& { return d.name; });
#elif REFUSED == 9   // the context by value
  fnrt::Start([](fnrt::Context) { return 1; });
#elif REFUSED == 10  // a handler given an init step that does not take its state
  fnrt::Start([] { return 1; }, [](const Described& d) { return d.name; });
#elif REFUSED == 11  // an event whose members share a JSON key
  fnrt::Start([](const OneKeyTwice& o) { return o.shipTo; });
#else                // the accepted shapes around the refused ones
  fnrt::Start([](const Described& d) { return d.name; });
  fnrt::Start(
      [](const fnrt::Context&, std::vector<Described> d) { return std::pair(d.size(), fnrt::Error()); });
  fnrt::Start([](std::map<std::string, Described> d) { return d; });
  fnrt::Start([] { return 1; },
              [](const int& state, const Described& d) { return d.name + std::to_string(state); });
  // With a shutdown hook, with and without an init step and its state.
  fnrt::Start(Greet, fnrt::OnShutdown([] {}));
  fnrt::Start([] { return fnrt::Error(); }, Greet, fnrt::OnShutdown([] {}, std::chrono::milliseconds(100)));
  fnrt::Start([] { return std::pair(std::string("state"), fnrt::Error()); },
              [](const std::string& state, const fnrt::Context&) { return state; },
              fnrt::OnShutdown([](const std::string& state) { (void)state.size(); }));
#endif
}
