/*
 * Checks how a registry takes in receivers with their method tables and then answers lookups by
 * service and method name. Registration goes through `Register`, which returns an error and may
 * write to the log sink it is given. `Find` then returns a service pointer and a method pointer,
 * either of which can be null. The receiver types differ only in their described names, so a
 * refusal can be traced to the name or to the table passed in.
 */
#include "fnrt/rpc/service_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "support/recording_log.h"

namespace fnrt::rpc {
namespace {

using test_support::RecordingLog;

// The parameter is unused in the body. It makes each instantiation a distinct type, so each can
// carry its own record description below.
template <int kVariant>
struct Receiver {
  Error Ping(const messages::PingRequest&, messages::PingResponse&) { return Error(); }
  // Const, unlike `Ping`, so the tables built from both also show that `Method` accepts either
  // kind of member function.
  Error Other(const messages::PingRequest&, messages::PingResponse&) const { return Error(); }
};
using Named = Receiver<0>;
using Unnamed = Receiver<1>;
using LowerCase = Receiver<2>;

FN_RECORD_DESCRIPTION(Named, "Named", "rpc")
FN_RECORD_DESCRIPTION(Unnamed, "", "")
FN_RECORD_DESCRIPTION(LowerCase, "lowerCase", "rpc")

}  // namespace
}  // namespace fnrt::rpc

namespace fnrt::rpc {
namespace {

TEST(ServiceRegistry, FindsServicesAndMethodsByExactName) {
  ServiceRegistry registry;
  Named receiver;
  RecordingLog log;
  ASSERT_TRUE(
      registry.Register(receiver, {Method("Ping", &Named::Ping), Method("Other", &Named::Other)}, log).ok());

  auto found = registry.Find("Named", "Ping");
  ASSERT_NE(found.method, nullptr);
  EXPECT_EQ(found.service->name, "Named");
  // Compared by address: the entry points at the caller's object, so that object must outlive any
  // use of the entry.
  EXPECT_EQ(found.service->receiver, &receiver);
  EXPECT_EQ(found.method->name, "Ping");
  EXPECT_EQ(found.method->argument_type, &valuestream::TypeOf<messages::PingRequest>());
  EXPECT_EQ(found.method->reply_type, &valuestream::TypeOf<messages::PingResponse>());
  EXPECT_NE(registry.Find("Named", "Other").method, nullptr);

  // A known service with an unknown method still yields the service, so {"Named", "ping"} expects
  // a non-null service beside a null method. The trailing space in "Named " shows that names are
  // not trimmed.
  const struct {
    std::string_view service, method;
    bool service_found;
  } misses[] = {{"named", "Ping", false},
                {"Named", "ping", true},
                {"Named", "", true},
                {"", "Ping", false},
                {"Named ", "Ping", false}};
  for (const auto& m : misses) {
    auto miss = registry.Find(m.service, m.method);
    EXPECT_EQ(miss.service != nullptr, m.service_found) << m.service << "." << m.method;
    EXPECT_EQ(miss.method, nullptr) << m.service << "." << m.method;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(ServiceRegistry, RefusalsCarryTheirTextsAndAreLoggedWhereDue) {
  Named named;
  Unnamed unnamed;
  LowerCase lower;
  struct Case {
    const char* name;
    std::function<Error(ServiceRegistry&, LogSink&)> registration;
    std::string text;  // a prefix for the unnamed type, whose textual name is the compiler's
    bool logged;
  };
  const std::vector<Case> cases = {
      {"no name",
       [&](ServiceRegistry& r, LogSink& l) {
         return r.Register(unnamed, {Method("Ping", &Unnamed::Ping)}, l);
       },
       "rpc.Register: no service name for type fnrt::rpc::", true},
      {"not exported",
       [&](ServiceRegistry& r, LogSink& l) {
         return r.Register(lower, {Method("Ping", &LowerCase::Ping)}, l);
       },
       "rpc.Register: type lowerCase is not exported", true},
      {"registered twice",
       [&](ServiceRegistry& r, LogSink& l) {
         (void)r.Register(named, {Method("Ping", &Named::Ping)}, l);
         // The table differs from the first one, yet the call is refused: the clash is on the
         // service name, not on the methods.
         return r.Register(named, {Method("Other", &Named::Other)}, l);
       },
       "rpc: service already defined: Named", false},
      {"empty table", [&](ServiceRegistry& r, LogSink& l) { return r.Register(named, {}, l); },
       "rpc.Register: type Named has no exported methods of suitable type", true},
      {"only unexported method names",
       [&](ServiceRegistry& r, LogSink& l) {
         // Both names are dropped, which leaves nothing to serve, so the error is the same as for
         // an empty table.
         return r.Register(named, {Method("ping", &Named::Ping), Method("", &Named::Other)}, l);
       },
       "rpc.Register: type Named has no exported methods of suitable type", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, since a "Named" left from an earlier one would turn a later refusal
    // into "already defined".
    ServiceRegistry registry;
    RecordingLog log;
    Error error = c.registration(registry, log);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error.message().starts_with(c.text)) << error.message();
    if (c.logged) {
      // Comparing the whole list also proves that the refusal is logged exactly once.
      EXPECT_EQ(log.lines(), std::vector<std::string>{error.message()});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(ServiceRegistry, UnexportedMethodsAreLeftOutOfTheTable) {
  ServiceRegistry registry;
  Named receiver;
  RecordingLog log;
  // One usable method is enough for success; the lowercase one is skipped without failing the
  // registration.
  ASSERT_TRUE(
      registry.Register(receiver, {Method("Ping", &Named::Ping), Method("other", &Named::Other)}, log).ok());
  EXPECT_NE(registry.Find("Named", "Ping").method, nullptr);
  EXPECT_EQ(registry.Find("Named", "other").method, nullptr);
}

}  // namespace
}  // namespace fnrt::rpc
