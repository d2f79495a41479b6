// Windows implementation of the HTTPS client: WinHTTP, synchronous, one connection per call.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <cwchar>
#include <memory>

#include "http_client.h"

namespace tamsel::http {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a WinHTTP handle on every path.
struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Returns the text Windows gives for a WinHTTP or system error code.
std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  DWORD n = FormatMessageW(
      flags | (module ? FORMAT_MESSAGE_FROM_HMODULE : 0) | FORMAT_MESSAGE_FROM_SYSTEM, module, code,
      0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring message = n ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string out = "WinHTTP error " + std::to_string(code);
  return message.empty() ? out : out + ": " + narrow(message);
}

std::string lastErrorText() {
  return errorText(GetLastError());
}

// One session for the whole process; WinHTTP lets any number of threads share it.
HINTERNET session() {
  static HINTERNET handle = [] {
    // The system's proxy settings when this Windows knows them, else the WinHTTP default.
    HINTERNET h = WinHttpOpen(L"Tamsel/1.0.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!h) {
      h = WinHttpOpen(L"Tamsel/1.0.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (h) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000;  // TLS 1.2 and 1.3
      if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // a Windows without TLS 1.3
        WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
    return h;
  }();
  return handle;
}

// The parts of an http or https URL that WinHTTP asks for separately.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
  bool secure = false;
  std::string error;
};

Target parseTarget(const std::string& url) {
  Target t;
  std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = DWORD(-1);
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  parts.dwSchemeLength = DWORD(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) {
    t.error = "URL using bad/illegal format or missing URL";
    return t;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    t.error = "Unsupported protocol";
    return t;
  }
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

// Gives each step the time left of the whole exchange, at least 1 ms.
bool limitTo(HINTERNET request, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  int ms = int(std::clamp<long long>(left.count(), 1, 0x7fffffff));
  // The wait for the answer's header has a limit of its own besides the receive limit.
  DWORD headerWait = DWORD(ms);
  return WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerWait,
                          sizeof headerWait);
}

std::wstring requestHeaders(const Headers& headers) {
  std::wstring out;
  for (const auto& [name, value] : headers) out += widen(name + ": " + value) + L"\r\n";
  return out;
}

// Fills status, reason and headers of `res` from the final answer's header block.
void readAnswerHead(HINTERNET request, ClientResponse& res) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    res.status = int(status);
  }
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return;
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = narrow(raw);
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 2;
    if (first) {
      // The status line: "HTTP/1.1 200 OK".
      first = false;
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
      res.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = line.find_first_not_of(" \t", colon + 1);
    res.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
  }
}

constexpr std::uint64_t kUnknownLength = ~std::uint64_t(0);

// The answer's declared body length, or kUnknownLength when it has none or a transfer coding
// stands over it.
std::uint64_t declaredLength(HINTERNET request) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                          text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return kUnknownLength;  // chunked: the coding itself marks the end
  }
  size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return kUnknownLength;
  }
  wchar_t* end = nullptr;
  unsigned long long n = wcstoull(text, &end, 10);
  return end == text ? kUnknownLength : n;
}

// Reads the body within maxBody and the deadline. Returns "" when it arrived whole.
std::string readBody(HINTERNET request, const ClientRequest& req, ClientResponse& res,
                     Clock::time_point deadline) {
  // A connection that closes early ends the reading like a finished body does; only the
  // declared length tells the two apart.
  const bool bodiless = res.status == 204 || res.status == 304;
  const std::uint64_t declared = bodiless ? kUnknownLength : declaredLength(request);
  std::uint64_t received = 0;
  char buf[16384];
  for (;;) {
    if (Clock::now() >= deadline || !limitTo(request, deadline)) return "Timeout was reached";
    DWORD got = 0;
    if (!WinHttpReadData(request, buf, sizeof buf, &got)) return lastErrorText();
    received += got;
    if (got == 0) {
      if (declared != kUnknownLength && received < declared) {
        return "transfer closed with " + std::to_string(declared - received) +
               " bytes remaining to read";
      }
      return "";
    }
    std::uint64_t room = req.maxBody - res.bodyBytes;
    std::size_t take = got > room ? std::size_t(room) : std::size_t(got);
    if (req.bodyFile) {
      if (take > 0 && std::fwrite(buf, 1, take, req.bodyFile) != take) {
        return "cannot write the answer to its file";
      }
    } else {
      res.body.append(buf, take);
    }
    res.bodyBytes += take;
    // Stops the transfer: nothing past maxBody is read.
    if (take < got) return "answer longer than " + std::to_string(req.maxBody) + " bytes";
  }
}

}  // namespace

ClientResponse send(const ClientRequest& req) {
  ClientResponse res;
  const Clock::time_point deadline = Clock::now() + req.timeout;
  Target target = parseTarget(req.url);
  if (!target.error.empty()) {
    res.error = target.error;
    return res;
  }
  HINTERNET s = session();
  if (!s) {
    res.error = lastErrorText();
    return res;
  }
  Handle connection(WinHttpConnect(s, target.host.c_str(), target.port, 0));
  if (!connection) {
    res.error = lastErrorText();
    return res;
  }
  std::wstring method = widen(req.method);
  Handle request(WinHttpOpenRequest(connection.get(), method.c_str(), target.path.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    target.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    res.error = lastErrorText();
    return res;
  }
  HINTERNET r = request.get();
  // One connection per call, closed at its end, like the curl client: no idle connection
  // lingers at a server that waits for its clients to go.
  // Redirects are never followed: the bodies carry the store's secret, and a redirect would
  // hand them on. A 3xx is an answer like any other.
  DWORD disabled = WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
    res.error = lastErrorText();
    return res;
  }

  std::wstring headers = requestHeaders(req.headers);
  auto* body = req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data());
  DWORD bodySize = DWORD(req.body.size());
  if (!limitTo(r, deadline) ||
      !WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          DWORD(headers.size()), body, bodySize, bodySize, 0) ||
      !limitTo(r, deadline) || !WinHttpReceiveResponse(r, nullptr)) {
    res.error = lastErrorText();
    return res;
  }
  readAnswerHead(r, res);
  res.answered = res.status != 0;
  if (!res.answered) {
    res.error = "no HTTP status in the answer";
    return res;
  }
  res.error = req.method == "HEAD" ? "" : readBody(r, req, res, deadline);
  res.bodyComplete = res.error.empty();
  return res;
}

std::string formEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tamsel::http
