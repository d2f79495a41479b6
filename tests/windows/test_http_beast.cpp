// The tests' HTTP client on Windows, where there is no libcurl: plain HTTP/1.1 over Boost.Beast,
// sending the request as given (dot segments, Host and Expect included) and reading the answer
// while the body is still going out, as libcurl does.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <limits>
#include <memory>

#include "support/test_http.h"

namespace tamsel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::response_parser<bhttp::string_body>;

// Caps each whole exchange, from connect to final answer; if it fires first, result.error becomes
// "Timeout was reached".
constexpr auto kLimit = std::chrono::seconds(30);
constexpr auto kContinueWait = std::chrono::seconds(1);  // as long as libcurl waits for a 100

bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

struct Target {
  std::string host;
  std::string port = "80";
  std::string path = "/";
  bool ok = false;
};

Target parseUrl(const std::string& url) {
  Target t;
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return t;
  size_t start = scheme.size();
  size_t slash = url.find('/', start);
  std::string authority = url.substr(start, slash == std::string::npos ? slash : slash - start);
  if (slash != std::string::npos) t.path = url.substr(slash);
  size_t colon = authority.rfind(':');
  t.host = authority.substr(0, colon);
  if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  t.ok = !t.host.empty() && !t.port.empty();
  return t;
}

bool hasHeader(const HttpCall& call, const std::string& name) {
  for (const auto& [n, v] : call.headers) {
    if (sameText(n, name)) return true;
  }
  return false;
}

// The request head as libcurl writes it: its Host and Accept unless the call brings its own,
// the call's headers (an empty value removes one), and the body's length.
std::string requestHead(const HttpCall& call, const Target& t) {
  std::string method = call.method;
  std::string head = method + " " + t.path + " HTTP/1.1\r\n";
  if (!hasHeader(call, "Host")) head += "Host: " + t.host + ":" + t.port + "\r\n";
  if (!hasHeader(call, "Accept")) head += "Accept: */*\r\n";
  for (const auto& [n, v] : call.headers) {
    if (!v.empty()) head += n + ": " + v + "\r\n";
  }
  // A caller's own Content-Length is sent in place of the computed one.
  if (call.body && !hasHeader(call, "Content-Length")) {
    head += "Content-Length: " + std::to_string(call.body->size()) + "\r\n";
  }
  return head + "\r\n";
}

// Needs the value 100-continue exactly, compared without regard to case.
bool expectsContinue(const HttpCall& call) {
  for (const auto& [n, v] : call.headers) {
    if (sameText(n, "Expect") && sameText(v, "100-continue")) return true;
  }
  return false;
}

// One exchange on one connection; everything runs on the io_context of fetch().
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& ioc, const HttpCall& call, HttpResult& result)
      : socket_(ioc), limit_(ioc), continueWait_(ioc), call_(call), result_(result) {}

  // Each handler holds a shared pointer to the exchange, so it stays alive until its last pending
  // operation completes.
  void start(const Target& t) {
    limit_.expires_after(kLimit);
    limit_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->finish("Timeout was reached");
    });
    tcp::resolver resolver(socket_.get_executor());
    beast::error_code ec;
    auto endpoints = resolver.resolve(t.host, t.port, ec);
    if (ec) return finish("Could not resolve host: " + t.host);
    asio::async_connect(socket_, endpoints,
                        [self = shared_from_this(), t](beast::error_code e, const tcp::endpoint&) {
                          if (e) return self->finish("Failed to connect: " + e.message());
                          self->sendHead(t);
                        });
  }

 private:
  void sendHead(const Target& t) {
    // With Expect: 100-continue and a body, the head goes alone and the body waits for a 1xx
    // answer or kContinueWait, whichever comes first; otherwise head and body go out in one write.
    bool wait = expectsContinue(call_) && call_.body;
    head_ = requestHead(call_, t);
    if (!wait && call_.body) head_ += *call_.body;
    bodySent_ = !wait;
    // head_ is a member because the buffer must live until the write completes; write errors are
    // left for the read side to report.
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code, size_t) {});
    if (wait) {
      continueWait_.expires_after(kContinueWait);
      continueWait_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->sendBody();
      });
    }
    // Reading starts at once, so a final answer that arrives before the body, such as a refusal,
    // is seen while the body is still held back or going out.
    readAnswer();
  }

  void sendBody() {
    // bodySent_ keeps the body from going twice when both a 1xx and the wait timer arrive; done_
    // keeps it from going after finish.
    if (bodySent_ || done_) return;
    bodySent_ = true;
    asio::async_write(socket_, asio::buffer(*call_.body),
                      [self = shared_from_this()](beast::error_code, size_t) {});
  }

  void readAnswer() {
    // A parser reads one message, so each interim answer gets a new one; buffer_ keeps any bytes
    // already read beyond it.
    parser_ = std::make_unique<Parser>();
    // Unlimited; Beast 1.74 mishandles boost::none here, so the largest value stands for it.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(1 << 20);
    // A HEAD answer has no body even when it carries Content-Length, so the parser must not wait
    // for one.
    if (call_.method == "HEAD") parser_->skip(true);
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onAnswer(ec); });
  }

  void onAnswer(beast::error_code ec) {
    // After finish closes the socket the pending read completes with an error; returning here
    // keeps that from being treated as the answer.
    if (done_) return;
    if (ec)
      return finish(ec == bhttp::error::end_of_stream ? "Empty reply from server"
                                                      : "Recv failure: " + ec.message());
    auto& msg = parser_->get();
    // Example: a 100 Continue releases a held body and reading goes on for the final status, while
    // a 200 ends the exchange.
    if (msg.result_int() >= 100 && msg.result_int() < 200) {
      sendBody();  // a 100 Continue, or another interim answer
      return readAnswer();
    }
    result_.status = long(msg.result_int());
    for (const auto& field : msg) {
      result_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    result_.body = std::move(msg.body());
    finish("");
  }

  void finish(const std::string& error) {
    if (done_) return;
    done_ = true;
    // The error text is kept only when no final status arrived; the success path passes an empty
    // one.
    if (result_.status == 0) result_.error = error;
    beast::error_code ignored;
    // Cancelling both timers and closing the socket leaves no pending work, so ioc.run() in fetch
    // returns.
    limit_.cancel();
    continueWait_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer limit_;
  asio::steady_timer continueWait_;
  // Both refer to fetch's locals, which stay alive because fetch runs the io_context to completion
  // before returning.
  const HttpCall& call_;
  HttpResult& result_;
  std::string head_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  bool bodySent_ = false;
  bool done_ = false;
};

}  // namespace

std::string HttpResult::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (sameText(n, name)) return v;
  }
  return "";
}

HttpResult fetch(const HttpCall& call) {
  HttpResult result;
  Target t = parseUrl(call.url);
  if (!t.ok) {
    result.error = "URL using bad/illegal format or missing URL";
    return result;
  }
  asio::io_context ioc;
  // The exchange is owned only by its pending handlers; run returns once the last one has finished
  // and released it.
  std::make_shared<Exchange>(ioc, call, result)->start(t);
  ioc.run();
  return result;
}

HttpResult fetchFrom(const HttpCall& call, const std::string& localAddress) {
  // Any chosen local address gets an error result with status 0, and no connection is made.
  if (!localAddress.empty()) {
    HttpResult refused;
    refused.error = "sending from a chosen local address is not supported here";
    return refused;
  }
  return fetch(call);
}

HttpResult get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
  return fetch({"GET", url, std::move(headers), std::nullopt});
}

// Each round posts one read and runs the io_context for at most wait; a silent round cancels the
// read and runs until its aborted handler has finished, since that handler refers to this frame's
// locals.
std::string rawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds wait, bool halfClose) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return "";
  asio::write(sock, asio::buffer(bytes), ec);
  if (halfClose) sock.shutdown(tcp::socket::shutdown_send, ec);
  std::string received;
  char buf[4096];
  for (;;) {
    bool done = false;
    size_t got = 0;
    boost::system::error_code rec;
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t n) {
      rec = e;
      got = n;
      done = true;
    });
    ioc.restart();
    ioc.run_for(wait);
    if (!done) {
      sock.cancel(ec);
      ioc.restart();
      ioc.run();
      break;
    }
    received.append(buf, got);
    // An error, end of stream included, ends the loop after keeping that read's bytes.
    if (rec) break;
  }
  return received;
}

}  // namespace tamsel::test
