// Operating-system services the kiosk needs, behind one OS-free interface.
// platform_linux.cpp and platform_windows.cpp implement it; CMake picks one.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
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

struct FileRead {
  bool found = false;  // false: nothing exists at the path (error is then "")
  std::string bytes;   // the whole content when found and error is ""
  std::string error;   // "" or the OS error text of a path that exists but cannot be read
};

// Reads the whole file at `path`, telling a missing file from one that cannot be read.
FileRead readWholeFile(const std::string& path);

struct MoveResult {
  bool taken = false;  // `to` exists already; nothing was moved
  std::string error;   // "" on success, else the OS error text
};

// Moves `from` to the new name `to` in the same folder and makes the move durable; never
// replaces an existing `to`.
MoveResult moveToNewName(const std::string& from, const std::string& to);

// Returns the names (not paths) of the plain files in folder `dir`; none when it cannot be read.
std::vector<std::string> listPlainFiles(const std::string& dir);

// An exclusive lock on a file, held until the handle is destroyed or the process ends; the
// OS releases it with the process, so a crash never leaves it held.
class FileLock {
 public:
  FileLock() = default;
  // Takes over `native`, an open file (descriptor or handle) that holds the lock.
  explicit FileLock(std::intptr_t native) : native_(native) {}
  FileLock(FileLock&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      native_ = other.native_;
      other.native_ = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Returns whether this handle holds a lock.
  bool held() const { return native_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  // Gives the lock up and closes the file; nothing when none is held.
  void release();
  std::intptr_t native_ = kNone;
};

struct LockResult {
  FileLock lock;      // held when error is ""
  bool busy = false;  // another holder has the lock (error says so in the OS's words)
  std::string error;  // "" when the lock is held
};

// Takes an exclusive lock on file `path` (created owner-only when missing) without waiting.
LockResult lockFile(const std::string& path);

// Returns the IPv4 addresses of all network interfaces (IPv4-mapped IPv6 ones included, as
// IPv4) in the order the OS lists them, each as 4 bytes in network order.
std::vector<std::array<std::uint8_t, 4>> interfaceIPv4Addresses();

// Opens `path` for appending (created owner-only when missing). Returns nullptr on failure.
std::FILE* openAppendLog(const std::string& path);

// Prepares a TCP socket, before bind, to listen on a port that no other socket may share
// while it is listening, that can be bound again at once after it closes, and that no program
// the process starts inherits.
// Returns "" or the OS error text.
std::string prepareListenSocket(std::uintptr_t nativeSocket);

// Starts `body` on a detached thread whose stack reserves `stackBytes` (rounded up to what the
// OS allows; 0: the OS's default). Returns "" or the OS error text; `body` does not run on
// failure.
std::string startThread(std::function<void()> body, std::size_t stackBytes);

// Raises the process's soft limit on open descriptors to its hard limit. Returns the limit in
// force afterwards (on an OS without such a limit, a large fixed number).
std::uint64_t raiseDescriptorLimit();

enum class SocketWait { ready, timedOut, failed };

// Waits until socket `nativeSocket` has data or an end to read (to write, with `forWrite`), at
// most `timeoutMs` milliseconds. `ready` also when the socket failed or was closed: the next
// read or write says how.
SocketWait waitSocket(std::uintptr_t nativeSocket, bool forWrite, int timeoutMs);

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

// Returns the id of the running process.
unsigned long processId();

// Ends the process at once with `status`: no destructors, no pending work.
[[noreturn]] void exitNow(int status);

// One installed printer as staff see it; the field names are the admin info's JSON keys.
struct Printer {
  std::string Name;          // the queue's name as the OS shows it
  bool Default = false;      // it is the user's default printer
  bool WorkOffline = false;  // the queue is stopped or refuses new jobs
};

struct PrinterList {
  std::vector<Printer> printers;  // every printer installed for the user, possibly none
  std::string error;              // "" on success, else a finished message for the screen
};

// Lists the printers installed for the user; no printer at all is an empty list, no error.
PrinterList listPrinters();

// What stands between the default printer and a print.
enum class PrinterCondition {
  Ready,      // it exists and takes jobs
  NoPrinter,  // there is no default printer
  Off,        // switched off, unreachable, or set to work offline
  NoPaper,    // out of paper
  Paused,     // stopped or paused by someone, or refusing new jobs
  Error,      // jammed, a door open, or another fault that stops printing
  Unknown,    // the printing system could not be asked (no scheduler, no answer)
};

struct PrinterStatus {
  PrinterCondition condition = PrinterCondition::Unknown;
  std::string name;    // the default printer's name; "" when there is none or it is unknown
  std::string detail;  // the OS's own words (state reasons, message, error), for the log
};

// Returns the state of the user's default printer, which the kiosk browser prints to. Asks
// the printing system each time and may block while it does not answer.
PrinterStatus defaultPrinterStatus();

// Where one spooled job stands.
enum class JobCondition {
  Waiting,  // queued or printing
  Done,     // the printing system finished it
  Failed,   // held, stopped, aborted or cancelled, or flagged with an error that stops it
};

struct SpooledJob {
  std::string id;
  JobCondition condition = JobCondition::Waiting;
  std::string detail;  // the OS's words for the job's state
};

struct SpooledJobs {
  PrinterStatus printer;          // the default printer, asked together with its jobs
  std::vector<SpooledJob> jobs;   // its jobs created at or after the given time, oldest first
  bool finishedJobsStay = false;  // finished jobs stay listed, so a job never seen never came
  std::string error;              // "" when the listing worked
};

// Returns the jobs of the default printer created at or after `unixSeconds`, all users'.
// May block while the printing system does not answer.
SpooledJobs defaultPrinterJobsSince(std::int64_t unixSeconds);

// Makes printer `name` the user's default (per user, not system-wide); the name is passed
// as data only. Returns "" or a finished message for the screen.
std::string setDefaultPrinter(const std::string& name);

// Returns the full path of the running executable, or "" when the OS cannot tell.
std::string executablePath();

// On: the program starts when the user signs in; off: it no longer does (never fails).
// Returns "" or the error text.
std::string setAutostart(bool on);

// Returns the text of the autostart entry that starts the executable at `exePath`, the path
// quoted so that spaces and special characters reach the program unchanged.
std::string autostartEntry(const std::string& exePath);

// Returns whether the sign-in autostart entry exists.
bool autostartOn();

// A program and its arguments, started directly (no shell ever reads them).
struct Command {
  std::string path;               // the executable's full path
  std::vector<std::string> args;  // the arguments after the program name
};

struct CommandResult {
  Command command;    // valid when error is ""
  std::string error;  // "" on success
};

// Chooses the kiosk browser (Edge, then Chrome, then Chromium) and builds its kiosk command
// line for `url` with its own profile in folder `profileDir`. The error text is
// "Microsoft Edge ou Google Chrome não encontrado" when none is installed.
CommandResult browserCommand(const std::string& url, const std::string& profileDir);

// Opens `url` in the user's default browser without waiting for it; errors are ignored.
void openDefaultBrowser(const std::string& url);

// A started child process, shared by the thread that waits for it and the one that kills it.
class ChildProcess;

struct StartResult {
  std::shared_ptr<ChildProcess> child;  // set when error is ""
  std::string error;                    // why the program could not be started
};

// Starts `command` with the service's environment and working folder, standard streams on
// the null device, and no other descriptor or handle of the service.
StartResult startProcess(const Command& command);

// Waits until `child` ends. Returns "" for exit status 0, else the error text
// ("exit status N", "signal: killed", ...). Call once per child.
std::string waitProcess(ChildProcess& child);

// Kills `child` unless it has already been waited for; safe while another thread waits.
void killProcess(ChildProcess& child);

}  // namespace tamsel::platform
