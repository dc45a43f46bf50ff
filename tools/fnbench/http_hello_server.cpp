// fnbench-http-hello: the plain HTTP server that fninvoke serve is measured
// beside. The same library, thread pool and keep-alive settings
// (ApplyHttpSettings), the body read the same way, and a fixed reply: what
// serving HTTP costs before any call reaches a function.
//
//   fnbench-http-hello [PORT]   (default 0: the system picks; the URL is the
//                                first line on stderr)
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fninvoke/serve/http_settings.h"

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 0;
  httplib::Server server;
  fninvoke::HttpListenSocket listen_socket;
  fninvoke::ApplyHttpSettings(server, listen_socket);
  server.Post("/invoke", [](const httplib::Request&, httplib::Response& response,
                            const httplib::ContentReader& content) {
    std::string body;
    content([&](const char* data, std::size_t length) {
      body.append(data, length);
      return true;
    });
    response.set_content("\"Hello World\"", "application/json");
  });
  server.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  const int port = fninvoke::BindLoopback(server, listen_socket, wanted);
  if (port <= 0) {
    std::fprintf(stderr, "fnbench-http-hello: cannot listen on 127.0.0.1:%d\n", wanted);
    return 1;
  }
  std::fprintf(stderr, "http://127.0.0.1:%d\n", port);
  return server.listen_after_bind() ? 0 : 1;
}
