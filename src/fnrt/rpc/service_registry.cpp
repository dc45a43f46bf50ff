/*
 * Builds and searches the service table. Add checks and assembles a service before taking the
 * write lock, then inserts it whole, so Find never sees one half filled. Entries are not replaced
 * or removed, and map nodes do not move, so Find's pointers outlast its read lock.
 */
#include "fnrt/rpc/service_registry.h"

#include "fnrt/valuestream/exported_name.h"

namespace fnrt::rpc {

Error ServiceRegistry::Add(std::string_view name, const std::string& type_text, const void* receiver,
                           std::vector<MethodEntry> methods, LogSink& log) {
  auto refuse = [&log](std::string text, bool logged) {
    if (logged) log.WriteLine(text);
    return Error::Text(std::move(text));
  };
  const std::string service(name);
  if (service.empty()) return refuse("rpc.Register: no service name for type " + type_text, true);
  if (!valuestream::IsExportedName(service)) {
    return refuse("rpc.Register: type " + service + " is not exported", true);
  }

  Service entry{service, receiver, {}};
  for (MethodEntry& method : methods) {
    // A table of only unexported methods leaves the entry empty, which is refused below.
    if (!valuestream::IsExportedName(method.name)) continue;  // not callable from outside
    // Copied first: the entry, name included, is moved into the map, and the refusal still needs
    // the name.
    std::string method_name = method.name;
    if (!entry.methods.emplace(method_name, std::move(method)).second) {
      return refuse("rpc.Register: type " + service + " has method " + method_name + " twice", true);
    }
  }

  base::WriterLock lock(mu_);
  // Tested before emptiness, so a repeated name gets this unlogged refusal even when it brings no
  // usable methods.
  if (services_.contains(service)) return refuse("rpc: service already defined: " + service, false);
  if (entry.methods.empty()) {
    return refuse("rpc.Register: type " + service + " has no exported methods of suitable type", true);
  }
  services_.emplace(service, std::move(entry));
  return Error();
}

ServiceRegistry::Found ServiceRegistry::Find(std::string_view service, std::string_view method) const {
  base::ReaderLock lock(mu_);
  Found found;
  auto s = services_.find(service);
  if (s == services_.end()) return found;
  found.service = &s->second;
  auto m = s->second.methods.find(method);
  if (m != s->second.methods.end()) found.method = &m->second;
  return found;
}

}  // namespace fnrt::rpc
