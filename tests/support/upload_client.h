// Sending files to the kiosk the way the kiosk screen and the phone page do.
#pragma once

#include <boost/asio.hpp>
#include <string>

#include "http_types.h"
#include "support/test_http.h"

namespace tamsel::test {

// POSTs `bytes` as the raw body to `url` with the query name=`name` and `contentType`
// ("" sends none); `key` non-empty adds the kiosk key header.
inline HttpResult postFile(const std::string& url, const std::string& name,
                           const std::string& contentType, const std::string& bytes,
                           const std::string& key = "") {
  HttpCall call;
  call.method = "POST";
  call.url = url + "?name=" + http::percentEncode(name);
  if (!key.empty()) call.headers.emplace_back("X-Kiosk-Key", key);
  call.headers.emplace_back("Content-Type", contentType);
  call.body = bytes;
  return fetch(call);
}

// An upload whose header has gone out and whose body comes only when the test says so.
class UploadInFlight {
 public:
  // Connects to 127.0.0.1:`port` and sends `head` (a request header and any body start).
  UploadInFlight(std::uint16_t port, const std::string& head) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) boost::asio::write(socket_, boost::asio::buffer(head), ec);
    sent_ = !ec;
  }
  // Returns true when the header went out.
  bool sent() const { return sent_; }
  // Sends the rest of the body and returns the answer.
  std::string finish(const std::string& rest) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(rest), ec);
    std::string answer;
    char buf[4096];
    for (std::size_t n; (n = socket_.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec;) {
      answer.append(buf, n);
    }
    return answer;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  bool sent_ = false;
};

inline const std::string kTinyPdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
inline const std::string kTinyJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + "rest";
inline const std::string kTinyPng = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);

}  // namespace tamsel::test
