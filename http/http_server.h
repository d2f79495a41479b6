// HTTP/1.1 server: one listener, one handler. Request headers are read on one I/O thread, so a
// connection that is idle or still sending its header costs a socket and a small buffer, no
// thread. A complete header goes to a serving thread of its own, so that slow handlers (key
// derivation, calls to payment providers, 50 MB uploads) never hold up other requests; after the
// answer the connection goes back to the I/O thread. A server holds at most a fixed number of
// connections and of requests in service, and whatever the operating system refuses
// (descriptors, threads) only pauses accepting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // it (also how long a kept-alive connection may stay idle); handlers have no limit.
  std::chrono::milliseconds headerTimeout{10000};
  // A request body from which no byte arrives for this long breaks off (the handler's read
  // fails); 0: no such limit.
  std::chrono::milliseconds bodyStallTimeout{30000};
  // A body declared at most `smallBodyBytes` long must arrive whole within `smallBodyTimeout`
  // of its header; 0 in either: no such limit.
  std::uint64_t smallBodyBytes = 0;
  std::chrono::milliseconds smallBodyTimeout{0};
  // Every body must bring at least this many bytes per second, averaged over `rateWindow`
  // (each window must bring rate × window bytes); 0: no such limit.
  std::uint64_t minBodyBytesPerSecond = 0;
  // An answer of which the client takes no byte for this long breaks off; 0: no limit.
  std::chrono::milliseconds writeStallTimeout{0};
  // Every answer must be taken at this many bytes per second at least, averaged over
  // `rateWindow`; 0: no such limit.
  std::uint64_t minAnswerBytesPerSecond = 0;
  std::chrono::milliseconds rateWindow{30000};
  // The most connections open at once. A connection over it takes the place of the oldest
  // one that waits for a request header; when every one is inside a request, it is closed.
  std::size_t maxConnections = 64;
  // The same per client address, applied among that address's connections; 0: none.
  std::size_t maxConnectionsPerClient = 0;
  // Requests in service (in the handler or writing the answer) are "long" when their declared
  // body is over `longBytes` or chunked, or once their answer is a file part over `longBytes`;
  // the others are "short". Each kind has its own cap, so long uploads and downloads never
  // take the room of short requests; a request over its cap is answered 503. 0: no cap.
  std::uint64_t longBytes = 64 * 1024;
  std::size_t maxShortRequests = 0;
  std::size_t maxLongRequests = 0;
  // Stack reserved for each serving thread; 0: the system's default.
  std::size_t threadStackBytes = 0;
  // Pause before accepting again after the system refused a connection its descriptor, when
  // no idle connection could be closed to free one.
  std::chrono::milliseconds acceptPause{250};
  // Gets one line at the start of each run of refused accepts (descriptors or the connection
  // cap); may be empty.
  std::function<void(const std::string&)> log;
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

  // Stops accepting and closes every open connection at once (a body being read or an answer
  // being written fails, however silent the peer). Returns after the serving threads have
  // ended, except the calling thread if it is one of them. Safe to call more than once.
  void close();

  // Stops accepting, closes the connections that wait for a request header, and waits until
  // every request in service has been answered (its answer written, however long) or `grace`
  // has passed; connections close after their answer. Returns how many requests were still in
  // service. Call close() afterwards.
  std::size_t drain(std::chrono::milliseconds grace);

  // Returns how many connections are open right now.
  std::size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamsel::http
