// Windows implementation of the platform interface: folders, files, network, time, exit.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <process.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform_windows.h"

namespace tamsel::platform {
namespace windows {

// Uses the two-call pattern: the first call only measures the UTF-16 length, the second fills a
// buffer of exactly that size. An empty input, or a conversion the API rejects (n of 0 or less),
// gives an empty string.
std::wstring widen(std::string_view text, unsigned codePage) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

// Mirrors widen: one call to size the multibyte result, a second to fill it. Any conversion
// failure yields an empty string rather than an error.
std::string narrow(std::wstring_view text, unsigned codePage) {
  if (text.empty()) return {};
  int n =
      WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

// FormatMessageW allocates the text itself, and LocalFree must release it. Trailing newlines,
// carriage returns, spaces and full stops are stripped so the text reads well after "what: ". For
// example, "Access is denied.\r\n" becomes "Access is denied". Codes with no system text become
// "Windows error N".
std::string errorText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring message = n ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "Windows error " + std::to_string(code);
  return narrow(message, kUtf8);
}

}  // namespace windows

namespace {

using windows::kAnsi;
using windows::widen;

// Reads the calling thread's last error, so call it straight after the failing API call, before
// anything else can reset that value.
std::string lastError(const std::string& what) {
  return what + ": " + windows::errorText(GetLastError());
}

// Closes a kernel handle on every path.
struct HandleCloser {
  // Used as the deleter of Handle; unique_ptr never calls it for a null pointer.
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null. Mapping that to null lets callers
// test `if (!file)` and keeps CloseHandle off an invalid value.
Handle own(HANDLE h) {
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// The current user's SID as text (S-1-5-21-...), or "" when Windows cannot tell.
std::wstring currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"";
  Handle token(raw);
  DWORD size = 0;
  // This first call has no buffer and only reports the size TokenUser needs; a size of 0 means the
  // query failed.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return L"";
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return L"";
  }
  std::wstring sid(text);
  // ConvertSidToStringSidW allocates the text, so it is freed once it has been copied into sid.
  LocalFree(text);
  return sid;
}

// A security descriptor that gives the current user (and the system, for backups) full
// control of a folder and everything created in it, and nobody else any access.
class PrivateFolderSecurity {
 public:
  // D:P protects the DACL from inherited entries, OICI passes each entry on to files and
  // subfolders, and FA grants full access. If the SID or the conversion fails, descriptor_ stays
  // null and folders are created with default access.
  PrivateFolderSecurity() {
    std::wstring sid = currentUserSid();
    if (sid.empty()) return;
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor_, nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~PrivateFolderSecurity() {
    if (descriptor_) LocalFree(descriptor_);
  }
  // Copying is forbidden because a copy would LocalFree the same descriptor twice.
  PrivateFolderSecurity(const PrivateFolderSecurity&) = delete;
  PrivateFolderSecurity& operator=(const PrivateFolderSecurity&) = delete;

  // The attributes to create with; null (inherited access) when no descriptor could be made.
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

bool isFolder(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns the folder part of `path` ("" for none), for either separator.
std::wstring parentOf(const std::wstring& path) {
  // Trailing separators are skipped first. Traces: "C:\a\b\" gives "C:\a"; "C:\a" gives "C:\";
  // "\a" gives "\"; "a" and "C:\" give "".
  std::size_t end = path.find_last_not_of(L"\\/");
  if (end == std::wstring::npos) return L"";
  std::size_t slash = path.find_last_of(L"\\/", end);
  if (slash == std::wstring::npos) return L"";
  std::size_t keep = path.find_last_not_of(L"\\/", slash);
  if (keep == std::wstring::npos) return path.substr(0, slash + 1);  // the root itself
  std::wstring parent = path.substr(0, keep + 1);
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';  // "C:" means a working folder
  return parent;
}

// Recurses up to the first existing ancestor, then creates each missing level on the way back
// down. Only newly created folders get the private descriptor; existing ones keep their access.
// The parent != path check stops the recursion if parentOf cannot shorten the path.
std::string createFolders(const std::wstring& path, PrivateFolderSecurity& security) {
  if (path.empty() || isFolder(path)) return "";
  std::wstring parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    std::string err = createFolders(parent, security);
    if (!err.empty()) return err;
  }
  // ERROR_ALREADY_EXISTS is tolerated, so a folder another process creates at the same moment
  // still counts as success.
  if (!CreateDirectoryW(path.c_str(), security.get()) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastError("mkdir " + windows::narrow(path, kAnsi));
  }
  return "";
}

// Wraps a file handle in a C stream with `mode`; the handle is closed when that fails.
std::FILE* streamOf(HANDLE h, int flags, const char* mode) {
  // Once _open_osfhandle succeeds, the descriptor owns the handle, so _close (and later fclose)
  // also closes the handle. Before that, the handle has to be closed directly.
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (!f) _close(fd);
  return f;
}

}  // namespace

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

const char* platformName() {
  return "Windows";
}

// LOCALAPPDATA is preferred and APPDATA is the fallback. A separator is added only when one is
// missing, for example "C:\Users\x\AppData\Local" becomes "C:\Users\x\AppData\Local\Tamsel".
std::string dataDir() {
  std::string base = getEnv("LOCALAPPDATA");
  if (base.empty()) base = getEnv("APPDATA");
  if (base.empty()) return "Tamsel";
  if (base.back() != '\\' && base.back() != '/') base += '\\';
  return base + "Tamsel";
}

std::string createPrivateDirs(const std::string& path) {
  // One descriptor is built per call and shared by every folder level that gets created.
  PrivateFolderSecurity security;
  return createFolders(widen(path, kAnsi), security);
}

std::string writeFileSynced(const std::string& path, std::string_view bytes) {
  // Share mode 0 keeps every other opener out while the file is written; CREATE_ALWAYS truncates
  // an existing file.
  Handle file = own(CreateFileW(widen(path, kAnsi).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lastError("open " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a DWORD count, so writes go in pieces of at most 1 GiB; a 3 GiB buffer takes
    // three calls. Short writes are resumed from `done`.
    DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
      return lastError("write " + path);
    }
    done += written;
  }
  if (!FlushFileBuffers(file.get())) return lastError("sync " + path);
  // release() hands the handle over, so the closer will not close it again, and a failing close is
  // still reported.
  if (!CloseHandle(file.release())) return lastError("close " + path);
  return "";
}

std::string replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from, kAnsi).c_str(), widen(to, kAnsi).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastError("rename " + from + " " + to);
  }
  return "";
}

std::FILE* createNewPrivateFile(const std::string& path) {
  // Access comes from the private data folder the file is created in.
  HANDLE h =
      CreateFileW(widen(path, kAnsi).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  return streamOf(h, _O_WRONLY | _O_BINARY, "wb");
}

FileRead readWholeFile(const std::string& path) {
  FileRead r;
  // Others may go on reading, writing or renaming it while it is read.
  Handle file = own(CreateFileW(widen(path, kAnsi).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD code = GetLastError();
    // Only "file not found" and "path not found" mean missing. Any other open failure, such as
    // denied access, counts as found, with an error.
    r.found = code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
    if (r.found) r.error = "open " + path + ": " + windows::errorText(code);
    return r;
  }
  r.found = true;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      r.error = lastError("read " + path);
      // A failed read discards what was read so far, so a partial file never looks whole.
      r.bytes.clear();
      break;
    }
    // ReadFile reporting zero bytes without failing marks the end of the file.
    if (n == 0) break;
    r.bytes.append(buf, n);
  }
  return r;
}

MoveResult moveToNewName(const std::string& from, const std::string& to) {
  MoveResult r;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (!MoveFileExW(widen(from, kAnsi).c_str(), widen(to, kAnsi).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    // error is set even when taken is true, so callers can log the OS's words either way.
    r.taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    r.error = "rename " + from + " " + to + ": " + windows::errorText(code);
  }
  return r;
}

std::vector<std::string> listPlainFiles(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  std::wstring pattern = widen(dir, kAnsi);
  // The pattern becomes "dir\*". An empty dir gives "*", which lists the working folder.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    // "." and ".." carry the directory attribute, so this test skips them along with subfolders.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      names.push_back(windows::narrow(found.cFileName, kAnsi));
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// The range unlocked (offset 0, length 1) must match the one lockFile locked, or UnlockFileEx
// fails.
void FileLock::release() {
  if (native_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  // Unlock first: Windows frees the locks of a closed handle only in its own time.
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  native_ = kNone;
}

LockResult lockFile(const std::string& path) {
  LockResult r;
  // Shared for every kind of access so that a second instance can open it and ask for the
  // lock; not inheritable, so child processes never hold it.
  Handle file = own(CreateFileW(widen(path, kAnsi).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // OPEN_ALWAYS creates a missing lock file, so a failure here is a real open error, never a
  // missing file.
  if (!file) {
    r.error = lastError("open " + path);
    return r;
  }
  OVERLAPPED at{};
  // Locks one byte at offset 0. FAIL_IMMEDIATELY makes a held lock fail at once instead of
  // blocking.
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = GetLastError();
    r.busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    r.error = "lock " + path + ": " + windows::errorText(code);
    return r;
  }
  // The handle leaves Handle's ownership, so the closer will not close it, and FileLock now owns
  // it.
  r.lock = FileLock(reinterpret_cast<std::intptr_t>(file.release()));
  return r;
}

std::vector<std::array<std::uint8_t, 4>> interfaceIPv4Addresses() {
  std::vector<std::array<std::uint8_t, 4>> out;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the API updates size to what it needs, so the next try allocates that
  // much. Three tries allow for adapters appearing between calls; any other failure gives an empty
  // list.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<char[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      std::array<std::uint8_t, 4> v4{};
      if (sa->sa_family == AF_INET) {
        std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
        std::memcpy(v4.data(), sin6->sin6_addr.s6_addr + 12, 4);
      } else {
        continue;
      }
      out.push_back(v4);
    }
  }
  return out;
}

std::FILE* openAppendLog(const std::string& path) {
  // Append-only access: every write lands at the end, also with a second instance writing.
  HANDLE h = CreateFileW(widen(path, kAnsi).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return streamOf(h, _O_WRONLY | _O_APPEND | _O_BINARY, "ab");
}

std::string startThread(std::function<void()> body, std::size_t stackBytes) {
  // The body moves to the heap because only a raw pointer can pass through _beginthreadex.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  auto run = [](void* arg) -> unsigned {
    // The trampoline takes ownership, so the body is destroyed on the new thread once it returns.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return 0;
  };
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes stackBytes the reserved size rather than the committed
  // size; 0 keeps the default.
  uintptr_t handle = _beginthreadex(nullptr, unsigned(stackBytes), run, owned.get(),
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return "_beginthreadex: " + std::string(std::strerror(errno));
  // Released only after a successful start; on failure `owned` still deletes the body, so it
  // neither runs nor leaks.
  owned.release();  // the thread owns it now
  // Closing the handle detaches the thread without stopping it.
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return "";
}

SocketWait waitSocket(std::uintptr_t nativeSocket, bool forWrite, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = SOCKET(nativeSocket);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int n = WSAPoll(&p, 1, timeoutMs);
  // WSAPoll counts a socket that reports an error or a hang-up as ready too, which gives the
  // header's promise that the next read or write says how.
  if (n > 0) return SocketWait::ready;
  if (n == 0) return SocketWait::timedOut;
  return SocketWait::failed;
}

std::uint64_t raiseDescriptorLimit() {
  return 16384;  // sockets are handles on Windows: no per-process descriptor limit to raise
}

std::string prepareListenSocket(std::uintptr_t nativeSocket) {
  // Plain SO_REUSEADDR on Windows would let a second listener take the port over; exclusive
  // use makes a second instance's bind fail while this one listens.
  BOOL one = TRUE;
  if (::setsockopt(SOCKET(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return "setsockopt: " + windows::errorText(unsigned(WSAGetLastError()));
  }
  return "";
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  // localtime_s writes into the caller's struct rather than shared static storage, which is what
  // makes this thread-safe.
  localtime_s(&out, &t);
  return out;
}

unsigned long processId() {
  return GetCurrentProcessId();
}

void exitNow(int status) {
  // Ends every thread at once: no destructors, no DLL detach work, no flushing.
  TerminateProcess(GetCurrentProcess(), UINT(status));
  // Reached only if TerminateProcess returns; it keeps the [[noreturn]] promise.
  std::_Exit(status);
}

}  // namespace tamsel::platform
