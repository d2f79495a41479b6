/*
 * Helpers behind the request and response types: HTML escaping, ASCII case-insensitive header
 * lookup, percent encoding and decoding, and query-string lookup. Header reads on Request and
 * Response both go through findHeader, which returns the first match, while setHeader keeps a
 * single entry per name.
 */
#include "http_types.h"

namespace tamsel::http {
namespace {

// Returns -1 for any non-hex character; percentDecode treats that as a malformed escape and
// rejects the whole text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII A–Z is folded; every other byte, including UTF-8 bytes, must match exactly.
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Scans in stored order, so the first of several same-named headers wins.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::optional<std::string> Request::query(std::string_view name) const {
  return queryValue(rawQuery, name);
}

// Erases every case-insensitive match before appending, so the header always ends up last, with
// the name spelled as given.
void Response::setHeader(std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (equalsIgnoreCase(it->first, name))
      it = headers.erase(it);
    else
      ++it;
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::uint64_t Response::bodySize() const {
  if (auto* s = std::get_if<std::string>(&body)) return s->size();
  if (auto* v = std::get_if<std::string_view>(&body)) return v->size();
  // Neither text alternative is held, so the body is a FileSlice and its size is the slice's
  // length.
  return std::get<FileSlice>(body).length;
}

Response plainText(int status, std::string body) {
  Response r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  // A trailing newline is always added, so "Not found" becomes a 10-byte body.
  r.body = std::move(body) + "\n";
  return r;
}

Response redirect(std::string location) {
  Response r;
  r.status = 301;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  // The location is escaped only inside the HTML. The header gets the raw value and is set
  // afterwards because `location` is moved into it.
  r.body = "<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  r.setHeader("Location", std::move(location));
  return r;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it: in "a%4", i is 1 and i+2 is 3, which reaches the size
    // 3, so the whole decode fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "%2F" gives 2*16+15 = 47, which is '/'. The `i += 2` plus the loop's increment
    // steps past both digits.
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // An unsigned byte keeps `c >> 4` within 0..15, so 0xE9 encodes as "%E9".
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Sub-delimiters together with ':', '@' and '/' stay literal, so path separators survive
  // escaping.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kKeep.find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Pairs split on '&' and empty pairs are skipped. A key without '=' gets an empty value. A pair
// with a bad escape is skipped rather than ending the search, and the first decoded key equal to
// `name` wins.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    for (char& c : key) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    auto k = percentDecode(key);
    auto v = percentDecode(value);
    if (!k || !v) continue;
    if (*k == name) return v;
  }
  return std::nullopt;
}

}  // namespace tamsel::http
