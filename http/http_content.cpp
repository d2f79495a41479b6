/*
 * Answers requests from in-memory bytes or from files, with single byte ranges, If-Range and
 * If-Modified-Since. serveBytes and serveOpenFile share one path: planAnswer sets Accept-Ranges
 * and Last-Modified, then either completes the answer as 304 or 416 or returns the byte range to
 * send. The caller then adds Content-Type and attaches either a substring of the content or a
 * FileSlice. serveFile opens and stats the path and sniffs the type from up to 512 leading bytes
 * when none is given. Dates are converted to and from IMF-fixdate through the civil-time helpers.
 */
#include "http_content.h"

#include "civil_time.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace tamsel::http {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ByteRange {
  std::uint64_t offset;
  std::uint64_t length;
};

// Parses "bytes=a-b", "bytes=a-" or "bytes=-n". Returns nullopt for a malformed or multi-range
// header (answered with the whole content); sets `unsatisfiable` when it starts past the end.
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size,
                                    bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s, std::uint64_t& out) {
    // At most 18 digits keeps out * 10 + digit below 2^64, since 10^18 is about 1.8e19 / 18.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + std::uint64_t(c - '0');
    }
    return true;
  };
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {
    if (!number(last, b)) return std::nullopt;
    // "bytes=-0" asks for no bytes at all.
    if (b == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the content takes all of it. With size 100, "bytes=-500" gives offset 0
    // and length 100.
    if (b > size) b = size;
    return ByteRange{size - b, b};
  }
  if (!number(first, a)) return std::nullopt;
  // A start at or past the end cannot overlap the content. With size 100, "bytes=100-" is
  // unsatisfiable.
  if (a >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  if (last.empty()) return ByteRange{a, size - a};
  // An end before the start counts as malformed, so the whole content is sent, not a 416.
  if (!number(last, b) || b < a) return std::nullopt;
  // The end is clamped to the last byte. With size 100, "bytes=90-200" gives offset 90 and length
  // 10.
  if (b >= size) b = size - 1;
  return ByteRange{a, b - a + 1};
}

bool notModified(const Request& req, std::optional<std::time_t> modified) {
  // An unknown or non-positive modification time never yields 304. Methods other than GET and HEAD
  // never yield 304 either.
  if (!modified || *modified <= 0 || (req.method != "GET" && req.method != "HEAD")) return false;
  auto since = req.header("If-Modified-Since");
  if (!since) return false;
  auto t = parseHttpDate(*since);
  // Equal times count as unchanged. An unparseable date falls through to a full answer.
  return t && *modified <= *t;
}

// Decides status and body range for content of `size` bytes; fills the range headers.
// Returns nullopt when the answer is complete without a body (304, 416).
std::optional<ByteRange> planAnswer(const Request& req, std::uint64_t size,
                                    std::optional<std::time_t> modified, Response& res) {
  res.setHeader("Accept-Ranges", "bytes");
  if (modified && *modified > 0) res.setHeader("Last-Modified", formatHttpDate(*modified));
  if (notModified(req, modified)) {
    res.status = 304;
    return std::nullopt;
  }
  auto rangeHeader = req.header("Range");
  auto ifRange = req.header("If-Range");
  // If-Range must equal the formatted Last-Modified text exactly. An entity tag or a differently
  // written date sends the whole content.
  bool rangeApplies = rangeHeader && (req.method == "GET" || req.method == "HEAD") &&
                      (!ifRange || (modified && *ifRange == formatHttpDate(*modified)));
  if (!rangeApplies) return ByteRange{0, size};
  bool unsatisfiable = false;
  auto range = parseRange(*rangeHeader, size, unsatisfiable);
  if (unsatisfiable) {
    // This replaces the whole response, including the Accept-Ranges and Last-Modified headers set
    // above.
    res = plainText(416, "invalid range: failed to overlap");
    res.setHeader("Content-Range", "bytes */" + std::to_string(size));
    return std::nullopt;
  }
  // A malformed or multi-range header is answered as if no Range had been sent.
  if (!range) return ByteRange{0, size};
  res.status = 206;
  res.setHeader("Content-Range", "bytes " + std::to_string(range->offset) + "-" +
                                     std::to_string(range->offset + range->length - 1) + "/" +
                                     std::to_string(size));
  return range;
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  CivilTime c = civilFromUnix(std::int64_t(t));
  char buf[64];
  // kDays is indexed from Sunday as 0, and the month is taken as 1-based.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[c.weekday], c.day,
                kMonths[c.month - 1], (long long)c.year, c.hour, c.minute, c.second);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto digits = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int day, year, hh, mm, ss;
  // The offsets are fixed by the 29-character form: day at 5, month name at 8, year at 12, and
  // time at 17, 20 and 23. The day name is not checked.
  if (!digits(5, 2, day) || !digits(12, 4, year) || !digits(17, 2, hh) || !digits(20, 2, mm) ||
      !digits(23, 2, ss)) {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  // A seconds value of 60 is accepted.
  if (month < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return std::time_t(unixFromCivil(year, month, day, hh, mm, ss));
}

std::string sniffContentType(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // A WebP file is RIFF with "WEBPVP" at byte 8, after the 4-byte size field.
  if (starts("RIFF") && head.size() >= 14 && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  for (char c : head) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass, so UTF-8 text stays text. An empty head also comes out as
    // text/plain.
    if (u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

Response serveBytes(const Request& req, std::string_view content, const std::string& contentType,
                    std::optional<std::time_t> modified) {
  Response res;
  auto range = planAnswer(req, content.size(), modified, res);
  // The 416 returns before Content-Type is set, so the plain-text answer keeps its own type.
  if (res.status == 416) return res;
  res.setHeader("Content-Type", contentType);
  // A 304 gets Content-Type but no body.
  if (!range) return res;
  res.body = content.substr(range->offset, range->length);
  return res;
}

std::optional<Response> serveFile(const Request& req, const std::string& path,
                                  const std::string& contentType) {
  // The custom deleter closes the file once the last owner, possibly the FileSlice in the response
  // body, lets go.
  std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!file) return std::nullopt;
  struct stat st {};
  // Directories and other non-regular files are treated like unopenable ones.
  if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string type = contentType;
  if (type.empty()) {
    char head[512];
    // Sniffing moves the file position. The server's writer seeks to the slice offset before
    // reading, so this does not shift the body.
    std::size_t n = std::fread(head, 1, sizeof head, file.get());
    type = sniffContentType(std::string_view(head, n));
  }
  return serveOpenFile(req, file, std::uint64_t(st.st_size), type, std::time_t(st.st_mtime));
}

Response serveOpenFile(const Request& req, std::shared_ptr<std::FILE> file, std::uint64_t size,
                       const std::string& contentType, std::optional<std::time_t> modified) {
  Response res;
  auto range = planAnswer(req, size, modified, res);
  if (res.status == 416) return res;
  res.setHeader("Content-Type", contentType);
  if (!range) return res;
  // Only the handle and the range are stored here. The bytes are read later, when the answer is
  // written.
  res.body = FileSlice{std::move(file), range->offset, range->length};
  return res;
}

}  // namespace tamsel::http
