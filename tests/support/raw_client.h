// A client connection for tests that sends exactly the bytes it is told and reads only when
// asked, so it can play a peer that goes silent, trickles or never takes its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace tamsel::test {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it worked.
  explicit RawClient(std::uint16_t port) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }

  // Returns true when the connection was made.
  bool connected() const { return connected_; }

  // Sends `bytes` whole; returns false when the connection failed.
  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // Returns how many received bytes wait unread.
  std::size_t unread() {
    boost::system::error_code ec;
    return socket_.available(ec);
  }

  // Returns everything the server sends until it closes the connection (blocking).
  std::string receiveAll() {
    boost::system::error_code ec;
    std::string got;
    char buf[4096];
    for (;;) {
      std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) return got;
    }
  }

  // Returns what arrives until the server closes the connection or `limit` passes.
  std::string receiveUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    std::string got;
    std::string buf(65536, '\0');
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      got.append(buf.data(), n);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (ec) {
        closedSeen_ = true;
        error_ = ec.message();
        break;
      }
    }
    return got;
  }

  // Returns true once receiveUntilClosed saw the server close the connection.
  bool closedSeen() const { return closedSeen_; }
  // Returns how the connection ended, as receiveUntilClosed saw it ("" while open).
  std::string error() const { return error_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  bool connected_ = false;
  bool closedSeen_ = false;
  std::string error_;
};

}  // namespace tamsel::test
