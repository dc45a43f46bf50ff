#include "fninvoke/serve/http_front.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fninvoke/serve/base64.h"
#include "fninvoke/serve/error_record_json.h"
#include "fninvoke/serve/header_text.h"
#include "fninvoke/serve/http_settings.h"
#include "fninvoke/serve/request_id.h"
#include "fnrt/json/syntax.h"

namespace fninvoke {

namespace {

constexpr char kJson[] = "application/json";
constexpr long kDefaultDeadlineMs = 3000;

void Reply(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(ServeErrorJson(status, message), kJson);
}

std::string TooLong(std::size_t most) {
  return "the body is longer than " + std::to_string(most) + " bytes, the bound of --max-event-bytes";
}

// A call that failed: the function is gone (502), serve is stopping (503).
void Unavailable(httplib::Response& response, FunctionHost& host, const std::string& why) {
  if (host.stopping()) return Reply(response, 503, "fninvoke serve is stopping");
  Reply(response, 502, why);
}

// The deadline `ms` from now, as the record carries it.
fnrt::messages::InvokeRequest_Timestamp DeadlineIn(long ms) {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  return {nanos / 1'000'000'000, nanos % 1'000'000'000};
}

// Reads the request into `call`; returns why it is refused, or empty.
std::string ReadRequest(const httplib::Request& http, const std::string& body,
                        fnrt::messages::InvokeRequest& call) {
  const std::string raw = http.get_header_value("Fnrt-Raw");
  if (raw != "" && raw != "0" && raw != "1") return "Fnrt-Raw must be 1 or 0, not " + raw;
  // An empty body is no event, as when fninvoke invoke is given no --payload.
  if (raw != "1" && !body.empty()) {
    if (const fnrt::base::Error error = fnrt::json::CheckJsonSyntax(body)) {
      return "the body is not well-formed JSON (" + error.message() +
             "); the header Fnrt-Raw: 1 sends it as it stands";
    }
  }
  call.Payload.assign(body.begin(), body.end());
  call.XAmznTraceId = http.get_header_value("Fnrt-Trace-Id");
  long deadline_ms = kDefaultDeadlineMs;
  if (http.has_header("Fnrt-Deadline-Ms")) {
    const std::string text = http.get_header_value("Fnrt-Deadline-Ms");
    char* end = nullptr;
    errno = 0;
    deadline_ms = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 ||
        deadline_ms > (1L << 40)) {
      return "Fnrt-Deadline-Ms must be a whole number of milliseconds, 0 or more, not " + text;
    }
  }
  call.Deadline = DeadlineIn(deadline_ms);
  if (http.has_header("Fnrt-Client-Context") &&
      !DecodeBase64(http.get_header_value("Fnrt-Client-Context"), call.ClientContext)) {
    return "Fnrt-Client-Context must be the client context's JSON text in base64";
  }
  return "";
}

void Invoke(const httplib::Request& http, const httplib::ContentReader& content, httplib::Response& response,
            FunctionHost& host, InvocationLog& log, const FrontSettings& settings) {
  const std::chrono::milliseconds timeout = settings.timeout;
  fnrt::messages::InvokeRequest call;
  call.RequestId =
      http.has_header("Fnrt-Request-Id") ? http.get_header_value("Fnrt-Request-Id") : NewRequestId();
  response.set_header("Fnrt-Request-Id", HeaderSafe(call.RequestId));
  // The body is read here rather than by the library, which would refuse a
  // form-encoded one (curl's default Content-Type) past 8 KiB and parse it.
  // The library splits a multipart body by the request's Content-Type when
  // it is read; the event is the body as it came, so that header goes
  // first. (The request is the library's own non-const object, handed to
  // the route as const.)
  const_cast<httplib::Request&>(http).headers.erase("Content-Type");
  std::string body;
  if (!content([&](const char* data, std::size_t length) {
        body.append(data, length);
        return body.size() <= settings.max_event_bytes;
      }) ||
      body.size() > settings.max_event_bytes) {
    if (body.size() > settings.max_event_bytes || response.status == 413) {
      Reply(response, 413, TooLong(settings.max_event_bytes));
    } else {
      Reply(response, 400, "the body could not be read");
    }
    return;
  }
  if (const std::string refused = ReadRequest(http, body, call); !refused.empty()) {
    Reply(response, 400, HeaderSafe(refused));
    return;
  }
  std::string down;
  const std::shared_ptr<FunctionPool> pool = host.Pool(down);
  if (pool == nullptr) return Unavailable(response, host, down);
  CallResult result = pool->Invoke(call, timeout);
  switch (result.outcome) {
    case CallResult::Outcome::kTimedOut:
      Reply(response, 504, "no reply within " + std::to_string(timeout.count()) + " ms");
      return;
    case CallResult::Outcome::kBroken: {
      if (host.stopping()) return Unavailable(response, host, "");
      // How the function ended, as run tells it, once the supervisor has it.
      const std::string how = host.HowItEnded(pool);
      Unavailable(response, host,
                  how.empty()
                      ? "the call failed: " + HeaderSafe(result.reason) + "; the function is started again"
                      : "the function " + how + " during the call; it is started again");
      return;
    }
    case CallResult::Outcome::kReplied:
      break;
  }
  response.status = 200;
  const fnrt::messages::InvokeResponse& reply = result.reply;
  if (reply.Error != nullptr) {
    response.status = settings.error_status;
    response.set_header("Fnrt-Error", HeaderSafe(reply.Error->Type));
    response.set_content(ErrorRecordJson(*reply.Error), kJson);
  } else if (!reply.Payload.empty()) {
    response.set_content(reinterpret_cast<const char*>(reply.Payload.data()), reply.Payload.size(), kJson);
    // Passed on whole, but the platform would not take it.
    if (reply.Payload.size() > settings.max_event_bytes) {
      log.Warning(call.RequestId, "the reply is " + std::to_string(reply.Payload.size()) +
                                      " bytes, more than the " + std::to_string(settings.max_event_bytes) +
                                      " of --max-event-bytes");
    }
  }
  // Neither payload nor error (a fault without a value): an empty body.
}

const char* StatusName(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 413:
      return "PayloadTooLarge";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return status >= 500 ? "ServerError" : "ClientError";
  }
}

}  // namespace

std::string ServeErrorJson(int status, const std::string& message) {
  fnrt::messages::InvokeResponse_Error error;
  error.Message = message;
  error.Type = std::string("fninvoke.") + StatusName(status);
  return ErrorRecordJson(error);
}

void AddRoutes(httplib::Server& server, FunctionHost& host, InvocationLog& log,
               const FrontSettings& settings) {
  // The library's own refusals get a body that says what was wrong; the
  // routes' own replies keep theirs.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [most = settings.max_event_bytes](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (response.status == 413) {
          Reply(response, 413, TooLong(most));
        } else if (response.status == 404) {
          Reply(response, 404, "not found: fninvoke serve answers POST /invoke and /ping");
        } else if (response.status >= 400) {
          Reply(response, response.status,
                "the request was refused with status " + std::to_string(response.status));
        } else {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.Post("/invoke", [&host, &log, settings](const httplib::Request& http, httplib::Response& response,
                                                 const httplib::ContentReader& content) {
    const auto start = std::chrono::steady_clock::now();
    Invoke(http, content, response, host, log, settings);
    log.Line(response.get_header_value("Fnrt-Request-Id"), response.status,
             std::chrono::steady_clock::now() - start, host.pid());
  });
  const auto not_allowed = [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Allow", "POST");
    Reply(response, 405, "/invoke takes POST, with the event as the body");
  };
  server.Get("/invoke", not_allowed);
  server.Put("/invoke", not_allowed);
  server.Patch("/invoke", not_allowed);
  server.Delete("/invoke", not_allowed);
  server.Options("/invoke", not_allowed);
  const auto ping = [&host, timeout = settings.timeout](const httplib::Request&,
                                                        httplib::Response& response) {
    std::string down;
    const std::shared_ptr<FunctionPool> pool = host.Pool(down);
    if (pool == nullptr) return Unavailable(response, host, down);
    const CallResult result = pool->Ping(timeout);
    if (result.outcome == CallResult::Outcome::kReplied) {
      response.set_content("{\"ok\":true}", kJson);
    } else if (result.outcome == CallResult::Outcome::kTimedOut) {
      Reply(response, 502, "no reply to Ping within " + std::to_string(timeout.count()) + " ms");
    } else {
      Unavailable(response, host, "Ping failed: " + HeaderSafe(result.reason));
    }
  };
  // A body, or its missing length, is no reason to refuse a Ping: the
  // routes that may carry one take it unread.
  const auto ping_with_body = [ping](const httplib::Request& http, httplib::Response& response,
                                     const httplib::ContentReader&) { ping(http, response); };
  server.Get("/ping", ping);
  server.Post("/ping", ping_with_body);
  server.Put("/ping", ping_with_body);
  server.Patch("/ping", ping_with_body);
  server.Delete("/ping", ping);
  server.Options("/ping", ping);
}

}  // namespace fninvoke
