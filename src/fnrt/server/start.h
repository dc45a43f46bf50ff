#pragma once

// The start operation: hands the function's handler to the invocation
// protocol and serves the Lambda runtime for the rest of the process's life,
// after an optional init step and with an optional shutdown hook.
//
// Only what must see the author's types is a template here: the checks of
// the handler's, the init step's and the hook's shapes, and their wrapping
// into the type-erased pieces of a FunctionSetup. Everything else, the
// process runtime, the init step's failure, the listener and the serving,
// is StartFunction's, compiled once in the library.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/invocation/handler_wrapper.h"

namespace fnrt::server {

// How long a shutdown hook may run when none is given (shutdown_watch.h).
inline constexpr std::chrono::milliseconds kDefaultShutdownBudget{500};

// The handler, wrapped, and the shutdown hook, with what the init step gave
// bound to both.
struct PreparedFunction {
  std::optional<invocation::HandlerWrapper> handler;
  std::function<void()> shutdown_hook;  // empty without a hook
};

// A function to start, its types erased. `prepare` runs the init step, if
// there is one, and fills in the handler and the hook; the failure it returns
// or the fault it raises is the init step's.
struct FunctionSetup {
  std::function<base::Error(PreparedFunction&)> prepare;
  bool has_shutdown_hook = false;
  std::chrono::milliseconds shutdown_budget = kDefaultShutdownBudget;
};

// Brings the process up (ProcessRuntime), holds SIGTERM for the hook's watch
// if there is a hook, runs `setup.prepare` once (a failure or a fault is one
// line "function init failed: <message> (<type>)" and exit status 1), starts
// the watch, then starts the serving runtime's threads and runs the start
// operation (RunStartOperation): reads _LAMBDA_SERVER_PORT, opens the
// listener on "localhost:<port>", registers the handler as the invocation
// service Function with its methods Invoke and Ping, and accepts connections
// for ever, serving each on the runtime's pool.
[[noreturn]] void StartFunction(FunctionSetup setup);

// Runs `setup.prepare` once, the init step's faults caught: the failure's
// text, "function init failed: <message> (<type>)", or empty when it
// succeeded. What StartFunction does first.
std::string PrepareFunction(const FunctionSetup& setup, PreparedFunction& prepared);

// A shutdown hook and its budget, made by OnShutdown.
template <class Hook>
struct ShutdownHook {
  Hook hook;
  std::chrono::milliseconds budget;
};

// The hook to run when SIGTERM arrives, for at most `budget` (see
// shutdown_watch.h). It takes nothing, or what the init step gave.
template <class Hook>
ShutdownHook<std::decay_t<Hook>> OnShutdown(Hook&& hook,
                                            std::chrono::milliseconds budget = kDefaultShutdownBudget) {
  return {std::forward<Hook>(hook), budget};
}

namespace start_internal {

template <class T>
inline constexpr bool kIsShutdownHook = false;
template <class Hook>
inline constexpr bool kIsShutdownHook<ShutdownHook<Hook>> = true;

struct NoInit {};
struct NoHook {};
// What an init step that returns only an Error gives the handler: nothing.
struct NoState {};

// The value and the error of what an init step returned: S, Error,
// std::pair<S, Error> or std::tuple<S, Error>.
template <class R>
struct InitResult {
  static constexpr bool kAccepted = !std::is_reference_v<R> && !std::is_void_v<R>;
  using State = R;
  static State Value(R&& r) { return std::move(r); }
  static base::Error ErrorOf(const R&) { return base::Error(); }
};
template <>
struct InitResult<base::Error> {
  static constexpr bool kAccepted = true;
  using State = NoState;
  static State Value(base::Error&&) { return {}; }
  static base::Error ErrorOf(const base::Error& e) { return e; }
};
template <class S>
struct InitResult<std::pair<S, base::Error>> {
  static constexpr bool kAccepted = !std::is_reference_v<S>;
  using State = S;
  static State Value(std::pair<S, base::Error>&& r) { return std::move(r.first); }
  static base::Error ErrorOf(const std::pair<S, base::Error>& r) { return r.second; }
};
template <class S>
struct InitResult<std::tuple<S, base::Error>> {
  static constexpr bool kAccepted = !std::is_reference_v<S>;
  using State = S;
  static State Value(std::tuple<S, base::Error>&& r) { return std::move(std::get<0>(r)); }
  static base::Error ErrorOf(const std::tuple<S, base::Error>& r) { return std::get<1>(r); }
};

// Checks the init step's shape at compile time.
template <class Init>
using InitResultOf = InitResult<std::invoke_result_t<Init&>>;
template <class Init>
constexpr bool CheckInit() {
  static_assert(InitResultOf<Init>::kAccepted,
                "fnrt init: an init step takes nothing and returns a value S, fnrt::Error, or std::pair<S, "
                "fnrt::Error> / "
                "std::tuple<S, fnrt::Error> (the error last), by value");
  return InitResultOf<Init>::kAccepted;
}

// The handler with what the init step gave bound to its first parameter,
// const S&: a handler of one of the usual shapes to the invocation service.
template <class S, class F, class Result, class Params>
struct StateBound;
template <class S, class F, class Result, class First, class... Rest>
struct StateBound<S, F, Result, std::tuple<First, Rest...>> {
  std::shared_ptr<const S> state;
  F handler;
  Result operator()(Rest... rest) const { return handler(*state, std::forward<Rest>(rest)...); }
};

template <class S, class F>
auto BindState(const std::shared_ptr<const S>& state, F&& handler) {
  using Sig = invocation::handler_shape::SignatureOf<F>;
  using Params = typename Sig::Params;
  if constexpr (std::is_same_v<S, NoState>) {
    return std::forward<F>(handler);
  } else {
    constexpr bool kTakesState = [] {
      if constexpr (std::tuple_size_v<Params> == 0) {
        return false;
      } else {
        return std::is_same_v<std::tuple_element_t<0, Params>, const S&>;
      }
    }();
    static_assert(kTakesState,
                  "fnrt handler: a handler started with an init step takes what the init step gives first, "
                  "as const S&, "
                  "then one of the usual shapes: (const S&), (const S&, const fnrt::Context&), "
                  "(const S&, event) or (const S&, const fnrt::Context&, event)");
    if constexpr (kTakesState) {
      return StateBound<S, std::decay_t<F>, typename Sig::Result, Params>{state, std::forward<F>(handler)};
    }
  }
}

// The hook as the shutdown watch runs it: taking nothing, or the state.
template <class S, class Hook>
std::function<void()> BindHook(const std::shared_ptr<const S>& state, Hook hook) {
  if constexpr (std::is_invocable_v<const Hook&>) {
    return [hook = std::move(hook)] { hook(); };
  } else {
    static_assert(
        std::is_invocable_v<const Hook&, const S&>,
        "fnrt shutdown hook: a shutdown hook takes nothing, or what the init step gives as const S&");
    return [hook = std::move(hook), state] { hook(*state); };
  }
}

// The handler and the hook with the state bound to them.
template <class S, class Handler, class Hook>
void Prepare(PreparedFunction& out, std::shared_ptr<const S> state, Handler&& handler, Hook& hook) {
  out.handler.emplace(BindState(state, std::forward<Handler>(handler)));
  if constexpr (!std::is_same_v<Hook, NoHook>) out.shutdown_hook = BindHook(state, std::move(hook.hook));
}

// The setup of a function made of `init` (NoInit for none), `handler` and
// `hook` (NoHook for none). Its prepare step refers to the three: call it
// while they live.
template <class Init, class Handler, class Hook>
FunctionSetup MakeSetup(Init& init, Handler&& handler, Hook& hook) {
  constexpr bool kHasHook = !std::is_same_v<Hook, NoHook>;
  FunctionSetup setup;
  setup.has_shutdown_hook = kHasHook;
  if constexpr (kHasHook) setup.shutdown_budget = hook.budget;
  // What the init step gives is kept by the handler and the hook that take it.
  setup.prepare = [&](PreparedFunction& out) -> base::Error {
    if constexpr (std::is_same_v<std::decay_t<Init>, NoInit>) {
      Prepare(out, std::make_shared<const NoState>(), std::forward<Handler>(handler), hook);
      return base::Error();
    } else if constexpr (CheckInit<Init>()) {
      using Result = InitResultOf<Init>;
      auto result = init();
      if (base::Error error = Result::ErrorOf(result)) return error;
      Prepare(out, std::make_shared<const typename Result::State>(Result::Value(std::move(result))),
              std::forward<Handler>(handler), hook);
      return base::Error();
    } else {
      return base::Error();
    }
  };
  return setup;
}

template <class Init, class Handler, class Hook>
[[noreturn]] void StartProcess(Init&& init, Handler&& handler, Hook hook) {
  // StartFunction never returns, so what the setup refers to lives as long
  // as the process.
  StartFunction(MakeSetup(init, std::forward<Handler>(handler), hook));
}

}  // namespace start_internal

// Brings the process up (ProcessRuntime) and serves `handler` for the rest
// of the process's life: reads _LAMBDA_SERVER_PORT, opens the listener on
// "localhost:<port>", wraps `handler` into the invocation service Function,
// registers it with its methods Invoke and Ping, and accepts connections for
// ever. Never returns; failures are fatal exits with status 1. SIGTERM,
// SIGINT and SIGHUP end the process at once.
template <class Handler>
[[noreturn]] void Start(Handler&& handler) {
  start_internal::StartProcess(start_internal::NoInit{}, std::forward<Handler>(handler),
                               start_internal::NoHook{});
}

// The same, with `shutdown`'s hook run when SIGTERM arrives (shutdown_watch.h).
template <class Handler, class Hook>
[[noreturn]] void Start(Handler&& handler, ShutdownHook<Hook> shutdown) {
  start_internal::StartProcess(start_internal::NoInit{}, std::forward<Handler>(handler), std::move(shutdown));
}

// The same, after `init`, run once before the port is taken: what it returns
// (S, or the S of std::pair<S, Error>) is kept for the process's life and
// handed to every call as the handler's first parameter, const S&. When init
// fails (an Error, an exception, a fault), the process log gets one line,
// "function init failed: <message> (<type>)", and the process ends with
// exit status 1. An init that returns only an Error gives nothing, and the
// handler takes one of the usual shapes.
template <class Init, class Handler>
requires(!start_internal::kIsShutdownHook<std::remove_cvref_t<Handler>>)
    [[noreturn]] void Start(Init&& init, Handler&& handler) {
  start_internal::StartProcess(std::forward<Init>(init), std::forward<Handler>(handler),
                               start_internal::NoHook{});
}
template <class Init, class Handler, class Hook>
[[noreturn]] void Start(Init&& init, Handler&& handler, ShutdownHook<Hook> shutdown) {
  start_internal::StartProcess(std::forward<Init>(init), std::forward<Handler>(handler), std::move(shutdown));
}

}  // namespace fnrt::server
