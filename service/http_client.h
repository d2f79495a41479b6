// The HTTPS client through which the kiosk talks to outside services.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "http_types.h"

namespace tamsel::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty
  // Limit for the whole exchange: connecting, sending, and reading the answer to its end.
  std::chrono::milliseconds timeout{20000};
  // The most answer bytes read; the transfer stops once more arrive.
  std::uint64_t maxBody = 1 << 20;
  // When set, the answer body goes into this file instead of `body` of the response.
  std::FILE* bodyFile = nullptr;
};

struct ClientResponse {
  bool answered = false;  // false: no answer at all (no connection, name, TLS, or time-out)
  int status = 0;         // the HTTP status when answered
  std::string reason;     // the reason phrase as received ("" over HTTP/2)
  Headers headers;        // of the final answer
  std::string body;       // at most maxBody bytes, unless streamed into bodyFile
  std::uint64_t bodyBytes = 0;  // bytes of the body kept (in `body` or written to the file)
  bool bodyComplete = false;    // the whole body arrived within maxBody and the time limit
  std::string error;            // why there was no answer, or why the body is incomplete
};

// Sends `req` and returns what came back. Never throws; bodies are always released.
ClientResponse send(const ClientRequest& req);

// Returns `text` in form encoding: unreserved characters kept, a space as "+", the rest %XX.
std::string formEncode(const std::string& text);

}  // namespace tamsel::http
