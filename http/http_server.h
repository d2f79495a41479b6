// HTTP/1.1 server: one listener, one handler, one thread per connection so that slow handlers
// (key derivation, calls to payment providers, 50 MB uploads) never hold up other requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http_types.h"

namespace tamsel::http {

class Listener {
 public:
  Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // Returns the bound port.
  std::uint16_t port() const;
  // Returns true when a socket is bound and listening.
  bool isOpen() const;

 private:
  friend struct BindResult bindListener(const std::string& address, std::uint16_t port);
  friend class Server;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct BindResult {
  Listener listener;  // open only when `error` is empty
  std::string error;  // e.g. "listen tcp 127.0.0.1:47800: bind: Address already in use"
};

// Binds a TCP listener on IPv4 `address` ("127.0.0.1", "0.0.0.0") and `port` (0: the system
// chooses). A taken port is an error: the socket never shares its port with another listener.
BindResult bindListener(const std::string& address, std::uint16_t port);

struct ServerOptions {
  // Limit for receiving a request's header, counted from when the server starts waiting for
  // it; bodies and handlers have no limit.
  std::chrono::milliseconds headerTimeout{10000};
};

class Server {
 public:
  // Serves `listener` with `handler` on background threads until close() or destruction.
  Server(Listener listener, Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns the port being served.
  std::uint16_t port() const;

  // Stops accepting and breaks every open connection at once (a body being read fails).
  // Returns after the serving threads have ended, except the calling thread if it is one of
  // them. Safe to call more than once.
  void close();

  // Returns how many connections are open right now.
  std::size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamsel::http
