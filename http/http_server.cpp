#include "http_server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform.h"

namespace tamsel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t kHeaderLimit = 64 * 1024;
// After an answer that left a body unread (a refused upload), the rest of what the client
// sends is read and dropped before closing: closing at once would reset the connection and a
// phone would never see the refusal. It ends after this much, this long without data, or this
// long in all.
constexpr std::uint64_t kLingerBytes = 128ull * 1024 * 1024;
constexpr std::chrono::seconds kLingerIdle{5};
constexpr std::chrono::seconds kLingerTotal{10};

}  // namespace

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  beast::error_code ec;
  return impl_ ? impl_->acceptor.local_endpoint(ec).port() : 0;
}

bool Listener::isOpen() const {
  return impl_ && impl_->acceptor.is_open();
}

BindResult bindListener(const std::string& address, std::uint16_t port) {
  BindResult result;
  std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  beast::error_code ec;
  asio::ip::address_v4 addr = asio::ip::make_address_v4(address, ec);
  if (ec) {
    result.error = where + "address: " + ec.message();
    return result;
  }
  auto impl = std::make_unique<Listener::Impl>();
  tcp::endpoint endpoint(addr, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    result.error = where + "socket: " + ec.message();
    return result;
  }
  std::string err = platform::prepareListenSocket(std::uintptr_t(impl->acceptor.native_handle()));
  if (!err.empty()) {
    result.error = where + err;
    return result;
  }
  impl->acceptor.bind(endpoint, ec);
  if (ec) {
    result.error = where + "bind: " + ec.message();
    return result;
  }
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    result.error = where + "listen: " + ec.message();
    return result;
  }
  result.listener.impl_ = std::move(impl);
  return result;
}

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

bool wouldBlock(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One wait for a socket to become ready, run on the server's I/O thread while the serving
// thread sleeps on it.
struct Wait {
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;      // guarded by mu
  bool timedOut = false;  // guarded by mu
  beast::error_code ec;   // guarded by mu

  void finish(beast::error_code e) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    ec = timedOut ? beast::error_code(asio::error::timed_out) : e;
    changed.notify_all();
  }

  // Returns true when the wait was still running and now ends as timed out.
  bool markTimedOut() {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return false;
    timedOut = true;
    return true;
  }

  beast::error_code result() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [this] { return done; });
    return ec;
  }
};

// One accepted connection, served by a thread of its own. The socket is non-blocking and
// belongs to the server's one I/O thread: the serving thread reads and writes it directly and
// hands every wait to the I/O thread, which also closes it. So a connection costs one
// descriptor, and closing it wakes its thread whatever the peer does.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, asio::ip::address from, std::chrono::milliseconds stall)
      : socket(std::move(s)), timer(socket.get_executor()), peer(from), writeStall(stall) {}

  tcp::socket socket;
  asio::steady_timer timer;  // the limit of the current wait; I/O thread only
  const asio::ip::address peer;
  const std::chrono::milliseconds writeStall;  // 0: answers have no time limit
  std::thread thread;
  std::atomic<bool> finished{false};
  bool waitingForHeader = true;  // guarded by the server's mu: may be closed to make room
  bool evicted = false;          // guarded by the server's mu: closed to make room
  std::mutex socketMu;           // guards closing against the serving thread's reads and writes
  bool closed = false;           // guarded by socketMu

  // Closes the socket, waking any wait on it. On the I/O thread, or by the serving thread
  // once it has stopped using the socket.
  void closeSocket() {
    std::lock_guard<std::mutex> lock(socketMu);
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    socket.close(ignored);
  }

  // Ends our sending side, so the client sees the whole answer before we stop reading.
  void shutdownSend() {
    std::lock_guard<std::mutex> lock(socketMu);
    beast::error_code ignored;
    if (!closed) socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Reads what has arrived; waits for the first byte until `deadline`, then fails timed_out.
  template <typename Buffers>
  std::size_t readSome(const Buffers& buffers, Deadline deadline, beast::error_code& ec) {
    return transfer([&] { return socket.read_some(buffers, ec); }, tcp::socket::wait_read, deadline,
                    ec);
  }

  // Writes what the peer takes now; waits for room up to the write stall limit.
  template <typename Buffers>
  std::size_t writeSome(const Buffers& buffers, beast::error_code& ec) {
    Deadline deadline;
    if (writeStall.count() > 0) deadline = SteadyClock::now() + writeStall;
    return transfer([&] { return socket.write_some(buffers, ec); }, tcp::socket::wait_write,
                    deadline, ec);
  }

 private:
  template <typename Attempt>
  std::size_t transfer(Attempt attempt, tcp::socket::wait_type ready, Deadline deadline,
                       beast::error_code& ec) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(socketMu);
        if (closed) {
          ec = asio::error::operation_aborted;
          return 0;
        }
        std::size_t n = attempt();
        if (!wouldBlock(ec)) return n;
      }
      ec = waitReady(ready, deadline);
      if (ec) return 0;
    }
  }

  beast::error_code waitReady(tcp::socket::wait_type type, Deadline deadline) {
    auto wait = std::make_shared<Wait>();
    {
      std::lock_guard<std::mutex> lock(socketMu);
      if (closed) return asio::error::operation_aborted;
      asio::post(socket.get_executor(), [self = shared_from_this(), wait, type, deadline] {
        self->startWait(wait, type, deadline);
      });
    }
    return wait->result();
  }

  // On the I/O thread.
  void startWait(const std::shared_ptr<Wait>& wait, tcp::socket::wait_type type,
                 Deadline deadline) {
    {
      std::lock_guard<std::mutex> lock(socketMu);
      if (closed) {
        wait->finish(asio::error::operation_aborted);
        return;
      }
    }
    socket.async_wait(type, [self = shared_from_this(), wait](beast::error_code ec) {
      self->timer.cancel();
      wait->finish(ec);
    });
    if (!deadline) return;
    timer.expires_at(*deadline);
    timer.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
      if (ec || !wait->markTimedOut()) return;
      beast::error_code ignored;
      self->socket.cancel(ignored);
    });
  }
};

// The connection as a blocking stream for Beast, its reads limited by an absolute deadline
// (the header) or by the time without a byte (a body).
class ConnectionStream {
 public:
  static ConnectionStream until(Connection& conn, SteadyClock::time_point deadline) {
    return ConnectionStream(conn, deadline, std::chrono::milliseconds(0));
  }
  static ConnectionStream stallingAfter(Connection& conn, std::chrono::milliseconds stall) {
    return ConnectionStream(conn, std::nullopt, stall);
  }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    Deadline deadline = until_;
    if (!deadline && stall_.count() > 0) deadline = SteadyClock::now() + stall_;
    return conn_.readSome(buffers, deadline, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return conn_.writeSome(buffers, ec);
  }
  // Beast's stream concept asks for the throwing forms too; the server calls only the above.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  ConnectionStream(Connection& conn, Deadline until, std::chrono::milliseconds stall)
      : conn_(conn), until_(until), stall_(stall) {}
  Connection& conn_;
  Deadline until_;
  std::chrono::milliseconds stall_;
};

// The body of the current request, read straight from the socket as the handler asks.
class ConnectionBody : public BodySource {
 public:
  ConnectionBody(Connection& conn, beast::flat_buffer& buffer, Parser& parser, bool expect100,
                 std::chrono::milliseconds stall)
      : conn_(conn),
        stream_(ConnectionStream::stallingAfter(conn, stall)),
        stall_(stall),
        buffer_(buffer),
        parser_(parser),
        expect100_(expect100) {
    if (!parser.chunked() && parser.content_length()) remaining_ = *parser.content_length();
  }

  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    if (broken_) return std::nullopt;
    if (n == 0) return 0;
    if (remaining_) return readDeclared(buf, n);
    if (parser_.is_done()) return 0;
    if (!sendContinue()) return std::nullopt;
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      beast::error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        return std::nullopt;
      }
      std::size_t got = n - parser_.get().body().size;
      if (got > 0) return got;
      if (parser_.is_done()) return 0;
    }
  }

  // Returns true when the handler read the whole body, so the connection can carry another
  // request. A body left unread is never waited for before answering: the client may be
  // holding it back (Expect: 100-continue) or still sending a refused upload.
  bool complete() const { return !broken_ && (remaining_ ? *remaining_ == 0 : parser_.is_done()); }

  bool brokeOff() const { return broken_; }

 private:
  // A body of declared length goes straight from the socket into the caller's buffer (after
  // what the header read brought along): no parser copy, and large reads for large uploads.
  std::optional<std::size_t> readDeclared(char* buf, std::size_t n) {
    if (*remaining_ == 0) return 0;
    std::size_t want = std::size_t(std::min<std::uint64_t>(n, *remaining_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(buf, want), buffer_.data());
      buffer_.consume(got);
    } else {
      if (!sendContinue()) return std::nullopt;
      beast::error_code ec;
      got = conn_.readSome(asio::buffer(buf, want), SteadyClock::now() + stall_, ec);
      if (ec || got == 0) {
        broken_ = true;
        return std::nullopt;
      }
    }
    *remaining_ -= got;
    return got;
  }

  bool sendContinue() {
    if (!expect100_ || continued_) return true;
    continued_ = true;
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    asio::write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
    if (ec) broken_ = true;
    return !ec;
  }

  Connection& conn_;
  ConnectionStream stream_;
  std::chrono::milliseconds stall_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect100_;
  bool continued_ = false;
  bool broken_ = false;
  std::optional<std::uint64_t> remaining_;  // declared body bytes not yet read
};

std::optional<Request> toRequest(const Parser& parser) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = msg.target();
  size_t q = target.find('?');
  auto path = percentDecode(target.substr(0, q));
  if (!path) return std::nullopt;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (parser.chunked()) {
    req.contentLength = std::nullopt;
  } else if (auto len = parser.content_length()) {
    req.contentLength = *len;
  } else {
    req.contentLength = 0;  // neither length nor chunks: a request without a body
  }
  return req;
}

bool writeAll(Connection& conn, const char* data, std::size_t n) {
  ConnectionStream stream = ConnectionStream::stallingAfter(conn, std::chrono::milliseconds(0));
  beast::error_code ec;
  asio::write(stream, asio::buffer(data, n), ec);
  return !ec;
}

bool writeFileSlice(Connection& conn, const FileSlice& slice) {
  if (!slice.file || std::fseek(slice.file.get(), long(slice.offset), SEEK_SET) != 0) return false;
  std::vector<char> chunk(64 * 1024);
  std::uint64_t left = slice.length;
  while (left > 0) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
    std::size_t got = std::fread(chunk.data(), 1, want, slice.file.get());
    if (got == 0) return false;  // the file shrank: the client sees a short answer
    if (!writeAll(conn, chunk.data(), got)) return false;
    left -= got;
  }
  return true;
}

bool writeResponse(Connection& conn, const Request& req, const Response& res, bool keepAlive) {
  bhttp::response<bhttp::empty_body> head;
  head.version(11);
  head.result(unsigned(res.status));
  for (const auto& [name, value] : res.headers) head.insert(name, value);
  bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
  if (bodyAllowed) head.content_length(res.bodySize());
  head.keep_alive(keepAlive);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  ConnectionStream stream = ConnectionStream::stallingAfter(conn, std::chrono::milliseconds(0));
  beast::error_code ec;
  bhttp::write_header(stream, serializer, ec);
  if (ec) return false;
  if (!bodyAllowed || req.method == "HEAD") return true;
  if (auto* s = std::get_if<std::string>(&res.body)) return writeAll(conn, s->data(), s->size());
  if (auto* v = std::get_if<std::string_view>(&res.body))
    return writeAll(conn, v->data(), v->size());
  return writeFileSlice(conn, std::get<FileSlice>(res.body));
}

// Lets the client finish sending (and read our answer) before the connection goes away, but
// only for so long: a sender that trickles forever is cut off all the same.
void lingerAndClose(Connection& conn) {
  conn.shutdownSend();
  std::vector<char> scratch(64 * 1024);
  std::uint64_t dropped = 0;
  auto end = SteadyClock::now() + kLingerTotal;
  while (dropped < kLingerBytes) {
    auto now = SteadyClock::now();
    if (now >= end) return;
    beast::error_code ec;
    dropped += conn.readSome(asio::buffer(scratch), std::min(end, now + kLingerIdle), ec);
    if (ec) return;
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Listener listener;
  Handler handler;
  ServerOptions options;
  std::uint16_t port = 0;
  std::thread ioThread;  // accepts, runs every wait and closes sockets
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::steady_timer> pauseTimer;  // I/O thread only
  bool refusing = false;  // I/O thread only: inside a run of refused accepts, logged once
  mutable std::mutex mu;  // taken before any connection's socketMu, never after
  std::list<std::shared_ptr<Connection>> connections;  // guarded by mu, in accept order
  bool closed = false;                                 // guarded by mu

  asio::io_context& ioc() { return listener.impl_->ioc; }
  tcp::acceptor& acceptor() { return listener.impl_->acceptor; }

  void start() {
    pauseTimer.emplace(ioc());
    work.emplace(ioc().get_executor());
    acceptNext();
    ioThread = std::thread([self = shared_from_this()] { self->runIO(); });
  }

  void runIO() {
    for (;;) {
      try {
        ioc().run();
        return;
      } catch (const std::exception&) {
        // A broken invariant in one connection's bookkeeping must not end every other one.
      }
    }
  }

  void acceptNext() {
    acceptor().async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->onAccept(ec, std::move(socket));
    });
  }

  // On the I/O thread. Any failure the system reports pauses accepting instead of retrying at
  // once: with no descriptor left, an accept fails again immediately until one is freed.
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor().is_open()) return;
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
      acceptNext();  // that client gave up before it was taken; nothing is short
      return;
    }
    std::string problem = ec ? "accept: " + ec.message() : admit(std::move(socket));
    if (!problem.empty()) {
      pauseAccepting(problem);
      return;
    }
    refusing = false;
    acceptNext();
  }

  void pauseAccepting(const std::string& problem) {
    if (!refusing && options.log) {
      options.log("servidor HTTP na porta " + std::to_string(port) +
                  " parou de aceitar conexões por um momento: " + problem);
    }
    refusing = true;
    pauseTimer->expires_after(options.acceptPause);
    pauseTimer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->acceptor().is_open()) return;
      self->acceptNext();
    });
  }

  // Serves `socket` on a thread of its own, or closes it when the caps leave no room. Returns
  // "" or, when the system refused the thread, why (the socket is closed then).
  std::string admit(tcp::socket socket) {
    beast::error_code ec;
    asio::ip::address peer = socket.remote_endpoint(ec).address();
    if (ec) return "";  // already gone; the socket closes as it goes out of scope
    std::lock_guard<std::mutex> lock(mu);
    reapFinishedLocked();
    if (closed || !makeRoomLocked(peer)) return "";
    socket.non_blocking(true, ec);
    if (ec) return "";
    // An answer goes out as two writes (header, then body). With Nagle's algorithm the body
    // waits for the client's delayed ACK of the header: 40 ms on every kept-alive request.
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Connection> conn;
    try {
      conn = std::make_shared<Connection>(std::move(socket), peer, options.writeStallTimeout);
      conn->thread = std::thread([self = shared_from_this(), conn] {
        self->serve(*conn);
        conn->closeSocket();
        conn->finished = true;
      });
    } catch (const std::exception& e) {
      if (conn) conn->closeSocket();
      return std::string("thread: ") + e.what();
    }
    connections.push_back(std::move(conn));
    return "";
  }

  // Makes room for one more connection from `peer`, closing the oldest connection that waits
  // for a request header when a cap is reached. Returns false when every candidate is busy.
  bool makeRoomLocked(const asio::ip::address& peer) {
    std::size_t perClient = options.maxConnectionsPerClient;
    if (perClient > 0 && countLocked(&peer) >= perClient && !evictIdleLocked(&peer)) return false;
    return countLocked(nullptr) < options.maxConnections || evictIdleLocked(nullptr);
  }

  std::size_t countLocked(const asio::ip::address* from) const {
    std::size_t n = 0;
    for (const auto& c : connections) {
      if (!c->finished && !c->evicted && (!from || c->peer == *from)) ++n;
    }
    return n;
  }

  bool evictIdleLocked(const asio::ip::address* from) {
    for (const auto& c : connections) {
      if (c->finished || c->evicted || !c->waitingForHeader || (from && c->peer != *from)) continue;
      c->evicted = true;
      c->closeSocket();
      return true;
    }
    return false;
  }

  void reapFinishedLocked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Records whether `conn` waits for a request header (and may be closed to make room).
  // Returns false when it was closed for that already.
  bool markWaiting(Connection& conn, bool waiting) {
    std::lock_guard<std::mutex> lock(mu);
    conn.waitingForHeader = waiting;
    return !conn.evicted;
  }

  void serve(Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      if (!markWaiting(conn, true)) return;
      Parser parser;
      parser.header_limit(kHeaderLimit);
      // No limit here: handlers decide how much of a body they read. (boost::none would
      // refuse every declared length in this Beast version.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      ConnectionStream stream =
          ConnectionStream::until(conn, SteadyClock::now() + options.headerTimeout);
      beast::error_code ec;
      bhttp::read_header(stream, buffer, parser, ec);
      if (ec) {
        answerBrokenHeader(conn, ec);
        return;
      }
      if (!markWaiting(conn, false)) return;
      if (!serveOne(conn, buffer, parser)) return;
    }
  }

  // Answers what can still be answered after a failed header read, then gives up.
  void answerBrokenHeader(Connection& conn, beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      Request none;
      writeResponse(conn, none, plainText(431, "431 Request Header Fields Too Large"), false);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      Request none;
      writeResponse(conn, none, plainText(400, "400 Bad Request"), false);
    }
  }

  // Serves one request whose header has been read. Returns true to wait for another one.
  bool serveOne(Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
    const auto& msg = parser.get();
    std::optional<Request> req = toRequest(parser);
    if (!req) {
      writeResponse(conn, Request{}, plainText(400, "400 Bad Request"), false);
      return false;
    }
    bool expect100 =
        msg.version() >= 11 && http::equalsIgnoreCase(msg[bhttp::field::expect], "100-continue");
    ConnectionBody body(conn, buffer, parser, expect100, options.bodyStallTimeout);
    req->body = &body;
    beast::error_code peerError;
    tcp::endpoint peer = conn.socket.remote_endpoint(peerError);
    if (!peerError) req->remoteAddress = peer.address().to_string();
    Response res;
    bool failed = false;
    try {
      res = handler(*req);
    } catch (const std::exception&) {
      // A broken invariant in one handler must not take the whole service down.
      res = plainText(500, "500 Internal Server Error");
      failed = true;
    }
    bool complete = !failed && body.complete();
    bool keepAlive = complete && msg.keep_alive();
    bool written = writeResponse(conn, *req, res, keepAlive);
    if (written && !complete && !body.brokeOff()) lingerAndClose(conn);
    return written && keepAlive;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      closed = true;
    }
    closeEverythingOnIO();
    std::list<std::shared_ptr<Connection>> open;
    {
      std::lock_guard<std::mutex> lock(mu);
      open = connections;
    }
    for (auto& conn : open) joinOrDetach(conn->thread);
    // Every operation has ended or been cancelled: the I/O thread runs out of work and ends.
    work.reset();
    joinOrDetach(ioThread);
    std::lock_guard<std::mutex> lock(mu);
    connections.clear();
  }

  // Closes the listener and every connection's socket on the I/O thread (the one thread that
  // may close a socket while a wait is on it) and waits until that is done. A serving thread
  // that is blocked then wakes, and none starts a wait afterwards.
  void closeEverythingOnIO() {
    std::promise<void> done;
    asio::post(ioc(), [this, &done] {
      beast::error_code ignored;
      acceptor().close(ignored);
      pauseTimer->cancel();
      std::lock_guard<std::mutex> lock(mu);
      for (auto& conn : connections) conn->closeSocket();
      done.set_value();
    });
    done.get_future().wait();
  }

  static void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // close() from one of this server's own handlers
    } else {
      thread.join();
    }
  }
};

Server::Server(Listener listener, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->listener = std::move(listener);
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  impl_->port = impl_->listener.port();
  impl_->start();
}

Server::~Server() {
  close();
}

std::uint16_t Server::port() const {
  return impl_->port;
}

void Server::close() {
  impl_->close();
}

std::size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->countLocked(nullptr);
}

}  // namespace tamsel::http
