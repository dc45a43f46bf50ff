// fnboundsprobe: drives a started function executable with the inputs a
// hostile local peer can send cheaply, and reports what each costs the
// process: bytes sent, memory held once the input is read (VmRSS over the
// idle figure), the peak (VmHWM over it), the memory still held 10 s after
// the connection closed, and for repeated failing calls the process's CPU
// time per call. Each case runs in a process of its own.
//
//   fnboundsprobe ./build/hello-function [case ...]
//
// Cases: definitions, field-list, field-lists, plan, failed-match,
// service-method, header-plans, client-context. Traffic goes to 127.0.0.1 only.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "peer/process.h"
#include "peer/wire.h"

namespace {

using namespace std::chrono_literals;
using peer::Bytes;
using peer::TypeId;

// Ids the probe gives its own record types. A value message opens with the plain id and a
// definition with its negative, so the sign alone tells the two apart, here and in ReadValues.
constexpr TypeId kHeader = 1000;
constexpr TypeId kPing = 1001;
constexpr TypeId kInvoke = 1002;

// Both figures stay -1 until their line is found, so a process that has already gone shows as -1
// and not as 0 KiB.
struct Memory {
  long rss = -1;  // KiB
  long hwm = -1;  // KiB
};

Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests for a prefix only. stol skips the padding before the number and
    // stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.hwm = std::stol(line.substr(6));
  }
  return m;
}

// User and system CPU time of the whole process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold blanks or a ')', so splitting
  // starts after the last ')' in the text.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  // close + 2 steps over the parenthesis and the blank after it. The loop runs one past the end so
  // that the last field, which has no blank behind it, is stored too.
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // utime and stime are the 12th and 13th fields after the name.
  if (fields.size() < 13) return 0;
  // Both counts are in clock ticks: at 100 ticks a second, 250 + 50 ticks give 3.0 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until four readings in a row agree, which takes at least 600 ms. After 20 s it gives up
// and returns the latest reading, settled or not.
long SettledRss(pid_t pid) {
  long last = ReadMemory(pid).rss;
  int same = 0;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       same < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    const long now = ReadMemory(pid).rss;
    // One change starts the count again: readings of 100, 120, 120, 120, 120 take it through 0, 1,
    // 2, 3 and end the wait.
    same = (now == last) ? same + 1 : 0;
    last = now;
  }
  return last;
}

void Message(Bytes& out, const Bytes& body) { peer::AppendMessage(out, body); }

// These must be the first bytes on a connection, because Header and PingCall send values that
// refer to the two ids by number.
Bytes Definitions() {
  Bytes out;
  Message(out, peer::StructDefinitionBody(kHeader, "Request",
                                          {{"ServiceMethod", peer::kStringId}, {"Seq", peer::kUintId}}));
  Message(out, peer::StructDefinitionBody(kPing, "PingRequest", {}));
  return out;
}

// The 1 before each value is the step from the previous field number, so two of them select fields
// 1 and 2. The closing 0 ends the record.
void Header(Bytes& out, std::string_view method, std::uint64_t seq) {
  Bytes body;
  peer::AppendInt(body, kHeader);
  body.push_back(1);
  peer::AppendCounted(body, method);
  body.push_back(1);
  peer::AppendUint(body, seq);
  body.push_back(0);
  Message(out, body);
}

void PingCall(Bytes& out, std::uint64_t seq) {
  Header(out, "Function.Ping", seq);
  Bytes body;
  // PingRequest has no fields, so its value is the id and the end mark alone. It has to follow the
  // header directly, as the argument of that call.
  peer::AppendInt(body, kPing);
  body.push_back(0);
  Message(out, body);
}

// Reads whole messages until `values` value messages (TypeId >= 0) came.
bool ReadValues(int fd, int values, Bytes& pending) {
  std::uint8_t chunk[65536];
  while (values > 0) {
    // Takes every complete message already in pending before reading again. Otherwise read could
    // block while the awaited reply is in memory.
    for (;;) {
      const peer::FrameResult frame = peer::NextMessage(pending);
      if (frame.status == peer::Frame::kMalformed) return false;
      if (frame.status == peer::Frame::kNeedMore) break;
      peer::WireReader in(frame.body);
      std::int64_t id = 0;
      in.ReadInt(id);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(frame.total));
      // Definitions have negative ids and are dropped without counting. Messages behind the last
      // counted value stay in pending for the next call.
      if (id >= 0 && --values == 0) return true;
    }
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // End of stream and a read error both end the wait with false.
    if (n <= 0) return false;
    pending.insert(pending.end(), chunk, chunk + n);
  }
  return true;
}

// RunCase picks one of three ways from these fields: repeat_calls above 0 measures CPU time,
// otherwise reads decides whether replies are collected. calls_in_input matters only when they are
// collected without repeats.
struct Case {
  const char* name;
  const char* what;
  // Builds the hostile bytes (after the standard definitions and one Ping).
  std::function<Bytes()> input;
  // The peer reads replies (a Ping follows the input on the same connection).
  bool reads = true;
  int repeat_calls = 0;    // failing calls repeated for the CPU figure
  int calls_in_input = 0;  // replies the input itself asks for
};

Bytes ManyDefinitionsWithoutKind() {
  Bytes out;
  for (TypeId id = 2000; id < 2000 + 1'000'000; ++id) {
    Bytes body;
    // The 0 straight after the negative id ends the definition before it has named any kind of
    // type, so each message stays a few bytes long while announcing a new id.
    peer::AppendInt(body, -static_cast<std::int64_t>(id));
    body.push_back(0);
    Message(out, body);
  }
  return out;
}

Bytes LongFieldList(TypeId id) {
  Bytes body;
  peer::AppendInt(body, -static_cast<std::int64_t>(id));
  body.push_back(3);  // StructDef
  body.push_back(2);  // Field
  constexpr std::size_t kEntries = 20'000'000;
  peer::AppendUint(body, kEntries);
  // Each zero byte is a complete field entry that sets nothing, so 20 million entries cost 20 MB
  // on the wire. The two zeros after them close the StructDef and then the definition around it.
  body.insert(body.end(), kEntries, 0);
  body.push_back(0);
  body.push_back(0);
  Bytes out;
  Message(out, body);
  return out;
}

Bytes WideInvokeRequest(bool empty_last_name) {
  // Payload comes first because InvokeCall fills field 1. With F0 to F999999 behind it the record
  // has 1,000,001 fields.
  std::vector<std::pair<std::string, TypeId>> fields{{"Payload", peer::kBytesId}};
  for (int i = 0; i < 1'000'000; ++i) fields.emplace_back("F" + std::to_string(i), peer::kIntId);
  // Only the name of F999999 is cleared, so the other names have to be gone through before the
  // empty one is met.
  if (empty_last_name) fields.back().first.clear();
  Bytes out;
  Message(out, peer::StructDefinitionBody(kInvoke, "InvokeRequest", fields));
  return out;
}

// Relies on a definition of kInvoke sent earlier on the same connection, with Payload as its first
// field. The remaining fields are left out of the value.
void InvokeCall(Bytes& out, std::uint64_t seq, std::string_view payload) {
  Header(out, "Function.Invoke", seq);
  Bytes body;
  peer::AppendInt(body, kInvoke);
  body.push_back(1);
  peer::AppendCounted(body, payload);
  body.push_back(0);
  Message(out, body);
}

// Many header records, each defined and used by one Ping: a match plan each.
Bytes ManyHeaderPlans() {
  Bytes out;
  for (int i = 0; i < 200'000; ++i) {
    // Ids run from 5000 to 204999, one per round, so no header definition is used twice. The Ping
    // argument keeps the kPing id from Definitions.
    const TypeId id = 5000 + i;
    Message(out, peer::StructDefinitionBody(id, "Request",
                                            {{"ServiceMethod", peer::kStringId}, {"Seq", peer::kUintId}}));
    Bytes header;
    peer::AppendInt(header, id);
    header.push_back(1);
    peer::AppendCounted(header, "Function.Ping");
    header.push_back(1);
    // Seq starts at 1000, clear of the 1 and 99 that RunCase uses for its own Pings.
    peer::AppendUint(header, 1000 + i);
    header.push_back(0);
    Message(out, header);
    Bytes body;
    peer::AppendInt(body, kPing);
    body.push_back(0);
    Message(out, body);
  }
  return out;
}

Bytes ClientContextCall() {
  Bytes out;
  Message(out, peer::StructDefinitionBody(kInvoke + 1, "InvokeRequest",
                                          {{"Payload", peer::kBytesId}, {"ClientContext", peer::kBytesId}}));
  // Builds {"custom":{"0":"","1":"",...}}. The keys are all different, so none replaces another,
  // and an entry costs only its digits and five more characters.
  std::string json = "{\"custom\":{";
  for (int i = 0; i < 6'300'000; ++i) {
    if (i) json += ',';
    json += "\"" + std::to_string(i) + "\":\"\"";
  }
  json += "}}";
  Header(out, "Function.Invoke", 7);
  Bytes body;
  peer::AppendInt(body, kInvoke + 1);
  body.push_back(1);
  peer::AppendCounted(body, "{}");
  body.push_back(1);
  peer::AppendCounted(body, json);
  body.push_back(0);
  Message(out, body);
  return out;
}

// Returns 1 when the process cannot be started or gives no first reply. Later trouble is printed
// but still returns 0, so the figures are reported.
int RunCase(const std::string& executable, const Case& c) {
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  auto child = peer::ChildProcess::Start({executable}, *port, error);
  if (!child || !peer::WaitUntilAccepting(*child, 10s, error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  const pid_t pid = child->pid();

  peer::Fd fd = peer::ConnectLoopback(*port, error);
  if (!c.reads) {
    // A small receive buffer keeps unread replies in the process.
    peer::Fd deaf(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    // Has to come before connect, because the receive window is agreed on while the connection is
    // set up.
    setsockopt(deaf.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in to = peer::LoopbackAddress(*port);
    connect(deaf.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    fd = std::move(deaf);
  }
  Bytes pending;
  Bytes start = Definitions();
  PingCall(start, 1);
  peer::WriteAll(fd.get(), start, error);
  // A reply is two values, the header and the body, hence 2. Waiting for it puts what the
  // definitions and a first call build into the idle figure.
  if (!ReadValues(fd.get(), 2, pending)) return std::fprintf(stderr, "%s: no first reply\n", c.name), 1;
  const long idle = SettledRss(pid);
  const Memory before = ReadMemory(pid);

  // The sent figure counts these bytes alone, not the Pings or repeated calls added around them.
  const Bytes input = c.input();
  double cpu_per_call = -1;
  if (c.repeat_calls > 0) {
    peer::WriteAll(fd.get(), input, error);
    Bytes one;
    InvokeCall(one, 2, "{}");
    // The first failing call builds whatever the later ones may reuse.
    peer::WriteAll(fd.get(), one, error);
    ReadValues(fd.get(), 2, pending);
    const double cpu0 = CpuSeconds(pid);
    Bytes calls;
    for (int i = 0; i < c.repeat_calls; ++i) InvokeCall(calls, 3 + i, "{}");
    // Writing needs a thread of its own: if the function stops reading until its replies are
    // taken, a single thread that writes first would block for good. The join comes before calls
    // and error are used or go out of scope.
    std::thread writer([&] { peer::WriteAll(fd.get(), calls, error); });
    ReadValues(fd.get(), 2 * c.repeat_calls, pending);
    writer.join();
    // Microseconds per call: 0.5 s of CPU time over 20000 calls gives 25.
    cpu_per_call = (CpuSeconds(pid) - cpu0) / c.repeat_calls * 1e6;
  } else if (c.reads) {
    Bytes all = input;
    // The closing Ping is answered after the input, so its reply shows that the input has been
    // worked through. For header-plans this means 2 * (200000 + 1) = 400002 values.
    PingCall(all, 99);
    std::thread writer([&] { peer::WriteAll(fd.get(), all, error); });
    const bool replied = ReadValues(fd.get(), 2 * (c.calls_in_input + 1), pending);
    writer.join();
    if (!replied) std::fprintf(stderr, "%s: replies missing\n", c.name);
  } else {
    peer::WriteAll(fd.get(), input, error);
  }
  const long held = SettledRss(pid) - idle;
  // VmHWM covers the whole life of the process, start included. The hwm-before figure in the
  // report shows how much of it was reached before the input.
  const long peak = ReadMemory(pid).hwm - idle;
  fd.reset();
  // A Ping on a fresh connection, then 10 s for the memory to go back.
  peer::Fd other = peer::ConnectLoopback(*port, error);
  // Type definitions belong to one connection, so the new one needs them again, and a pending
  // buffer of its own.
  Bytes ping = Definitions();
  PingCall(ping, 1);
  peer::WriteAll(other.get(), ping, error);
  Bytes other_pending;
  const bool alive = ReadValues(other.get(), 2, other_pending);
  other.reset();
  std::this_thread::sleep_for(10s);
  const long after = ReadMemory(pid).rss - idle;
  const double sent_kib = static_cast<double>(input.size()) / 1024;
  std::printf("%-15s sent %9.0f KiB  held %8ld KiB (%5.2fx)  peak %8ld KiB (%5.2fx)  after-close %7ld KiB",
              c.name, sent_kib, held, held / sent_kib, peak, peak / sent_kib, after);
  if (cpu_per_call >= 0) std::printf("  cpu/call %.1f us", cpu_per_call);
  std::printf("  idle %ld KiB hwm-before %ld%s\n", idle, before.hwm, alive ? "" : "  NOT SERVED AFTER");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fnboundsprobe EXECUTABLE [case ...]\n");
    return 2;
  }
  // PROBE_CALLS replaces the 20000 repeats of failed-match. At 0, which atoi also returns for text
  // that is no number, that case runs as a plain one without a CPU figure.
  const int calls = std::getenv("PROBE_CALLS") ? std::atoi(std::getenv("PROBE_CALLS")) : 20000;
  const std::vector<Case> cases{
      {"definitions", "1M definitions without a kind", ManyDefinitionsWithoutKind},
      {"field-list", "one field list of 20M empty entries", [] { return LongFieldList(3000); }},
      {"field-lists", "four such lists",
       [] {
         Bytes out;
         // Each list gets its own id, 3000 to 3003, so the four are separate definitions.
         for (TypeId id = 3000; id < 3004; ++id) {
           Bytes one = LongFieldList(id);
           out.insert(out.end(), one.begin(), one.end());
         }
         return out;
       }},
      {"plan", "a 1M-field argument definition used once",
       [] {
         Bytes out = WideInvokeRequest(false);
         InvokeCall(out, 2, "{}");
         return out;
       },
       true, 0, 1},
      {"failed-match", "1M-field argument whose last name is empty, then calls",
       [] { return WideInvokeRequest(true); }, true, calls},
      {"service-method", "100 MiB ServiceMethod without a dot, never read",
       [] {
         Bytes out;
         Header(out, std::string(100 << 20, 'x'), 2);
         Bytes body;
         peer::AppendInt(body, kPing);
         body.push_back(0);
         Message(out, body);
         return out;
       },
       false},
      {"header-plans", "200k header records, one Ping each", ManyHeaderPlans, true, 0, 200'000},
      {"client-context", "60 MB client context of 6.3M entries", ClientContextCall, true, 0, 1},
  };
  int status = 0;
  for (const Case& c : cases) {
    // Without case names every case runs; otherwise only those whose name matches exactly.
    bool wanted = argc == 2;
    for (int i = 2; i < argc; ++i) wanted |= c.name == std::string(argv[i]);
    // A case that fails leaves its 1 in status, and the cases after it still run.
    if (wanted) status |= RunCase(argv[1], c);
  }
  return status;
}
