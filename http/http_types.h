// Our own HTTP request and response types: handlers see these, never the server library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamsel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Returns the first value of header `name` (case-insensitive) in `headers`, or nullopt.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// Where a request body comes from; the server implements it over the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` body bytes into `buf`. Returns the count, 0 at the end of the body, or
  // nullopt when the body broke off (connection lost or closed, malformed chunking).
  virtual std::optional<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct Request {
  std::string method;                          // as sent, e.g. "GET"
  std::string target;                          // as sent: path and query
  std::string path;                            // percent-decoded path
  std::string rawQuery;                        // the text after "?", still encoded
  Headers headers;                             // in arrival order
  std::optional<std::uint64_t> contentLength;  // declared body length; nullopt when chunked
  BodySource* body = nullptr;                  // never null while a handler runs
  std::string remoteAddress;                   // the peer's IP address, "" when unknown

  // Returns the first value of header `name` (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Returns the first decoded value of query parameter `name`, or nullopt.
  std::optional<std::string> query(std::string_view name) const;
  // Reads up to `n` body bytes: the count, 0 at the end, nullopt when the body broke off.
  std::optional<std::size_t> readBody(char* buf, std::size_t n) { return body->read(buf, n); }
};

// A part of an open file, sent as a response body.
struct FileSlice {
  std::shared_ptr<std::FILE> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  // The body: owned text, bytes that live as long as the process, or part of a file.
  std::variant<std::string, std::string_view, FileSlice> body;

  // Sets header `name` to `value`, replacing any value it had.
  void setHeader(std::string_view name, std::string value);
  // Returns the first value of header `name` (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Returns the number of body bytes.
  std::uint64_t bodySize() const;
};

using Handler = std::function<Response(Request&)>;

// Returns a response with `status`, the plain-text `body` (a newline is appended) and the
// headers of plain-text answers (content type with charset, nosniff).
Response plainText(int status, std::string body);

// Returns a 301 redirect to `location`.
Response redirect(std::string location);

// Returns `text` with %XX escapes decoded ("+" kept). nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Returns `text` as a URI component: every byte but ASCII letters, digits and those in `keep`
// as %XX.
std::string percentEncode(std::string_view text, std::string_view keep = "-._~");

// Returns `path` with every byte outside the unreserved, sub-delimiter, ":", "@" and "/"
// characters written as %XX, ready for a Location header.
std::string escapePath(std::string_view path);

// Returns the first value of parameter `name` in the encoded query `rawQuery` ("+" means a
// space), or nullopt when it is absent. Pairs with malformed escapes are skipped.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// Returns `text` safe inside HTML text and attributes: & ' < > " become &amp; &#39; &lt; &gt;
// &#34;.
std::string escapeHtml(std::string_view text);

// Returns true when `a` and `b` are equal ignoring ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tamsel::http
