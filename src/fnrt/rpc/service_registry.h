#pragma once

// The table of services that calls are resolved against: service name to
// service, and within a service, method name to method. Names are compared
// exactly, letter case included. Filled at start, read for every call; both
// under one read-write lock.
//
// A service is a receiver object and an explicit table of its methods. Each
// method is `Error (Receiver::*)(const Arg&, Reply&)` (const or not), with
// Arg and Reply described records; the signature is checked when the table is
// written:
//
//   registry.Register(function, {rpc::Method("Invoke", &invocation::Function::Invoke),
//                                rpc::Method("Ping", &invocation::Function::Ping)});
//
// The service is named after the receiver's type
// (base::RecordDescription<Receiver>::kName).

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/base/mutex.h"
#include "fnrt/base/record.h"
#include "fnrt/base/type_name.h"
#include "fnrt/rpc/call_context.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/reused_argument.h"
#include "fnrt/valuestream/type_info.h"

namespace fnrt::rpc {

// One callable method of a service.
struct MethodEntry {
  std::string name;
  const valuestream::TypeInfo* argument_type = nullptr;
  const valuestream::TypeInfo* reply_type = nullptr;
  // Performs one call whose header has been read: reads the argument into a
  // fresh record (an error reply with the decoder's text when it cannot be
  // decoded), then releases the reading, runs the method on a fresh reply
  // record and writes the reply.
  std::function<void(CallContext&)> serve;
  // Answers at once and never blocks (a liveness check): performed without
  // a call slot, and never handed on.
  bool quick = false;
};

struct Service {
  std::string name;
  const void* receiver = nullptr;
  std::map<std::string, MethodEntry, std::less<>> methods;
};

// A method of Receiver as written in a registration table.
template <class Receiver>
struct MethodSpec {
  std::string name;
  const valuestream::TypeInfo* argument_type;
  const valuestream::TypeInfo* reply_type;
  std::function<void(Receiver&, CallContext&)> serve;
  bool quick = false;
};

namespace internal {

template <class Receiver, class Arg, class Reply, class Member>
void ServeCall(Receiver& receiver, Member method, CallContext& call) {
  ReusedArgument<Arg> reused;
  Arg& argument = reused.get();
  if (Error error = call.ReadArgument(argument)) {
    if (error.Is(base::ErrorCode::kNotArrived)) return call.NotArrived();
    return call.SendErrorReply(error.message());
  }
  Reply reply{};
  call.ReleaseReading();
  Error result = (receiver.*method)(argument, reply);
  call.SendReply(result, reply);
}

template <class Arg, class Reply>
constexpr void CheckRecords() {
  static_assert(base::DescribedRecord<Arg>,
                "a service method's argument must be a described record (specialise "
                "base::RecordDescription for it)");
  static_assert(base::DescribedRecord<Reply>,
                "a service method's reply must be a described record (specialise "
                "base::RecordDescription for it)");
}

template <class Receiver, class Arg, class Reply, class Member>
MethodSpec<Receiver> MakeSpec(std::string_view name, Member method) {
  CheckRecords<Arg, Reply>();
  return MethodSpec<Receiver>{std::string(name), &valuestream::TypeOf<Arg>(), &valuestream::TypeOf<Reply>(),
                              [method](Receiver& receiver, CallContext& call) {
                                ServeCall<Receiver, Arg, Reply>(receiver, method, call);
                              }};
}

template <class>
inline constexpr bool kAlwaysFalse = false;
struct NotAMethod {};

}  // namespace internal

template <class Receiver, class Arg, class Reply>
MethodSpec<Receiver> Method(std::string_view name, Error (Receiver::*method)(const Arg&, Reply&)) {
  return internal::MakeSpec<Receiver, Arg, Reply>(name, method);
}
template <class Receiver, class Arg, class Reply>
MethodSpec<Receiver> Method(std::string_view name, Error (Receiver::*method)(const Arg&, Reply&) const) {
  return internal::MakeSpec<Receiver, Arg, Reply>(name, method);
}
// A method that answers at once and never blocks: no call slot, never
// handed on (MethodEntry::quick).
template <class Member>
auto QuickMethod(std::string_view name, Member method) {
  auto quick = Method(name, method);
  quick.quick = true;
  return quick;
}
// Any other kind of member: refused with a readable message.
template <class Other>
internal::NotAMethod Method(std::string_view, Other) {
  static_assert(internal::kAlwaysFalse<Other>,
                "a service method must be a member function Error (Receiver::*)(const Arg&, Reply&)");
  return {};
}

class ServiceRegistry {
 public:
  ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Adds the service named after Receiver, with the exported methods of
  // `methods`, calling them on `receiver` (which must outlive the registry's
  // use). Refusals are returned, and logged to `log` where the text says so.
  template <class Receiver>
  Error Register(Receiver& receiver, std::vector<MethodSpec<Receiver>> methods, LogSink& log);

  struct Found {
    const Service* service = nullptr;     // null: no such service
    const MethodEntry* method = nullptr;  // null: no such method (or service)
  };
  // Exact lookup. The entries found stay valid for the registry's life.
  Found Find(std::string_view service, std::string_view method) const FN_EXCLUDES(mu_);

 private:
  Error Add(std::string_view name, const std::string& type_text, const void* receiver,
            std::vector<MethodEntry> methods, LogSink& log) FN_EXCLUDES(mu_);

  mutable base::SharedMutex mu_;
  std::map<std::string, Service, std::less<>> services_ FN_GUARDED_BY(mu_);
};

template <class Receiver>
Error ServiceRegistry::Register(Receiver& receiver, std::vector<MethodSpec<Receiver>> methods, LogSink& log) {
  static_assert(base::DescribedRecord<Receiver>,
                "a service's receiver must be a described record (specialise base::RecordDescription "
                "for it): the service is named after it");
  std::vector<MethodEntry> entries;
  entries.reserve(methods.size());
  for (MethodSpec<Receiver>& m : methods) {
    entries.push_back(MethodEntry{
        std::move(m.name), m.argument_type, m.reply_type,
        [&receiver, serve = std::move(m.serve)](CallContext& call) { serve(receiver, call); }, m.quick});
  }
  return Add(base::RecordDescription<Receiver>::kName, base::Demangle(typeid(Receiver).name()), &receiver,
             std::move(entries), log);
}

}  // namespace fnrt::rpc
