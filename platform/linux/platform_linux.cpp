// Linux implementation of the platform interface.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform.h"

namespace tamsel::platform {
namespace {

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

}  // namespace

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

const char* platformName() {
  return "Linux";
}

std::string dataDir() {
  // The Windows variables win when set (as under Wine or in tests); then the XDG data home.
  std::string base = getEnv("LOCALAPPDATA");
  if (base.empty()) base = getEnv("APPDATA");
  if (base.empty()) base = getEnv("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = getEnv("HOME");
    if (!home.empty()) base = home + "/.local/share";
  }
  if (base.empty()) return "Tamsel";
  return (std::filesystem::path(base) / "Tamsel").string();
}

std::string createPrivateDirs(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return "";
  if (p.has_parent_path() && p.parent_path() != p) {
    std::string err = createPrivateDirs(p.parent_path().string());
    if (!err.empty()) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return "mkdir " + path + ": " + errnoText(errno);
  }
  return "";
}

std::string writeFileSynced(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  std::string err;
  size_t done = 0;
  while (done < bytes.size() && err.empty()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = "write " + path + ": " + errnoText(errno);
    else
      done += static_cast<size_t>(n);
  }
  if (err.empty() && ::fsync(fd) != 0) err = "sync " + path + ": " + errnoText(errno);
  if (::close(fd) != 0 && err.empty()) err = "close " + path + ": " + errnoText(errno);
  return err;
}

std::string replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return "rename " + from + " " + to + ": " + errnoText(errno);
  }
  // Make the rename itself durable: sync the folder that holds both names.
  std::string dir = std::filesystem::path(to).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return "";
}

std::FILE* createNewPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

std::vector<std::array<std::uint8_t, 4>> interfaceIPv4Addresses() {
  std::vector<std::array<std::uint8_t, 4>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    std::array<std::uint8_t, 4> v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::memcpy(v4.data(), &sin->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      std::memcpy(v4.data(), sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    out.push_back(v4);
  }
  ::freeifaddrs(list);
  return out;
}

std::FILE* openAppendLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

std::string prepareListenSocket(std::uintptr_t nativeSocket) {
  // On Linux SO_REUSEADDR only lets a new listener reuse a port whose old connections linger
  // in TIME_WAIT; two listening sockets still cannot share it.
  int one = 1;
  if (::setsockopt(int(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return "setsockopt: " + errnoText(errno);
  }
  return "";
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void exitNow(int status) {
  std::_Exit(status);
}

}  // namespace tamsel::platform
