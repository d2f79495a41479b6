#include "http_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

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
// A connection buffers at most a header and a little of what follows it; a chunk-size line or
// trailer that does not fit breaks the body off.
constexpr std::size_t kBufferLimit = kHeaderLimit + 8 * 1024;
// How long a refusal answered from the I/O thread (503, 400, 431) waits for the client to
// take it and finish sending before the connection closes.
constexpr std::chrono::seconds kRefusalLinger{5};
// A serving thread waiting on its socket sees a close within this time.
constexpr std::chrono::milliseconds kCloseSeenWithin{200};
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

// The time limits of one body or answer in transfer: a limit without progress (stall), an
// absolute deadline, and a minimum rate averaged over a window (each window must bring
// rate × window bytes; the next window starts when it has).
class Pace {
 public:
  Pace() = default;
  Pace(std::chrono::milliseconds stall, Deadline total, std::uint64_t minRate,
       std::chrono::milliseconds window)
      : stall_(stall),
        total_(total),
        windowBytes_(minRate * std::uint64_t(window.count()) / 1000),
        window_(window),
        windowStart_(SteadyClock::now()) {}

  // Starts the rate window anew: the peer was not asked to send or take anything before.
  void restart() {
    windowStart_ = SteadyClock::now();
    moved_ = 0;
  }

  // Returns when the next transfer must have brought a byte, or nullopt for no limit.
  Deadline next() const {
    Deadline deadline = total_;
    if (stall_.count() > 0) deadline = earliest(deadline, SteadyClock::now() + stall_);
    if (windowBytes_ > 0) deadline = earliest(deadline, windowStart_ + window_);
    return deadline;
  }

  // Counts `n` bytes moved.
  void count(std::size_t n) {
    moved_ += n;
    if (windowBytes_ > 0 && moved_ >= windowBytes_) restart();
  }

 private:
  static Deadline earliest(Deadline a, SteadyClock::time_point b) {
    return a && *a < b ? a : Deadline(b);
  }
  std::chrono::milliseconds stall_{0};
  Deadline total_;
  std::uint64_t windowBytes_ = 0;  // 0: no minimum rate
  std::chrono::milliseconds window_{0};
  SteadyClock::time_point windowStart_;
  std::uint64_t moved_ = 0;  // in the current window
};

// Where a connection is in its life; guarded by the server's mu.
enum class Phase {
  header,   // the I/O thread reads a request header: may be closed to make room
  serving,  // a serving thread has it, from the handler to the end of the answer
  refusing  // the I/O thread writes a refusal and closes
};

// One accepted connection. The socket is non-blocking; the server's one I/O thread reads request
// headers, a serving thread reads the body and writes the answer and waits on the socket
// itself (no hop through the I/O thread for each piece of a slow upload). A connection costs
// one descriptor, and closing it wakes its serving thread whatever the peer does.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, asio::ip::address from)
      : socket(std::move(s)), timer(socket.get_executor()), peer(from) {}

  tcp::socket socket;
  asio::steady_timer timer;  // the limit of the header read or refusal; I/O thread only
  const asio::ip::address peer;
  beast::flat_buffer buffer{kBufferLimit};  // header bytes and what came after them
  std::optional<Parser> parser;             // the current request
  Pace answerPace;                          // the limits of the answer being written
  // Guarded by the server's mu:
  Phase phase = Phase::header;
  bool counted = false;      // counts against the connection caps (false once closed or evicted)
  bool longRequest = false;  // while serving: counts against the long cap, else the short one
  std::list<std::shared_ptr<Connection>>::iterator place;  // in the server's list while counted
  std::mutex socketMu;  // guards closing against the serving thread's reads and writes
  bool closed = false;  // guarded by socketMu

  // Closes the socket; a serving thread waiting on it sees that within kCloseSeenWithin. On the
  // I/O thread (no operation of its own may be pending then but a header read or refusal,
  // which ends with an error), or by the serving thread once it has stopped using the socket.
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

  // Writes what the peer takes now; waits for room within the answer's limits.
  template <typename Buffers>
  std::size_t writeSome(const Buffers& buffers, beast::error_code& ec) {
    std::size_t n = transfer([&] { return socket.write_some(buffers, ec); },
                             tcp::socket::wait_write, answerPace.next(), ec);
    answerPace.count(n);
    return n;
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

  // Waits on the serving thread itself, in slices, so that a close from another thread is
  // seen within a slice whatever the peer does.
  beast::error_code waitReady(tcp::socket::wait_type type, Deadline deadline) {
    for (;;) {
      std::uintptr_t handle = 0;
      {
        std::lock_guard<std::mutex> lock(socketMu);
        if (closed) return asio::error::operation_aborted;
        handle = std::uintptr_t(socket.native_handle());
      }
      auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kCloseSeenWithin);
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) return asio::error::timed_out;
        slice = std::min(slice, left);
      }
      platform::SocketWait waited =
          platform::waitSocket(handle, type == tcp::socket::wait_write, int(slice.count()));
      if (waited == platform::SocketWait::ready) return {};
      if (waited == platform::SocketWait::failed) return asio::error::connection_aborted;
    }
  }
};

// The connection as a blocking stream for Beast: reads within the limits of `pace` (a body),
// writes within those of the answer.
class ConnectionStream {
 public:
  ConnectionStream(Connection& conn, Pace* pace) : conn_(conn), pace_(pace) {}

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    std::size_t n = conn_.readSome(buffers, pace_ ? pace_->next() : Deadline(), ec);
    if (pace_) pace_->count(n);
    return n;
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
  Connection& conn_;
  Pace* pace_;
};

// The body of the current request, read straight from the socket as the handler asks.
class ConnectionBody : public BodySource {
 public:
  ConnectionBody(Connection& conn, beast::flat_buffer& buffer, Parser& parser, bool expect100,
                 Pace pace)
      : conn_(conn),
        pace_(pace),
        stream_(conn, &pace_),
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
      got = conn_.readSome(asio::buffer(buf, want), pace_.next(), ec);
      if (ec || got == 0) {
        broken_ = true;
        return std::nullopt;
      }
      pace_.count(got);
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
    pace_.restart();  // the client sends nothing before it sees this
    return !ec;
  }

  Connection& conn_;
  Pace pace_;
  ConnectionStream stream_;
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
  ConnectionStream stream(conn, nullptr);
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
  ConnectionStream stream(conn, nullptr);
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

// Returns a whole plain-text answer `text` with `status` that closes the connection, for the
// I/O thread to write as it is.
std::string refusalBytes(int status, const std::string& text) {
  Response res = plainText(status, text);
  if (status == 503) res.setHeader("Retry-After", "5");
  bhttp::response<bhttp::string_body> msg;
  msg.version(11);
  msg.result(unsigned(status));
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  msg.keep_alive(false);
  msg.body() = std::get<std::string>(res.body);
  msg.prepare_payload();
  std::ostringstream out;
  out << msg;
  return out.str();
}

// Set on a serving thread to the server it serves, so close() knows not to wait for itself.
thread_local const void* servingFor = nullptr;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Listener listener;
  Handler handler;
  ServerOptions options;
  std::uint16_t port = 0;
  std::thread ioThread;  // accepts, reads headers, runs every wait and closes sockets
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::steady_timer> pauseTimer;  // I/O thread only
  bool refusing = false;  // I/O thread only: inside a run of refused accepts, logged once
  bool capped = false;    // I/O thread only: inside a run of accepts at the connection cap
  std::array<char, 16 * 1024> scratch;  // I/O thread only: refused bodies are read into it
  mutable std::mutex mu;                // taken before any connection's socketMu, never after
  std::condition_variable changed;      // a serving thread or request ended
  std::list<std::shared_ptr<Connection>> connections;  // guarded by mu: counted ones, oldest first
  std::unordered_map<std::string, std::size_t> perClient;  // guarded by mu: counted, by address
  std::size_t shortRequests = 0;                           // guarded by mu
  std::size_t longRequests = 0;                            // guarded by mu
  std::size_t servingThreads = 0;                          // guarded by mu
  bool draining = false;                                   // guarded by mu
  bool closed = false;                                     // guarded by mu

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

  void logLine(const std::string& what) {
    if (options.log) options.log("servidor HTTP na porta " + std::to_string(port) + " " + what);
  }

  void acceptNext() {
    acceptor().async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->onAccept(ec, std::move(socket));
    });
  }

  // On the I/O thread. A failure the system reports first closes the oldest idle connection to
  // free its descriptor; with none to close, accepting pauses instead of retrying at once.
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor().is_open()) return;
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
      acceptNext();  // that client gave up before it was taken; nothing is short
      return;
    }
    if (ec) {
      refuseAccept("accept: " + ec.message());
      return;
    }
    admit(std::move(socket));
    refusing = false;
    acceptNext();
  }

  void refuseAccept(const std::string& problem) {
    if (!refusing) {
      logLine("parou de aceitar conexões por um momento: " + problem);
    }
    refusing = true;
    bool freed = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      freed = evictIdleLocked(nullptr);
    }
    if (freed) {
      acceptNext();
      return;
    }
    pauseTimer->expires_after(options.acceptPause);
    pauseTimer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->acceptor().is_open()) return;
      self->acceptNext();
    });
  }

  // On the I/O thread. Starts reading a request header on `socket`, or closes it when the caps
  // leave no room.
  void admit(tcp::socket socket) {
    beast::error_code ec;
    asio::ip::address peer = socket.remote_endpoint(ec).address();
    if (ec) return;  // already gone; the socket closes as it goes out of scope
    socket.non_blocking(true, ec);
    if (ec) return;
    // An answer goes out as two writes (header, then body). With Nagle's algorithm the body
    // waits for the client's delayed ACK of the header: 40 ms on every kept-alive request.
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket), peer);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed || draining || !makeRoomLocked(peer)) return;
      conn->counted = true;
      conn->place = connections.insert(connections.end(), conn);
      ++perClient[peer.to_string()];
    }
    readHeader(conn);
  }

  // Makes room for one more connection from `peer`, closing the oldest connection that waits
  // for a request header when a cap is reached. Returns false when every candidate is busy.
  bool makeRoomLocked(const asio::ip::address& peer) {
    std::size_t cap = options.maxConnectionsPerClient;
    if (cap > 0) {
      auto it = perClient.find(peer.to_string());
      if (it != perClient.end() && it->second >= cap && !evictIdleLocked(&peer)) return false;
    }
    if (connections.size() < options.maxConnections) {
      capped = false;
      return true;
    }
    if (!capped) {
      logLine("chegou ao limite de " + std::to_string(options.maxConnections) +
              " conexões: fecha as ociosas mais antigas ou recusa as novas");
    }
    capped = true;
    return evictIdleLocked(nullptr);
  }

  // On the I/O thread.
  bool evictIdleLocked(const asio::ip::address* from) {
    for (const auto& c : connections) {
      if (c->phase != Phase::header || (from && c->peer != *from)) continue;
      auto victim = c;  // forgetLocked erases the list's copy
      forgetLocked(*victim);
      victim->closeSocket();  // its pending header read ends with an error
      victim->timer.cancel();
      return true;
    }
    return false;
  }

  // Stops counting `conn` against the caps.
  void forgetLocked(Connection& conn) {
    if (!conn.counted) return;
    conn.counted = false;
    connections.erase(conn.place);
    auto it = perClient.find(conn.peer.to_string());
    if (it != perClient.end() && --it->second == 0) perClient.erase(it);
    changed.notify_all();
  }

  // Closes `conn` for good and stops counting it. On the I/O thread, or on its serving thread
  // once that has stopped using it.
  void finish(const std::shared_ptr<Connection>& conn) {
    conn->closeSocket();
    std::lock_guard<std::mutex> lock(mu);
    forgetLocked(*conn);
  }

  // On the I/O thread: reads the next request header within the header limit.
  void readHeader(const std::shared_ptr<Connection>& conn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!conn->counted || closed || draining) {
        forgetLocked(*conn);
        conn->closeSocket();
        return;
      }
      conn->phase = Phase::header;
    }
    // An idle kept-alive connection keeps no large buffer.
    if (conn->buffer.size() == 0) conn->buffer.shrink_to_fit();
    conn->parser.emplace();
    conn->parser->header_limit(kHeaderLimit);
    // No limit here: handlers decide how much of a body they read. (boost::none would
    // refuse every declared length in this Beast version.)
    conn->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    conn->timer.expires_after(options.headerTimeout);
    conn->timer.async_wait([conn](beast::error_code ec) {
      if (!ec) conn->closeSocket();  // the header read ends with an error
    });
    bhttp::async_read_header(conn->socket, conn->buffer, *conn->parser,
                             [self = shared_from_this(), conn](beast::error_code ec, std::size_t) {
                               conn->timer.cancel();
                               self->onHeader(conn, ec);
                             });
  }

  // On the I/O thread: answers what can still be answered after a failed header read, or
  // hands a whole header to a serving thread.
  void onHeader(const std::shared_ptr<Connection>& conn, beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      refuse(conn, 431, "431 Request Header Fields Too Large");
      return;
    }
    if (ec) {
      bool malformed =
          ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
          ec != bhttp::error::buffer_overflow;
      if (malformed) {
        refuse(conn, 400, "400 Bad Request");
      } else {
        finish(conn);
      }
      return;
    }
    const Parser& parser = *conn->parser;
    bool isLong = parser.chunked() ||
                  (parser.content_length() && *parser.content_length() > options.longBytes);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!conn->counted || closed) {
        conn->closeSocket();
        return;
      }
      std::size_t& inService = isLong ? longRequests : shortRequests;
      std::size_t cap = isLong ? options.maxLongRequests : options.maxShortRequests;
      if (cap > 0 && inService >= cap) {
        conn->phase = Phase::refusing;
      } else {
        ++inService;
        ++servingThreads;
        conn->longRequest = isLong;
        conn->phase = Phase::serving;
      }
    }
    if (conn->phase == Phase::refusing) {
      refuse(conn, 503, "503 Service Unavailable");
      return;
    }
    std::string error = platform::startThread(
        [self = shared_from_this(), conn] { self->serveOnThread(conn); }, options.threadStackBytes);
    if (!error.empty()) {
      logLine("não conseguiu um thread para um pedido: " + error);
      endService(*conn);
      threadEnded();
      refuse(conn, 503, "503 Service Unavailable");
    }
  }

  // On the I/O thread: writes `text` as a closing answer, lets the client finish sending for a
  // little while (so that it reads the answer rather than a reset) and closes.
  void refuse(const std::shared_ptr<Connection>& conn, int status, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mu);
      conn->phase = Phase::refusing;
    }
    auto bytes = std::make_shared<std::string>(refusalBytes(status, text));
    conn->timer.expires_after(kRefusalLinger);
    conn->timer.async_wait([self = shared_from_this(), conn](beast::error_code ec) {
      if (!ec) self->finish(conn);
    });
    asio::async_write(conn->socket, asio::buffer(*bytes),
                      [self = shared_from_this(), conn, bytes](beast::error_code ec, std::size_t) {
                        if (ec) {
                          conn->timer.cancel();
                          self->finish(conn);
                          return;
                        }
                        conn->shutdownSend();
                        self->dropIncoming(conn);
                      });
  }

  // On the I/O thread: reads and drops what the client sends until it stops or the refusal's
  // timer closes the connection.
  void dropIncoming(const std::shared_ptr<Connection>& conn) {
    conn->socket.async_read_some(asio::buffer(scratch), [self = shared_from_this(), conn](
                                                            beast::error_code ec, std::size_t) {
      if (ec) {
        conn->timer.cancel();
        self->finish(conn);
        return;
      }
      self->dropIncoming(conn);
    });
  }

  // Stops counting `conn`'s request against its cap.
  void endService(Connection& conn) {
    std::lock_guard<std::mutex> lock(mu);
    (conn.longRequest ? longRequests : shortRequests) -= 1;
    conn.longRequest = false;
    changed.notify_all();
  }

  void threadEnded() {
    std::lock_guard<std::mutex> lock(mu);
    --servingThreads;
    changed.notify_all();
  }

  // On a serving thread: serves the request whose header was read, then hands the connection
  // back to the I/O thread for the next one or closes it.
  void serveOnThread(const std::shared_ptr<Connection>& conn) {
    servingFor = this;
    bool again = false;
    try {
      again = serveOne(*conn, conn->buffer, *conn->parser);
    } catch (const std::exception&) {
      // A broken invariant in one request's transfer must not take the whole service down.
    }
    endService(*conn);
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      keep = again && conn->counted && !closed && !draining;
      if (keep) conn->phase = Phase::header;  // may be closed to make room from now on
    }
    if (keep) {
      asio::post(ioc(), [self = shared_from_this(), conn] { self->readHeader(conn); });
    } else {
      finish(conn);
    }
    threadEnded();
  }

  // Moves a request whose answer is a large file part to the long cap when that has room, so
  // slow downloads leave the room of short requests.
  void countAnswer(Connection& conn, const Response& res) {
    if (!std::holds_alternative<FileSlice>(res.body) || res.bodySize() <= options.longBytes) return;
    std::lock_guard<std::mutex> lock(mu);
    if (conn.longRequest) return;
    if (options.maxLongRequests > 0 && longRequests >= options.maxLongRequests) return;
    --shortRequests;
    ++longRequests;
    conn.longRequest = true;
  }

  // Serves one request whose header has been read. Returns true to wait for another one.
  bool serveOne(Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
    const auto& msg = parser.get();
    conn.answerPace = answerPace();
    std::optional<Request> req = toRequest(parser);
    if (!req) {
      writeResponse(conn, Request{}, plainText(400, "400 Bad Request"), false);
      return false;
    }
    bool expect100 =
        msg.version() >= 11 && http::equalsIgnoreCase(msg[bhttp::field::expect], "100-continue");
    ConnectionBody body(conn, buffer, parser, expect100, bodyPace(parser));
    req->body = &body;
    req->remoteAddress = conn.peer.to_string();
    Response res;
    bool failed = false;
    try {
      res = handler(*req);
    } catch (const std::exception&) {
      // A broken invariant in one handler must not take the whole service down.
      res = plainText(500, "500 Internal Server Error");
      failed = true;
    }
    countAnswer(conn, res);
    bool complete = !failed && body.complete();
    bool keepAlive = complete && msg.keep_alive() && !isDraining();
    conn.answerPace = answerPace();
    bool written = writeResponse(conn, *req, res, keepAlive);
    if (written && !complete && !body.brokeOff()) lingerAndClose(conn);
    return written && keepAlive;
  }

  bool isDraining() const {
    std::lock_guard<std::mutex> lock(mu);
    return draining;
  }

  Pace bodyPace(const Parser& parser) const {
    Deadline total;
    auto declared = parser.content_length();
    if (!parser.chunked() && declared && options.smallBodyBytes > 0 &&
        options.smallBodyTimeout.count() > 0 && *declared <= options.smallBodyBytes) {
      total = SteadyClock::now() + options.smallBodyTimeout;
    }
    return Pace(options.bodyStallTimeout, total, options.minBodyBytesPerSecond, options.rateWindow);
  }

  Pace answerPace() const {
    return Pace(options.writeStallTimeout, std::nullopt, options.minAnswerBytesPerSecond,
                options.rateWindow);
  }

  std::size_t drain(std::chrono::milliseconds grace) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return 0;
      draining = true;
    }
    onIO([this] {
      beast::error_code ignored;
      acceptor().close(ignored);
      pauseTimer->cancel();
      std::lock_guard<std::mutex> lock(mu);
      while (evictIdleLocked(nullptr)) {
      }
    });
    auto self = servingFor == this ? 1u : 0u;
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, grace, [&] { return shortRequests + longRequests <= self; });
    return shortRequests + longRequests - self;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      closed = true;
    }
    // Closes the listener and every connection's socket on the I/O thread (the one thread
    // that may close a socket while a wait is on it). A serving thread that is blocked then
    // wakes, and none starts a wait afterwards.
    onIO([this] {
      beast::error_code ignored;
      acceptor().close(ignored);
      pauseTimer->cancel();
      std::lock_guard<std::mutex> lock(mu);
      for (auto& conn : connections) {
        conn->closeSocket();
        conn->timer.cancel();
      }
    });
    {
      std::size_t self = servingFor == this ? 1 : 0;
      std::unique_lock<std::mutex> lock(mu);
      changed.wait(lock, [&] { return servingThreads <= self; });
    }
    // Every operation has ended or been cancelled: the I/O thread runs out of work and ends.
    work.reset();
    if (ioThread.joinable()) ioThread.join();
    std::lock_guard<std::mutex> lock(mu);
    while (!connections.empty()) forgetLocked(*connections.front());
  }

  // Runs `task` on the I/O thread and waits until it has run.
  void onIO(const std::function<void()>& task) {
    std::promise<void> done;
    asio::post(ioc(), [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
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

std::size_t Server::drain(std::chrono::milliseconds grace) {
  return impl_->drain(grace);
}

void Server::close() {
  impl_->close();
}

std::size_t Server::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace tamsel::http
