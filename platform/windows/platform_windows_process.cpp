// Windows child processes: the kiosk browser, the default-browser hand-over, and the hidden
// reg and PowerShell runs.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform_windows.h"

namespace tamsel::platform {

// Owns one process handle and closes it when destroyed. Copying is deleted, since two copies would
// close the same handle twice. mu_ and waited_ order kill against wait, so once wait has seen the
// exit, kill does nothing.
class ChildProcess {
 public:
  explicit ChildProcess(HANDLE process) : process_(process) {}
  ~ChildProcess() { CloseHandle(process_); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Blocks until the process ends. Returns "" for exit status 0, "exit status N" for any other
  // status, or a "wait:" text when Windows cannot tell.
  std::string wait() {
    // The handle keeps the process object alive, so a kill can never reach another process.
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return "wait: " + windows::errorText(GetLastError());
    }
    DWORD code = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waited_ = true;
      if (!GetExitCodeProcess(process_, &code)) {
        return "wait: " + windows::errorText(GetLastError());
      }
    }
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }

  // Kills with exit code 1, unless wait has already seen the process end.
  void kill() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!waited_) TerminateProcess(process_, 1);
  }

 private:
  const HANDLE process_;
  std::mutex mu_;
  bool waited_ = false;
};

namespace {

using windows::kAnsi;
using windows::kUtf8;
using windows::widen;

// Closes a kernel handle on every path.
struct HandleCloser {
  // unique_ptr never calls the deleter for a null pointer, so a Handle holding nullptr closes
  // nothing.
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The null device, open for the child to inherit as one of its standard streams.
Handle nullDevice(bool write) {
  // The handle is made inheritable so it can be placed in the child's inherit list. Sharing read
  // and write lets several children hold NUL at once.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  // INVALID_HANDLE_VALUE is turned into null, so callers test failure with !handle and nothing
  // invalid is closed.
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// The pointers must stay valid until spawnProcess returns. Null streams are left out of the
// inherit list.
struct Spawn {
  const std::wstring* application;  // full path of the program
  std::wstring commandLine;         // argv[0] included
  const std::wstring* environment;  // a block, or null for the service's own
  bool hidden = false;              // SW_HIDE and CREATE_NO_WINDOW
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE errors = nullptr;
};

// On failure `process` is null and `error` tells why.
struct Spawned {
  Handle process;
  std::string error;
};

// Starts a process whose standard streams are the given handles and that inherits no other
// handle of the service (other threads may be starting children of their own meanwhile).
Spawned spawnProcess(Spawn s) {
  // Each handle is listed once, even when it serves two streams, as startProcess's output and
  // errors do.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {s.input, s.output, s.errors}) {
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T size = 0;
  // This first call only reports the size the list needs; the second call below fills that
  // storage.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<char[]>(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return {nullptr, "start: " + windows::errorText(GetLastError())};
  }
  // Deletes the attribute list on every return after it was initialised.
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> guard(
      attributes, DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return {nullptr, "start: " + windows::errorText(GetLastError())};
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  // The standard handles are always used. The show-window field counts only for hidden runs.
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (s.hidden ? STARTF_USESHOWWINDOW : 0);
  info.StartupInfo.wShowWindow = s.hidden ? SW_HIDE : SW_SHOWNORMAL;
  info.StartupInfo.hStdInput = s.input;
  info.StartupInfo.hStdOutput = s.output;
  info.StartupInfo.hStdError = s.errors;
  info.lpAttributeList = attributes;
  // CREATE_UNICODE_ENVIRONMENT matches the UTF-16 block that environmentBlock builds.
  DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | (s.hidden ? CREATE_NO_WINDOW : 0);

  PROCESS_INFORMATION pi{};
  std::wstring line = s.commandLine;  // CreateProcessW may write into it
  // A null environment makes the child inherit the service's own.
  void* env = s.environment ? const_cast<wchar_t*>(s.environment->data()) : nullptr;
  // bInheritHandles must be TRUE for the list to take effect, and the attribute list restricts
  // inheritance to the handles it names.
  if (!CreateProcessW(s.application->c_str(), line.data(), nullptr, nullptr, TRUE, flags, env,
                      nullptr, &info.StartupInfo, &pi)) {
    return {nullptr, "start " + windows::narrow(*s.application, kUtf8) + ": " +
                         windows::errorText(GetLastError())};
  }
  // The child's main thread handle is not used, so it is closed at once.
  CloseHandle(pi.hThread);
  return {Handle(pi.hProcess), ""};
}

// The program path becomes argv[0] and is quoted like the other arguments, so a path with spaces
// stays one word.
std::wstring withArgv0(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::vector<std::wstring> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return windows::commandLine(all);
}

std::vector<std::wstring> widenAll(const std::vector<std::string>& args, unsigned codePage) {
  std::vector<std::wstring> out;
  for (const std::string& a : args) out.push_back(widen(a, codePage));
  return out;
}

// Any file or folder counts. The path is read in the ANSI code page, like the environment values
// it is built from.
bool entryExists(const std::string& path) {
  return GetFileAttributesW(widen(path, kAnsi).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

namespace windows {

// A result of MAX_PATH or more means the buffer was too small, so the bare name is returned.
// Example: a system folder C:\Windows\system32 gives C:\Windows\system32\reg.exe.
std::wstring systemProgram(const std::wstring& program) {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return program;
  return std::wstring(folder, n) + L"\\" + program;
}

HiddenRun runHidden(const std::wstring& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  HiddenRun run;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  Handle input = nullDevice(false), errors = nullDevice(true);
  // Standard error goes to NUL, so only standard output is collected.
  if (!input || !errors || !CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    run.error = "start: " + errorText(GetLastError());
    return run;
  }
  Handle reader(readEnd), writer(writeEnd);
  // The read end stays with the service; only the write end goes to the child.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  std::vector<std::pair<std::wstring, std::wstring>> extra;
  for (const auto& [name, value] : extraEnv)
    extra.emplace_back(widen(name, kUtf8), widen(value, kUtf8));
  std::wstring block;
  // A block is built only when there are extras; otherwise the child inherits the service's
  // environment unchanged.
  if (!extra.empty()) {
    wchar_t* current = GetEnvironmentStringsW();
    block = environmentBlock(current, extra);
    if (current) FreeEnvironmentStringsW(current);
  }

  Spawn s{&program, withArgv0(program, widenAll(args, kUtf8)), extra.empty() ? nullptr : &block};
  s.hidden = true;
  s.input = input.get();
  s.output = writeEnd;
  s.errors = errors.get();
  Spawned child = spawnProcess(s);
  writer.reset();  // the pipe ends when the child's copy closes
  if (!child.process) {
    run.error = child.error;
    return run;
  }
  run.started = true;
  char buf[4096];
  DWORD got = 0;
  // The output is read before waiting. A child that filled the pipe would otherwise block while
  // the service waited for it to exit. Reading ends when ReadFile fails or returns 0 bytes, once
  // every write end is closed.
  while (ReadFile(reader.get(), buf, sizeof buf, &got, nullptr) && got > 0)
    run.output.append(buf, got);
  WaitForSingleObject(child.process.get(), INFINITE);
  // The code stays 1 if GetExitCodeProcess fails.
  DWORD code = 1;
  GetExitCodeProcess(child.process.get(), &code);
  run.exitCode = code;
  return run;
}

// The path is looked up once. A non-zero exit status discards whatever PowerShell wrote.
PowershellResult powershell(const std::string& commandText,
                            const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  static const std::wstring program = systemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  HiddenRun run = runHidden(program, powershellArgs(commandText), extraEnv);
  if (!run.started) return {"", run.error};
  if (run.exitCode != 0) return {"", "exit status " + std::to_string(run.exitCode)};
  return {consoleOutputText(run.output), ""};
}

// reg's own messages are not kept; only whether it started and its exit status are reported.
std::string runReg(const std::vector<std::string>& args) {
  static const std::wstring program = systemProgram(L"reg.exe");
  HiddenRun run = runHidden(program, args);
  if (!run.started) return run.error;
  return run.exitCode == 0 ? "" : "exit status " + std::to_string(run.exitCode);
}

}  // namespace windows

// An empty environment value makes browserCandidates skip that place.
CommandResult browserCommand(const std::string& url, const std::string& profileDir) {
  windows::BrowserPlaces places{getEnv("ProgramFiles(x86)"), getEnv("ProgramFiles"),
                                getEnv("LOCALAPPDATA")};
  return windows::chooseBrowser(places, url, profileDir, entryExists);
}

// The browser gets a visible window and the service's environment, with standard output and
// standard error both going to NUL. The path and arguments are read in the ANSI code page.
StartResult startProcess(const Command& command) {
  StartResult r;
  Handle input = nullDevice(false), output = nullDevice(true);
  if (!input || !output) {
    r.error = "start " + command.path + ": " + windows::errorText(GetLastError());
    return r;
  }
  std::wstring program = widen(command.path, kAnsi);
  Spawn s{&program, withArgv0(program, widenAll(command.args, kAnsi)), nullptr};
  s.input = input.get();
  s.output = output.get();
  s.errors = output.get();
  Spawned child = spawnProcess(s);
  if (!child.process) {
    r.error = child.error;
    return r;
  }
  // Ownership of the handle moves to ChildProcess, which closes it.
  r.child = std::make_shared<ChildProcess>(child.process.release());
  return r;
}

std::string waitProcess(ChildProcess& child) {
  return child.wait();
}

void killProcess(ChildProcess& child) {
  child.kill();
}

// rundll32 with url.dll,FileProtocolHandler hands the URL to whatever program is registered for
// it. If NUL cannot be opened, the call does nothing.
void openDefaultBrowser(const std::string& url) {
  static const std::wstring program = windows::systemProgram(L"rundll32.exe");
  Handle input = nullDevice(false), output = nullDevice(true);
  if (!input || !output) return;
  Spawn s{&program, withArgv0(program, {L"url.dll,FileProtocolHandler", widen(url, kAnsi)}),
          nullptr};
  s.hidden = true;
  s.input = input.get();
  s.output = output.get();
  s.errors = output.get();
  spawnProcess(s);  // not waited for; the handle closes here and errors are ignored
}

}  // namespace tamsel::platform
