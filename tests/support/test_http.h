// A small HTTP client for tests: real requests over loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsel::test {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<std::string> body;
  std::string from = "";  // the local address to send from (another 127.x.y.z on loopback); "" any
  std::chrono::seconds limit{30};  // for the whole exchange
};

struct HttpResult {
  long status = 0;  // 0: no answer at all (see error)
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first value of header `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

// Sends `call` (no redirects followed, no proxy, within its limit) and returns the answer.
HttpResult fetch(const HttpCall& call);

// Sends `call` as fetch does, from the local IP address `localAddress` ("" for any).
HttpResult fetchFrom(const HttpCall& call, const std::string& localAddress);

// Returns a GET of `url` with the given headers.
HttpResult get(const std::string& url,
               std::vector<std::pair<std::string, std::string>> headers = {});

// Connects to 127.0.0.1:`port`, sends `bytes` (then, with `halfClose`, ends its sending
// side), and returns everything received until the server closes the connection or `wait`
// passes without new data.
std::string rawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
                        bool halfClose = false);

}  // namespace tamsel::test
