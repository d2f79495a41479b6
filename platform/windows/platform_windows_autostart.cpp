// Windows sign-in autostart: the value "Tamsel" under the user's Run key, written with reg.
#include <windows.h>

#include "platform_windows.h"

namespace tamsel::platform {
namespace {

// The running executable's full path in UTF-16, or "" when Windows cannot tell.
std::wstring modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // cut off: try again with more room
  }
}

}  // namespace

std::string executablePath() {
  return windows::narrow(modulePath(), windows::kAnsi);
}

std::string autostartEntry(const std::string& exePath) {
  return "\"" + exePath + "\"";
}

std::string setAutostart(bool on) {
  if (!on) {
    // Off never fails: a missing value is already off.
    (void)windows::runReg(windows::autostartDeleteArgs());
    return "";
  }
  std::wstring exe = modulePath();
  if (exe.empty()) return "Não foi possível encontrar o programa.";
  return windows::runReg(windows::autostartAddArgs(windows::narrow(exe, windows::kUtf8)));
}

bool autostartOn() {
  return windows::runReg(windows::autostartQueryArgs()).empty();
}

}  // namespace tamsel::platform
