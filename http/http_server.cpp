#include "http_server.h"

#include <atomic>
#include <limits>
#include <list>
#include <mutex>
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
// phone would never see the refusal. It ends after this much, or this long without data.
constexpr std::uint64_t kLingerBytes = 128ull * 1024 * 1024;
constexpr std::chrono::seconds kLingerIdle{5};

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

// One accepted connection, served by a thread of its own. The socket lives on a private
// io_context so that timed reads can run it without touching any other connection.
struct Connection {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::thread thread;
  std::atomic<bool> finished{false};
  std::mutex socketMu;  // guards the closing of `socket` against shutdown() from close()
  bool socketClosed = false;

  // Breaks off any transfer on the socket; safe from other threads.
  void breakOff() {
    std::lock_guard<std::mutex> lock(socketMu);
    if (socketClosed) return;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);  // only wakes blocked reads and writes
  }

  void closeSocket() {
    std::lock_guard<std::mutex> lock(socketMu);
    beast::error_code ec;
    socket.close(ec);
    socketClosed = true;
  }

  // Runs the asynchronous operation started by `start` until it completes or `timeout`
  // passes; then it is cancelled and timed_out returned.
  template <typename Start>
  beast::error_code runTimed(Start start, std::chrono::steady_clock::duration timeout) {
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run_for(timeout);
    if (result) return *result;
    beast::error_code ignored;
    socket.cancel(ignored);
    ioc.restart();
    ioc.run();
    return asio::error::timed_out;
  }
};

// The body of the current request, read straight from the socket as the handler asks.
class ConnectionBody : public BodySource {
 public:
  ConnectionBody(Connection& conn, beast::flat_buffer& buffer, Parser& parser, bool expect100)
      : conn_(conn), buffer_(buffer), parser_(parser), expect100_(expect100) {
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
      bhttp::read_some(conn_.socket, buffer_, parser_, ec);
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
      got = conn_.socket.read_some(asio::buffer(buf, want), ec);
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
    asio::write(conn_.socket, asio::buffer(kContinue, sizeof kContinue - 1), ec);
    if (ec) broken_ = true;
    return !ec;
  }

  Connection& conn_;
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
  beast::error_code ec;
  asio::write(conn.socket, asio::buffer(data, n), ec);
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
  beast::error_code ec;
  bhttp::write_header(conn.socket, serializer, ec);
  if (ec) return false;
  if (!bodyAllowed || req.method == "HEAD") return true;
  if (auto* s = std::get_if<std::string>(&res.body)) return writeAll(conn, s->data(), s->size());
  if (auto* v = std::get_if<std::string_view>(&res.body))
    return writeAll(conn, v->data(), v->size());
  return writeFileSlice(conn, std::get<FileSlice>(res.body));
}

// Lets the client finish sending (and read our answer) before the connection goes away.
void lingerAndClose(Connection& conn) {
  beast::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> scratch(64 * 1024);
  std::uint64_t dropped = 0;
  while (!ec && dropped < kLingerBytes) {
    std::size_t got = 0;
    ec = conn.runTimed(
        [&](auto&& done) {
          conn.socket.async_read_some(asio::buffer(scratch), [&got, done](auto e, std::size_t n) {
            got = n;
            done(e, n);
          });
        },
        kLingerIdle);
    dropped += got;
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Listener listener;
  Handler handler;
  ServerOptions options;
  std::uint16_t port = 0;
  std::thread acceptThread;
  mutable std::mutex mu;
  std::list<std::shared_ptr<Connection>> connections;  // guarded by mu
  bool closed = false;                                 // guarded by mu

  void acceptNext() {
    auto conn = std::make_shared<Connection>();
    listener.impl_->acceptor.async_accept(
        conn->socket, [self = shared_from_this(), conn](beast::error_code ec) {
          if (ec == asio::error::operation_aborted || !self->listener.impl_->acceptor.is_open()) {
            return;
          }
          if (!ec) self->startConnection(conn);
          self->acceptNext();
        });
  }

  void startConnection(const std::shared_ptr<Connection>& conn) {
    std::lock_guard<std::mutex> lock(mu);
    reapFinishedLocked();
    if (closed) {
      conn->closeSocket();
      return;
    }
    connections.push_back(conn);
    // An answer goes out as two writes (header, then body). With Nagle's algorithm the body
    // waits for the client's delayed ACK of the header: 40 ms on every kept-alive request.
    beast::error_code ignored;
    conn->socket.set_option(tcp::no_delay(true), ignored);
    conn->thread = std::thread([self = shared_from_this(), conn] {
      self->serve(*conn);
      conn->closeSocket();
      conn->finished = true;
    });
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

  void serve(Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      Parser parser;
      parser.header_limit(kHeaderLimit);
      // No limit here: handlers decide how much of a body they read. (boost::none would
      // refuse every declared length in this Beast version.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec = conn.runTimed(
          [&](auto&& done) { bhttp::async_read_header(conn.socket, buffer, parser, done); },
          options.headerTimeout);
      if (ec) {
        answerBrokenHeader(conn, ec);
        return;
      }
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
    ConnectionBody body(conn, buffer, parser, expect100);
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
    std::list<std::shared_ptr<Connection>> open;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      closed = true;
      open = connections;
    }
    auto* acceptor = &listener.impl_->acceptor;
    asio::post(listener.impl_->ioc, [acceptor] {
      beast::error_code ec;
      acceptor->close(ec);
    });
    if (acceptThread.joinable()) {
      if (acceptThread.get_id() == std::this_thread::get_id())
        acceptThread.detach();
      else
        acceptThread.join();
    }
    for (auto& conn : open) conn->breakOff();
    for (auto& conn : open) {
      if (!conn->thread.joinable()) continue;
      if (conn->thread.get_id() == std::this_thread::get_id())
        conn->thread.detach();
      else
        conn->thread.join();
    }
    std::lock_guard<std::mutex> lock(mu);
    connections.clear();
  }
};

Server::Server(Listener listener, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->listener = std::move(listener);
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->port = impl_->listener.port();
  impl_->acceptNext();
  impl_->acceptThread = std::thread([impl = impl_] { impl->listener.impl_->ioc.run(); });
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
  std::size_t n = 0;
  for (const auto& c : impl_->connections) n += c->finished ? 0 : 1;
  return n;
}

}  // namespace tamsel::http
