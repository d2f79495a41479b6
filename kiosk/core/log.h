// The process log: one file, one line per event, no levels.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// Sends further log lines to `path` (appended; created owner-only). Returns false and keeps
// logging to standard error when the file cannot be opened.
bool openLog(const std::string& path);

// Writes one line: local "YYYY/MM/DD hh:mm:ss", a blank, `message`, a newline. Thread-safe.
void logLine(std::string_view message);

// Returns `text` with every control character (C0, DEL, C1, and the Unicode line and
// paragraph separators) replaced by "?", so that outside text cannot forge log lines.
std::string withoutControls(std::string_view text);

// Returns `message` with the timestamp prefix of a log line for local time `unixSeconds`.
std::string formatLogLine(long long unixSeconds, std::string_view message);

}  // namespace tamsel
