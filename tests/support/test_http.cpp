/*
 * Implements the test HTTP client on libcurl and a raw loopback exchange on Boost.Asio. fetchFrom
 * builds one easy handle per call, turns the call's method, headers, body and local address into
 * options, and fills an HttpResult through two callbacks: collectBody appends body bytes, and
 * collectHeader splits each header line into a name and a trimmed value. HttpResult::header then
 * searches those pairs without regard to case. rawExchange skips HTTP entirely and returns
 * whatever bytes the server sends.
 */
#include "support/test_http.h"

#include <curl/curl.h>

#include <boost/asio.hpp>
#include <mutex>

namespace tamsel::test {
namespace {

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) result->headers.clear();  // a new status line (after 100)
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    result->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string HttpResult::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (sameText(n, name)) return v;
  }
  return "";
}

HttpResult fetch(const HttpCall& call) {
  return fetchFrom(call, "");
}

HttpResult fetchFrom(const HttpCall& call, const std::string& localAddress) {
  static std::once_flag once;
  // curl_global_init must not run concurrently with other libcurl calls, so it runs once for the
  // whole process before the first handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  bool hasExpect = false;
  for (const auto& [n, v] : call.headers) {
    list = curl_slist_append(list, (n + ": " + v).c_str());
    hasExpect = hasExpect || sameText(n, "Expect");
  }
  // A header with an empty value stops libcurl from adding its own, so without a caller's Expect
  // no 100-continue wait comes before the body.
  if (!hasExpect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // send dot segments as given
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(call.limit.count()));
  std::string address = localAddress.empty() ? call.from : localAddress;
  // The host! prefix makes libcurl take the value as an address to bind to, not as an interface
  // name.
  std::string local = "host!" + address;
  if (!address.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET" || call.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    // An explicit size sends bodies that contain zero bytes whole.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  // On failure status stays 0 and error carries libcurl's text for the code.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

HttpResult get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
  return fetch({"GET", url, std::move(headers), std::nullopt});
}

std::string rawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::milliseconds wait, bool halfClose) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return "";
  asio::write(sock, asio::buffer(bytes), ec);
  if (halfClose) sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string received;
  char buf[4096];
  for (;;) {
    bool done = false;
    size_t got = 0;
    boost::system::error_code rec;
    // The handler captures locals by reference, so it must have run or been cancelled before this
    // iteration ends.
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t n) {
      rec = e;
      got = n;
      done = true;
    });
    ioc.restart();
    ioc.run_for(wait);
    // Nothing arrived within wait: cancel the read and run until its aborted handler has finished,
    // then stop.
    if (!done) {
      sock.cancel(ec);
      ioc.restart();
      ioc.run();
      break;
    }
    received.append(buf, got);
    // Any error, end of stream included, ends the loop after keeping the bytes of that read.
    if (rec) break;
  }
  return received;
}

}  // namespace tamsel::test
