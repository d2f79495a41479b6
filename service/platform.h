// Operating-system services the kiosk needs, behind one OS-free interface.
// platform_linux.cpp and platform_windows.cpp implement it; CMake picks one.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::platform {

// Returns the value of environment variable `name`, or "" when it is unset or empty.
std::string getEnv(const char* name);

// Returns the kiosk's data folder path: the per-user application data folder joined with
// "Tamsel", or the relative path "Tamsel" when the OS names no such folder. Never fails.
std::string dataDir();

// Returns "Windows" or "Linux": the platform name shown to staff.
const char* platformName();

// Creates folder `path` and its missing parents, readable by the owner only.
// Returns "" on success (also when it exists) or the OS error text.
std::string createPrivateDirs(const std::string& path);

// Creates or truncates `path` (owner-only permissions), writes `bytes` and flushes them to
// stable storage before returning. Returns "" or the OS error text; a partial file may remain.
std::string writeFileSynced(const std::string& path, std::string_view bytes);

// Moves `from` over `to`, replacing `to` in one step. Returns "" or the OS error text.
std::string replaceFile(const std::string& from, const std::string& to);

// Creates `path` as a new file for writing only, readable by the owner only; fails when it
// exists already. Returns nullptr on failure.
std::FILE* createNewPrivateFile(const std::string& path);

// Returns the IPv4 addresses of all network interfaces (IPv4-mapped IPv6 ones included, as
// IPv4) in the order the OS lists them, each as 4 bytes in network order.
std::vector<std::array<std::uint8_t, 4>> interfaceIPv4Addresses();

// Opens `path` for appending (created owner-only when missing). Returns nullptr on failure.
std::FILE* openAppendLog(const std::string& path);

// Prepares a TCP socket, before bind, to listen on a port that no other socket may share
// while it is listening, and that can be bound again at once after it closes.
// Returns "" or the OS error text.
std::string prepareListenSocket(std::uintptr_t nativeSocket);

struct SealResult {
  std::string bytes;  // the sealed or unsealed bytes on success
  std::string error;  // "" on success
};

// Seals `plain` so that only the current user on this computer can unseal it; "vazio" for
// empty input.
SealResult seal(std::string_view plain);

// Returns the bytes that seal() sealed for this user on this computer; an error for a
// foreign, damaged or empty blob.
SealResult unseal(std::string_view sealed);

// Returns `t` broken down in the local time zone (thread-safe).
std::tm localTime(std::time_t t);

// Ends the process at once with `status`: no destructors, no pending work.
[[noreturn]] void exitNow(int status);

}  // namespace tamsel::platform
