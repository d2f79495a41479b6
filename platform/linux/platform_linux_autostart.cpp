// Linux sign-in autostart: an XDG autostart entry, which desktop sessions start at sign-in.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform.h"

namespace tamsel::platform {
namespace {

// The entry lives in the user's XDG config folder, as every desktop session looks there.
std::string autostartFile() {
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = getEnv("HOME");
    base = home.empty() ? ".config" : home + "/.config";
  }
  return base + "/autostart/tamsel.desktop";
}

// Quotes one Exec argument: inside double quotes the desktop-entry rules escape `"`, `` ` ``,
// `$` and `\` with a backslash; the key file then escapes each backslash again, and field
// codes make `%` special, so it is doubled.
std::string quoteExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

std::string executablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

std::string autostartEntry(const std::string& exePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tamsel\n"
         "Exec=" +
         quoteExecArgument(exePath) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string setAutostart(bool on) {
  std::string file = autostartFile();
  if (!on) {
    // Off never fails: a missing entry is already off.
    std::remove(file.c_str());
    return "";
  }
  std::string exe = executablePath();
  if (exe.empty()) return "Não foi possível encontrar o programa.";
  if (exe.find('\n') != std::string::npos || exe.find('\r') != std::string::npos) {
    return "O caminho do programa não cabe numa entrada de início automático.";
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (ec) return ec.message();
  // Written aside and moved in place, so a session never reads a half-written entry.
  std::string tmp = file + ".tmp";
  std::string err = writeFileSynced(tmp, autostartEntry(exe));
  if (err.empty()) err = replaceFile(tmp, file);
  if (!err.empty()) std::remove(tmp.c_str());
  return err;
}

bool autostartOn() {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostartFile(), ec);
}

}  // namespace tamsel::platform
