// Linux implementation of the platform interface.
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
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

// Turns an errno value into its text through the generic error category, so every error below
// reads "<call> <path>: <reason>".
std::string errnoText(int err) {
  return std::generic_category().message(err);
}

// Makes the latest renames in the folder that holds `path` durable.
void syncFolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, so the current folder is synced. A folder that cannot be
  // opened is skipped without an error: the rename still stands, only its sync is lost.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
  // With none of the variables set the result is the relative folder "Tamsel"; with only
  // HOME=/home/k it is /home/k/.local/share/Tamsel.
  if (base.empty()) return "Tamsel";
  return (std::filesystem::path(base) / "Tamsel").string();
}

// Creates each missing folder from the top down with mode 0700, which the umask can still narrow.
// An existing directory returns "" at once, so the recursion stops at the first ancestor that
// exists.
std::string createPrivateDirs(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return "";
  // The root is its own parent, so this comparison ends the recursion there.
  if (p.has_parent_path() && p.parent_path() != p) {
    std::string err = createPrivateDirs(p.parent_path().string());
    if (!err.empty()) return err;
  }
  // EEXIST still counts as success, so a folder made at the same moment by someone else is
  // accepted.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return "mkdir " + path + ": " + errnoText(errno);
  }
  return "";
}

std::string writeFileSynced(const std::string& path, std::string_view bytes) {
  // Creates or truncates the file with mode 0600. The first error wins, and a close failure is
  // reported only when nothing failed before it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  std::string err;
  size_t done = 0;
  // write may take only part of the bytes, so the loop resumes at `done` and retries after EINTR.
  while (done < bytes.size() && err.empty()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = "write " + path + ": " + errnoText(errno);
    else
      done += static_cast<size_t>(n);
  }
  // The data must reach the disk before a caller such as replaceFile renames the file into place.
  if (err.empty() && ::fsync(fd) != 0) err = "sync " + path + ": " + errnoText(errno);
  if (::close(fd) != 0 && err.empty()) err = "close " + path + ": " + errnoText(errno);
  return err;
}

std::string replaceFile(const std::string& from, const std::string& to) {
  // rename replaces an existing `to` in one step, so readers see either the old file or the new
  // one.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return "rename " + from + " " + to + ": " + errnoText(errno);
  }
  syncFolderOf(to);  // the rename itself becomes durable
  return "";
}

FileRead readWholeFile(const std::string& path) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // `found` is false only for ENOENT, so a missing file can be told from one that exists but
    // cannot be opened.
    r.found = err != ENOENT;
    if (r.found) r.error = "open " + path + ": " + errnoText(err);
    return r;
  }
  r.found = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = "read " + path + ": " + errnoText(errno);
      // After a read error no partial content is returned.
      r.bytes.clear();
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return r;
}

// Unlike replaceFile it never overwrites: RENAME_NOREPLACE fails with EEXIST when `to` exists.
MoveResult moveToNewName(const std::string& from, const std::string& to) {
  MoveResult r;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without no-replace renames: look first, then rename.
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0)
        err = EEXIST;
      else if (::rename(from.c_str(), to.c_str()) == 0)
        err = 0;
      else
        err = errno;
    }
    if (err != 0) {
      // `taken` is set only when the target name already exists; any other failure leaves it false
      // and carries just the error.
      r.taken = err == EEXIST;
      r.error = "rename " + from + " " + to + ": " + errnoText(err);
      return r;
    }
  }
  syncFolderOf(to);
  return r;
}

// Returns bare names in readdir order, regular files only, so folders, links, "." and ".." are
// left out. A folder that cannot be opened gives an empty list.
std::vector<std::string> listPlainFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    bool plain = e->d_type == DT_REG;
    // Some file systems leave d_type unknown; then fstatat, without following links, decides.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      plain =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (plain) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

void FileLock::release() {
  // Releasing twice is harmless: kNone marks a lock already given up.
  if (native_ == kNone) return;
  ::close(int(native_));  // closing the only descriptor of the open file ends its flock
  native_ = kNone;
}

LockResult lockFile(const std::string& path) {
  LockResult r;
  // Close-on-exec: a child process (the browser) must never inherit the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.error = "open " + path + ": " + errnoText(errno);
    return r;
  }
  // LOCK_NB makes a second holder fail at once instead of waiting. `busy` is set only for
  // EWOULDBLOCK, meaning the lock is held elsewhere.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    r.busy = errno == EWOULDBLOCK;
    r.error = "lock " + path + ": " + errnoText(errno);
    ::close(fd);
    return r;
  }
  r.lock = FileLock(fd);
  return r;
}

std::FILE* createNewPrivateFile(const std::string& path) {
  // O_EXCL makes this return null when the path already exists. If fdopen fails, the descriptor is
  // closed so it does not leak.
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
  // O_APPEND places each write at the current end of the file.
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
  // No program this process starts may keep the port after it ends.
  int flags = ::fcntl(int(nativeSocket), F_GETFD);
  if (flags < 0 || ::fcntl(int(nativeSocket), F_SETFD, flags | FD_CLOEXEC) != 0) {
    return "fcntl: " + errnoText(errno);
  }
  return "";
}

std::string startThread(std::function<void()> body, std::size_t stackBytes) {
  // The body moves to the heap so it outlives this call. It is released only after pthread_create
  // succeeded; on any failure `owned` still frees it here.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return "pthread_attr_init: " + errnoText(err);
  int err = 0;
  if (stackBytes > 0) {  // else the default, as for any other thread
    std::size_t pageBytes = std::size_t(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, e.g. 10000 bytes with 4096-byte pages gives 12288, then raises the
    // size to the system minimum.
    std::size_t stack = (stackBytes + pageBytes - 1) / pageBytes * pageBytes;
    if (stack < std::size_t(PTHREAD_STACK_MIN)) stack = std::size_t(PTHREAD_STACK_MIN);
    err = pthread_attr_setstacksize(&attr, stack);
  }
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (err == 0) {
    err = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          // The detached thread takes over the body and deletes it when the body returns.
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
          (*run)();
          return nullptr;
        },
        owned.get());
  }
  pthread_attr_destroy(&attr);
  if (err != 0) return "pthread_create: " + errnoText(err);
  owned.release();  // the thread owns it now
  return "";
}

SocketWait waitSocket(std::uintptr_t nativeSocket, bool forWrite, int timeoutMs) {
  pollfd p{int(nativeSocket), short(forWrite ? POLLOUT : POLLIN), 0};
  int n = ::poll(&p, 1, timeoutMs);
  if (n > 0) return SocketWait::ready;
  // errno is read only when poll failed. An interrupted poll counts as a timeout, so callers
  // simply wait again.
  if (n == 0 || errno == EINTR) return SocketWait::timedOut;
  return SocketWait::failed;
}

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  // Raises the soft limit to the hard one. If the limit cannot be read, 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited limit is reported as 2^20 = 1048576, so callers always get a finite count.
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t(1) << 20 : std::uint64_t(limit.rlim_cur);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  // localtime_r fills the caller's struct instead of a shared one; if it fails, the zeroed tm is
  // returned.
  localtime_r(&t, &out);
  return out;
}

unsigned long processId() {
  return static_cast<unsigned long>(::getpid());
}

void exitNow(int status) {
  // _Exit ends the process at once: no atexit handlers or static destructors run, and stdio
  // buffers are not flushed.
  std::_Exit(status);
}

}  // namespace tamsel::platform
