// libcurl implementation of the HTTPS client.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "http_client.h"

namespace tamsel::http {
namespace {

constexpr std::size_t kFileBodyBuffer = 256 * 1024;

// Shared by both callbacks through their user pointer; the two flags let send tell apart the stops
// that the callbacks cause, since libcurl reports both as the same write error.
struct Transfer {
  const ClientRequest* req;
  ClientResponse* res;
  bool overflow = false;
  bool writeFailed = false;
};

// curl_global_init must run once before any other libcurl call, and call_once keeps that true when
// several threads send at the same time.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the block; returning anything but size * n aborts the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue): the headers start over.
    t->res->headers.clear();
    // "HTTP/1.1 200 OK" gives spaces at 8 and 12 and reason "OK"; "HTTP/2 200" has no second
    // space, so reason is "". The status itself comes from CURLINFO_RESPONSE_CODE.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    t->res->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    // Leading blanks of the value are skipped; a header "X-A:" gets an empty value.
    size_t v = line.find_first_not_of(" \t", colon + 1);
    t->res->headers.emplace_back(line.substr(0, colon),
                                 v == std::string::npos ? "" : line.substr(v));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // take is capped so bodyBytes never passes maxBody, and this subtraction cannot wrap; with
  // maxBody 100, 90 bytes kept and a 30-byte chunk, take is 10.
  std::uint64_t room = t->req->maxBody - t->res->bodyBytes;
  size_t take = len > room ? size_t(room) : len;
  if (t->req->bodyFile) {
    if (take > 0 && std::fwrite(data, 1, take, t->req->bodyFile) != take) {
      t->writeFailed = true;
      return 0;
    }
  } else {
    t->res->body.append(data, take);
  }
  t->res->bodyBytes += take;
  if (take < len) {
    t->overflow = true;
    return 0;  // stops the transfer: nothing past maxBody is read
  }
  return len;
}

}  // namespace

ClientResponse send(const ClientRequest& req) {
  initCurlOnce();
  ClientResponse res;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    res.error = "curl_easy_init failed";
    return res;
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // An empty Expect header stops libcurl from adding "Expect: 100-continue" and waiting for a 100
  // before sending larger bodies.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  Transfer t{&req, &res};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    // An explicit size lets the body hold zero bytes; libcurl reads req.body during perform, while
    // the caller's request is still alive.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Never followed: the bodies carry the store's secret, and a redirect would hand them on.
  // A 3xx is an answer like any other.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // A body streamed into a file is a 50 MB download: libcurl's 16 KiB default makes it four
  // times the reads and six times the file writes that curl's own 100 KiB buffer needs.
  if (req.bodyFile) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(kFileBodyBuffer));

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = int(status);
  res.answered = status != 0;
  res.bodyComplete = rc == CURLE_OK;
  // Overflow and a failed write are checked before rc because both end the transfer with a write
  // error, and their own texts say more.
  if (t.overflow) {
    res.error = "answer longer than " + std::to_string(req.maxBody) + " bytes";
  } else if (t.writeFailed) {
    res.error = "cannot write the answer to its file";
  } else if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
  }
  return res;
}

// Each byte is encoded alone, so the UTF-8 "é" (C3 A9) becomes "%C3%A9", and "a b&c" becomes
// "a+b%26c".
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
