/*
 * Writes timestamped lines to one shared FILE guarded by `logMu`: standard error until openLog
 * succeeds, then the opened file. Lines are built outside the lock and only the write and flush
 * are serialised. withoutControls turns outside text into one safe line.
 */
#include "log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform.h"

namespace tamsel {
namespace {

std::mutex logMu;
std::FILE* logFile = nullptr;  // guarded by logMu; nullptr means standard error

}  // namespace

bool openLog(const std::string& path) {
  // The file is opened outside the lock, and a failure leaves the current target in place.
  std::FILE* f = platform::openAppendLog(path);
  if (!f) return false;
  std::lock_guard<std::mutex> lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = f;
  return true;
}

std::string formatLogLine(long long unixSeconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local = platform::localTime(t);
  char stamp[32];
  // The stamp is 19 characters, which fits the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void logLine(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = formatLogLine(secs, message);
  std::lock_guard<std::mutex> lock(logMu);
  std::FILE* out = logFile ? logFile : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  // Each line is flushed at once, so it reaches the file even if the process exits abruptly.
  std::fflush(out);
}

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = std::uint8_t(text[i]);
    // Past the end, next returns 0, so a sequence cut off at the end of the text does not match
    // and its bytes are copied as they are.
    auto next = [&](std::size_t k) { return i + k < text.size() ? std::uint8_t(text[i + k]) : 0; };
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // U+0080 to U+009F
      out += '?';
      i += 1;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += '?';  // U+2028, U+2029
      // The separators are three bytes (E2 80 A8 or A9), replaced by one "?".
      i += 2;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace tamsel
