// Windows-only helpers behind the platform interface: text conversions, the exact command
// lines of the Windows programs the kiosk starts, and running them without a window.
// Narrow paths and environment values are in the ANSI code page, as the C runtime reads them;
// printer names and the arguments of reg and PowerShell are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

namespace tamsel::platform::windows {

// Code pages of the conversions below (the values of CP_ACP, CP_OEMCP and CP_UTF8).
inline constexpr unsigned kAnsi = 0;
inline constexpr unsigned kOem = 1;
inline constexpr unsigned kUtf8 = 65001;

// Returns `text`, encoded in `codePage`, as UTF-16.
std::wstring widen(std::string_view text, unsigned codePage);

// Returns UTF-16 `text` encoded in `codePage`.
std::string narrow(std::wstring_view text, unsigned codePage);

// Returns the message Windows has for error `code` (the code itself when it has none).
std::string errorText(unsigned long code);

// Returns `args` as one command line that the C runtime's parser splits back into exactly
// these arguments, each quoted when it holds a blank, a tab or a double quote.
std::wstring commandLine(const std::vector<std::wstring>& args);

// Returns the environment block `current` (NAME=value strings, each ended by a NUL, the
// block by another) with `extra` appended; an extra entry replaces a variable of the same
// name, letter case ignored.
std::wstring environmentBlock(const wchar_t* current,
                              const std::vector<std::pair<std::wstring, std::wstring>>& extra);

// The PowerShell command that lists the printers as JSON.
inline constexpr char kListPrintersCommand[] =
    "Get-CimInstance Win32_Printer | Select-Object Name,Default,WorkOffline | "
    "ConvertTo-Json -Compress";

// The PowerShell command that makes the printer named by TAMSEL_PRINTER the default.
inline constexpr char kSetDefaultPrinterCommand[] =
    "(New-Object -ComObject WScript.Network).SetDefaultPrinter($env:TAMSEL_PRINTER)";

// The PowerShell command that tells the default printer's state as JSON: one object, or
// nothing when there is no default printer.
inline constexpr char kDefaultPrinterCommand[] =
    "Get-CimInstance Win32_Printer -Filter 'Default=TRUE' | Select-Object -First 1 -Property "
    "Name,WorkOffline,PrinterStatus,DetectedErrorState | ConvertTo-Json -Compress";

// The PowerShell command that tells the default printer's state and its queued jobs as one
// JSON object {"Printer": object or null, "Jobs": [{"Id", "JobStatus", "Submitted"}]}, with
// the status flags as a number and the submission time in Unix seconds.
inline constexpr char kDefaultPrinterJobsCommand[] =
    "$p = Get-CimInstance Win32_Printer -Filter 'Default=TRUE' | Select-Object -First 1 "
    "-Property Name,WorkOffline,PrinterStatus,DetectedErrorState; $j = @(); "
    "if ($p) { $j = @(Get-PrintJob -PrinterName $p.Name -ErrorAction Stop | ForEach-Object { "
    "[pscustomobject]@{Id = [int]$_.Id; JobStatus = [int]$_.JobStatus; Submitted = "
    "$(if ($_.SubmittedTime) { ([DateTimeOffset]$_.SubmittedTime).ToUnixTimeSeconds() } "
    "else { 0 })} }) }; "
    "ConvertTo-Json -Compress -Depth 3 -InputObject ([pscustomobject]@{Printer = $p; Jobs = $j})";

// The user's Run key, which holds the autostart value.
inline constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The autostart value's name under the Run key.
inline constexpr char kAutostartValue[] = "Tamsel";

// Returns the arguments after "powershell.exe" that run `commandText` once.
std::vector<std::string> powershellArgs(const std::string& commandText);

// Returns the reg arguments that keep Windows from moving the default printer by itself.
std::vector<std::string> legacyPrinterModeArgs();

// Returns the reg arguments that write the autostart value for the program at `exePath`.
std::vector<std::string> autostartAddArgs(const std::string& exePath);

// Returns the reg arguments that delete the autostart value.
std::vector<std::string> autostartDeleteArgs();

// Returns the reg arguments whose exit status tells whether the autostart value exists.
std::vector<std::string> autostartQueryArgs();

// Returns PowerShell's printer listing as the kiosk's list, or the listing error texts.
PrinterList parsePrinterListing(std::string output);

// Returns the default printer's state from the output of kDefaultPrinterCommand; Unknown
// when the output is not what the command writes.
PrinterStatus parseDefaultPrinter(std::string output);

// Returns the default printer and its jobs submitted at or after `unixSeconds` from the
// output of kDefaultPrinterJobsCommand; an error when the output is not what it writes.
SpooledJobs parseSpooledJobs(std::string output, std::int64_t unixSeconds);

// Returns child output as UTF-8: as it is when it is valid UTF-8, else read in the OEM code
// page that a console program writes in.
std::string consoleOutputText(const std::string& bytes);

// The folders that Edge and Chrome install under: the values of ProgramFiles(x86),
// ProgramFiles and LOCALAPPDATA.
struct BrowserPlaces {
  std::string programFilesX86;
  std::string programFiles;
  std::string localAppData;
};

// Returns the browser executables to look for, in order of preference; a place left empty
// contributes none.
std::vector<std::string> browserCandidates(const BrowserPlaces& places);

// Returns the kiosk command line's arguments for the browser at `browserPath`.
std::vector<std::string> browserArgs(const std::string& browserPath, const std::string& url,
                                     const std::string& profileDir);

// Chooses the first candidate for which `exists` is true and builds its command.
CommandResult chooseBrowser(const BrowserPlaces& places, const std::string& url,
                            const std::string& profileDir,
                            const std::function<bool(const std::string&)>& exists);

// Returns the full path of `program` in the Windows system folder (reg.exe, rundll32.exe, the
// PowerShell folder), or `program` itself when Windows names no system folder.
std::wstring systemProgram(const std::wstring& program);

struct HiddenRun {
  bool started = false;  // false: the program could not be started (see error)
  unsigned long exitCode = 0;
  std::string output;  // everything the program wrote to its standard output
  std::string error;   // why it could not start; "" once started
};

// Runs `program` with UTF-8 `args` and no window (hidden, CREATE_NO_WINDOW), the service's
// environment plus `extraEnv`, and waits for it, collecting its standard output.
HiddenRun runHidden(const std::wstring& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

struct PowershellResult {
  std::string output;  // the standard output, as UTF-8
  std::string error;   // "" when PowerShell ran the command and exited with status 0
};

// Runs one PowerShell command without a window; `extraEnv` entries (UTF-8) are added to the
// service's environment for that process only.
PowershellResult powershell(const std::string& commandText,
                            const std::vector<std::pair<std::string, std::string>>& extraEnv);

// Runs reg with `args` without a window. Returns "" for exit status 0, else the error text.
std::string runReg(const std::vector<std::string>& args);

}  // namespace tamsel::platform::windows
