// The Windows platform layer: Data Protection seal, the exact reg and PowerShell command lines,
// hidden child processes, the autostart value, the browser choice, the listener and folders.
#include <winsock2.h>

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "encoding.h"
#include "http_server.h"
#include "json_codec.h"
#include "platform.h"
#include "platform_windows.h"
#include "support/kiosk_fixture.h"
#include "support/temp_dir.h"
#include "token.h"

namespace tamsel::platform {
namespace {

using windows::kUtf8;

// The folder of this test program, where child_helper.exe is built too.
std::wstring helperPath() {
  // GetModuleFileNameW returns the number of characters it copied, so the string is built from
  // exactly that many. A path longer than MAX_PATH comes back cut short.
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // Keeping `find_last_of(...) + 1` keeps the trailing separator. If no separator were found, npos
  // + 1 wraps to 0, and the result would be just "child_helper.exe".
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"child_helper.exe";
}

// The process tests below pass the helper to startProcess as a narrow string, so the wide path is
// converted through the ANSI code page.
std::string helperPathAnsi() {
  return windows::narrow(helperPath(), windows::kAnsi);
}

// Sets environment variable `name` for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // The old value is copied into `old_` before `_putenv_s` runs, because the pointer from getenv
  // may not stay valid once the environment changes. `had_` records whether the variable existed
  // at all.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    _putenv_s(name, value.c_str());
  }
  // Setting a variable to an empty string with `_putenv_s` removes it, so a variable that did not
  // exist before is deleted again rather than left empty. `name_` is only a pointer, so the name
  // passed in must outlive the object, as string literals do.
  ~ScopedEnv() { _putenv_s(name_, had_ ? old_.c_str() : ""); }
  // Copying is forbidden so that two objects can never both restore the same variable at
  // destruction.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// ---- Data Protection seal ----

TEST(SealTest, RoundTripGivesBackEveryByte) {
  // The explicit length of 20 keeps the embedded NUL and the 0xff and 0x80 bytes: 11 for
  // "APP_USR-123", 1 for the NUL, 2 high bytes, and 6 for " token". Without the length, the string
  // would stop at the NUL.
  const std::string plain("APP_USR-123\0\xff\x80 token", 20);
  SealResult sealed = seal(plain);
  ASSERT_EQ(sealed.error, "");
  // The token prefix must not appear in clear anywhere in the sealed bytes.
  EXPECT_EQ(sealed.bytes.find("APP_USR"), std::string::npos) << "sealed text holds the token";
  SealResult opened = unseal(sealed.bytes);
  ASSERT_EQ(opened.error, "");
  EXPECT_EQ(opened.bytes, plain);
}

// Each damaged form must give an error and no bytes: last byte flipped, middle byte flipped, one
// byte cut off, only the first 16 bytes, and text that was never a blob.
TEST(SealTest, DamagedOrCutBlobsFail) {
  std::string blob = seal("segredo do Mercado Pago").bytes;
  // A blob longer than 16 bytes is required so that `substr(0, 16)` really cuts something off.
  ASSERT_GT(blob.size(), 16u);
  std::string lastFlipped = blob;
  lastFlipped.back() = char(lastFlipped.back() ^ 1);
  std::string middleFlipped = blob;
  middleFlipped[blob.size() / 2] = char(middleFlipped[blob.size() / 2] ^ 0x40);
  for (const std::string& bad : {lastFlipped, middleFlipped, blob.substr(0, blob.size() - 1),
                                 blob.substr(0, 16), std::string("not a blob at all")}) {
    SealResult r = unseal(bad);
    EXPECT_NE(r.error, "") << "damaged blob of " << bad.size() << " bytes was accepted";
    EXPECT_EQ(r.bytes, "");
  }
}

TEST(SealTest, EmptyInputIsRefusedWithoutCallingWindows) {
  // Empty input gets the fixed error "vazio" from both directions.
  EXPECT_EQ(seal("").error, "vazio");
  EXPECT_EQ(unseal("").error, "vazio");
}

// sealToken stores the sealed blob as standard base64, and unsealToken reverses both steps.
// unsealToken reports failure only as an empty string, never as an error field.
TEST(SealTest, TokenAccessorUnsealsTheStoredFormAndIgnoresDamage) {
  SealedTokenResult sealed = sealToken("APP_USR-987");
  ASSERT_EQ(sealed.error, "");
  EXPECT_EQ(unsealToken(sealed.sealed), "APP_USR-987");
  // To damage the blob itself rather than its text form, the base64 is decoded, the last byte
  // flipped, and the result re-encoded. Input that is not base64 at all must also give "".
  std::string raw = decodeBase64Std(sealed.sealed).value_or("");
  raw.back() = char(raw.back() ^ 1);
  EXPECT_EQ(unsealToken(base64Std(raw)), "");
  EXPECT_EQ(unsealToken("not base64!"), "");
}

// ---- exact command lines ----

using Args = std::vector<std::string>;

// Every PowerShell call gets exactly these five fixed switches, then the command text as the sixth
// argument.
TEST(CommandLinesTest, PowerShellRunsOneCommandWithoutProfileOrPrompts) {
  EXPECT_EQ(windows::powershellArgs(windows::kListPrintersCommand),
            (Args{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                  "Get-CimInstance Win32_Printer | Select-Object Name,Default,WorkOffline | "
                  "ConvertTo-Json -Compress"}));
  // The printer name is read from `$env:TAMSEL_PRINTER` inside the command, so it never becomes
  // part of the command text itself.
  EXPECT_EQ(
      windows::powershellArgs(windows::kSetDefaultPrinterCommand),
      (Args{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
            "(New-Object -ComObject WScript.Network).SetDefaultPrinter($env:TAMSEL_PRINTER)"}));
}

// Each reg.exe argument list is compared element by element. The Run value path holds the
// executable in double quotes, so a path with spaces stays one token when it is later read back.
TEST(CommandLinesTest, RegCallsAreExact) {
  const std::string run = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(windows::legacyPrinterModeArgs(),
            (Args{"add", "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "/v",
                  "LegacyDefaultPrinterMode", "/t", "REG_DWORD", "/d", "1", "/f"}));
  EXPECT_EQ(
      windows::autostartAddArgs("C:\\Users\\Loja\\AppData\\Local\\Programs\\Dorvela\\tamsel.exe"),
      (Args{"add", run, "/v", "Tamsel", "/t", "REG_SZ", "/d",
            "\"C:\\Users\\Loja\\AppData\\Local\\Programs\\Dorvela\\tamsel.exe\"", "/f"}));
  EXPECT_EQ(windows::autostartDeleteArgs(), (Args{"delete", run, "/v", "Tamsel", "/f"}));
  EXPECT_EQ(windows::autostartQueryArgs(), (Args{"query", run, "/v", "Tamsel"}));
  // autostartEntry only wraps the path in quotes. Here "C:\Program Files\..." becomes
  // "\"C:\Program Files\...\"".
  EXPECT_EQ(autostartEntry("C:\\Program Files\\Dorvela\\tamsel.exe"),
            "\"C:\\Program Files\\Dorvela\\tamsel.exe\"");
}

// Splits `line` the way every C runtime program does.
std::vector<std::wstring> splitLikeWindows(const std::wstring& line) {
  // CommandLineToArgvW allocates the whole argument array as one block. The strings are copied
  // into the vector before the block is released with LocalFree.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out(argv, argv + argc);
  LocalFree(argv);
  return out;
}

// Each entry exercises its own quoting rule: spaces, the empty argument, embedded quotes, a
// trailing backslash, backslashes before a quote, shell metacharacters with a PowerShell variable,
// and a tab.
const std::vector<std::wstring> kTrickyArgs = {
    L"plain",
    L"two words",
    L"",
    L"\"quoted\"",
    L"C:\\Program Files\\Dorvela\\",
    L"back\\\\slashes\\\"and quote",
    L"$env:TAMSEL_PRINTER & | < > ^ %PATH%",
    L"\"C:\\Users\\João\\AppData\\Local\\Programs\\Dorvela\\tamsel.exe\"",
    L"tab\there",
};

TEST(CommandLinesTest, QuotedCommandLineSplitsBackIntoTheSameArguments) {
  // The program path goes first because Windows parses the first token by different rules. This
  // way every tricky argument is tested in a later position.
  std::vector<std::wstring> all = {L"C:\\Windows\\System32\\reg.exe"};
  all.insert(all.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  // The test passes only if commandLine's quoting and Windows' splitting are exact inverses for
  // every entry.
  EXPECT_EQ(splitLikeWindows(windows::commandLine(all)), all);
}

// Returns `entries` as an environment block: each ended by a NUL, the block by another.
std::wstring block(const std::vector<std::wstring>& entries) {
  std::wstring out;
  // Adding a wchar_t to a wstring appends a real NUL character, so each entry ends with its own
  // terminator.
  for (const std::wstring& e : entries) out += e + L'\0';
  // The extra NUL after the last entry marks the end of the block.
  return out + L'\0';
}

// The override TAMSEL_PRINTER removes the lowercase tamsel_printer entry and is appended at the
// end. The drive entry "=C:=C:\" and the other variables keep their order.
TEST(CommandLinesTest, EnvironmentBlockReplacesByNameWithoutRegardToCase) {
  std::wstring current =
      block({L"=C:=C:\\", L"PATH=C:\\Windows", L"tamsel_printer=old", L"OTHER=1"});
  EXPECT_EQ(windows::environmentBlock(current.c_str(), {{L"TAMSEL_PRINTER", L"Nova \"HP\""}}),
            block({L"=C:=C:\\", L"PATH=C:\\Windows", L"OTHER=1", L"TAMSEL_PRINTER=Nova \"HP\""}));
  // With no overrides, the block must come back byte for byte unchanged.
  EXPECT_EQ(windows::environmentBlock(current.c_str(), {}), current);
}

// ---- printer listing ----

struct ListingCase {
  // `output` is the raw PowerShell text. `printers` and `error` are what parsePrinterListing must
  // return for it.
  const char* output;
  std::vector<Printer> printers;
  const char* error;
};

TEST(PrinterListingTest, ReadsPowerShellJson) {
  // Empty or whitespace-only output means no printers and no error. A single printer arrives as
  // one object rather than an array, and key names are matched without regard to case. Text that
  // is not JSON, a value of the wrong type, or a non-object element each give the same fixed
  // message.
  const ListingCase cases[] = {
      {"", {}, ""},
      {" \r\n", {}, ""},
      {"{\"Name\":\"HP Laser\",\"Default\":true,\"WorkOffline\":false}\r\n",
       {{"HP Laser", true, false}},
       ""},
      {"[{\"Name\":\"A\",\"Default\":false,\"WorkOffline\":true},"
       "{\"name\":\"Escritório\",\"default\":true,\"workoffline\":false}]",
       {{"A", false, true}, {"Escritório", true, false}},
       ""},
      {"Get-CimInstance : Access denied", {}, "Resposta inesperada ao listar impressoras."},
      {"[{\"Name\":\"A\",\"Default\":\"yes\"}]", {}, "Resposta inesperada ao listar impressoras."},
      {"[1]", {}, "Resposta inesperada ao listar impressoras."},
  };
  // A size mismatch stops the case with ASSERT so that the element loop never reads past the end
  // of the shorter list.
  for (const ListingCase& c : cases) {
    PrinterList list = windows::parsePrinterListing(c.output);
    EXPECT_EQ(list.error, c.error) << c.output;
    ASSERT_EQ(list.printers.size(), c.printers.size()) << c.output;
    for (std::size_t i = 0; i < c.printers.size(); ++i) {
      EXPECT_EQ(list.printers[i].Name, c.printers[i].Name);
      EXPECT_EQ(list.printers[i].Default, c.printers[i].Default);
      EXPECT_EQ(list.printers[i].WorkOffline, c.printers[i].WorkOffline);
    }
  }
}

// Both state commands must filter on `Default=TRUE` and select the same four properties. This
// means only the default printer is queried, never the full list.
TEST(CommandLinesTest, PrinterStateCommandsAskOnlyForTheDefaultPrinter) {
  for (const char* command :
       {windows::kDefaultPrinterCommand, windows::kDefaultPrinterJobsCommand}) {
    Args args = windows::powershellArgs(command);
    // Six arguments are expected: the five fixed switches, then the command at index 5.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[4], "-Command");
    EXPECT_NE(args[5].find("Get-CimInstance Win32_Printer -Filter 'Default=TRUE'"),
              std::string::npos);
    EXPECT_NE(args[5].find("Name,WorkOffline,PrinterStatus,DetectedErrorState"), std::string::npos);
  }
  // The printer's name reaches Get-PrintJob as a value, never as command text.
  EXPECT_NE(
      std::string(windows::kDefaultPrinterJobsCommand).find("Get-PrintJob -PrinterName $p.Name"),
      std::string::npos);
}

// Outputs of kDefaultPrinterCommand as Windows PowerShell 5.1 writes them.
struct PrinterStateCase {
  // `output` is the raw text, `condition` is the expected state, and `name` is the expected
  // printer name. The name is "" whenever the output cannot be read.
  const char* output;
  PrinterCondition condition;
  const char* name;
};

TEST(PrinterStateTest, ReadsTheDefaultPrintersState) {
  // WorkOffline true gives Off whatever the other fields say. Lowercase keys are still read. Error
  // text, a wrong value type, or an array of two printers all give Unknown with no name.
  const PrinterStateCase cases[] = {
      {"", PrinterCondition::NoPrinter, ""},
      {"\r\n", PrinterCondition::NoPrinter, ""},
      {"{\"Name\":\"HP LaserJet\",\"WorkOffline\":false,\"PrinterStatus\":3,"
       "\"DetectedErrorState\":2}\r\n",
       PrinterCondition::Ready, "HP LaserJet"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":4,\"DetectedErrorState\":0}",
       PrinterCondition::Ready, "HP"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":3,\"DetectedErrorState\":3}",
       PrinterCondition::Ready, "HP"},  // low paper still prints
      {"{\"Name\":\"HP\",\"WorkOffline\":true,\"PrinterStatus\":3,\"DetectedErrorState\":2}",
       PrinterCondition::Off, "HP"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":7,\"DetectedErrorState\":0}",
       PrinterCondition::Off, "HP"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":1,\"DetectedErrorState\":9}",
       PrinterCondition::Off, "HP"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":1,\"DetectedErrorState\":4}",
       PrinterCondition::NoPaper, "HP"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":1,\"DetectedErrorState\":8}",
       PrinterCondition::Error, "HP"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":1,\"DetectedErrorState\":7}",
       PrinterCondition::Error, "HP"},
      {"{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":6,\"DetectedErrorState\":2}",
       PrinterCondition::Paused, "HP"},
      {"{\"name\":\"Escritório\",\"workoffline\":false,\"printerstatus\":3,"
       "\"detectederrorstate\":2}",
       PrinterCondition::Ready, "Escritório"},
      {"Get-CimInstance : Access denied", PrinterCondition::Unknown, ""},
      {"{\"Name\":\"HP\",\"WorkOffline\":\"no\"}", PrinterCondition::Unknown, ""},
      {"[{\"Name\":\"A\"},{\"Name\":\"B\"}]", PrinterCondition::Unknown, ""},
  };
  for (const PrinterStateCase& c : cases) {
    PrinterStatus st = windows::parseDefaultPrinter(c.output);
    // The enum values are compared as int because gtest cannot print a PrinterCondition.
    // `st.detail` is shown when a case fails.
    EXPECT_EQ(int(st.condition), int(c.condition)) << c.output << " -> " << st.detail;
    EXPECT_EQ(st.name, c.name) << c.output;
  }
}

// Outputs of kDefaultPrinterJobsCommand: the printer and its jobs since a time.
TEST(PrinterStateTest, ReadsTheDefaultPrintersJobsSinceATime) {
  // The same ready printer object is reused in every jobs output below. Only the Jobs part
  // changes.
  const std::string printer =
      "\"Printer\":{\"Name\":\"HP\",\"WorkOffline\":false,\"PrinterStatus\":4,"
      "\"DetectedErrorState\":2}";
  // The cutoff is 1700000100. Job 3 was submitted at 1700000000, before it, and is dropped. Job 4,
  // submitted exactly at 1700000100, is kept, so the cutoff is inclusive.
  SpooledJobs jobs = windows::parseSpooledJobs(
      "{" + printer +
          ",\"Jobs\":[{\"Id\":3,\"JobStatus\":128,\"Submitted\":1700000000},"
          "{\"Id\":4,\"JobStatus\":16,\"Submitted\":1700000100},"
          "{\"Id\":5,\"JobStatus\":4114,\"Submitted\":1700000101},"
          "{\"Id\":6,\"JobStatus\":72,\"Submitted\":1700000102},"
          "{\"Id\":7,\"JobStatus\":1040,\"Submitted\":1700000103},"
          "{\"Id\":8,\"JobStatus\":4224,\"Submitted\":1700000104},"
          "{\"Id\":9,\"JobStatus\":32,\"Submitted\":1700000105}]}\r\n",
      1700000100);
  EXPECT_EQ(jobs.error, "");
  // With finishedJobsStay false, the caller learns that a job vanishing from the queue does not by
  // itself say how it ended.
  EXPECT_FALSE(jobs.finishedJobsStay) << "Windows drops printed jobs from the queue";
  EXPECT_EQ(jobs.printer.name, "HP");
  EXPECT_EQ(int(jobs.printer.condition), int(PrinterCondition::Ready));
  struct Want {
    const char* id;
    JobCondition condition;
    const char* detail;
  };
  // Jobs keep the order of the input. Each detail lists the names of the status flags set, joined
  // by ", ". The condition is Done only for the printed and complete job, and Waiting for the job
  // still printing.
  const Want want[] = {
      {"4", JobCondition::Waiting, "Printing"},
      {"5", JobCondition::Failed, "Error, Printing, Complete"},
      {"6", JobCondition::Failed, "Spooling, PaperOut"},
      {"7", JobCondition::Failed, "Printing, UserIntervention"},
      {"8", JobCondition::Done, "Printed, Complete"},
      {"9", JobCondition::Failed, "Offline"},
  };
  ASSERT_EQ(jobs.jobs.size(), std::size(want)) << "job 3 came before the print began";
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(jobs.jobs[i].id, want[i].id);
    EXPECT_EQ(int(jobs.jobs[i].condition), int(want[i].condition)) << want[i].id;
    EXPECT_EQ(jobs.jobs[i].detail, want[i].detail);
  }

  // One job alone, a list wrapped by PowerShell 5.1's array adapter, no jobs, no printer.
  const std::pair<std::string, std::size_t> shapes[] = {
      {"{" + printer + ",\"Jobs\":{\"Id\":4,\"JobStatus\":8,\"Submitted\":1700000200}}", 1},
      {"{" + printer +
           ",\"Jobs\":{\"value\":[{\"Id\":4,\"JobStatus\":8,\"Submitted\":1700000200}],"
           "\"Count\":1}}",
       1},
      {"{" + printer + ",\"Jobs\":[]}", 0},
      {"{\"Printer\":null,\"Jobs\":[]}", 0},
  };
  for (const auto& [output, count] : shapes) {
    SpooledJobs read = windows::parseSpooledJobs(output, 1700000100);
    EXPECT_EQ(read.error, "") << output;
    EXPECT_EQ(read.jobs.size(), count) << output;
  }
  // A null Printer is reported as NoPrinter, not as an error.
  EXPECT_EQ(int(windows::parseSpooledJobs("{\"Printer\":null,\"Jobs\":[]}", 0).printer.condition),
            int(PrinterCondition::NoPrinter));

  // Empty output, PowerShell error text, a missing Printer key, and a job with a non-numeric Id
  // must each give an error and no jobs.
  for (const char* broken : {"", "Get-PrintJob : The spooler service is not reachable",
                             "{\"Jobs\":[]}", "{\"Printer\":null,\"Jobs\":[{\"Id\":\"x\"}]}"}) {
    SpooledJobs read = windows::parseSpooledJobs(broken, 0);
    EXPECT_NE(read.error, "") << broken;
    EXPECT_TRUE(read.jobs.empty()) << broken;
  }
}

// Text that is already valid UTF-8 passes through unchanged. Bytes in the OEM code page are
// converted to UTF-8.
TEST(PrinterListingTest, ConsoleOutputIsReadAsUtf8OrInTheOemCodePage) {
  EXPECT_EQ(windows::consoleOutputText("Escritório"), "Escritório");
  std::string oem = windows::narrow(L"Escritório", windows::kOem);
  // If the OEM code page were UTF-8, both inputs would be identical and the conversion could not
  // be told apart, so the test stops there.
  ASSERT_NE(oem, "Escritório") << "the OEM code page is UTF-8 here";
  EXPECT_EQ(windows::consoleOutputText(oem), "Escritório");
}

// ---- hidden child processes ----

TEST(HiddenRunTest, ArgumentsReachTheChildUnchanged) {
  // The first argument selects the helper's mode. The expected output is each remaining argument,
  // converted to UTF-8, followed by a newline.
  std::vector<std::string> args = {"args"};
  for (const std::wstring& a : kTrickyArgs) args.push_back(windows::narrow(a, kUtf8));
  windows::HiddenRun run = windows::runHidden(helperPath(), args);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.exitCode, 0u);
  std::string expected;
  // The loop starts at 1 to skip the mode word "args", which the expected output does not include.
  for (std::size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
  EXPECT_EQ(run.output, expected);
}

TEST(HiddenRunTest, PrinterNameTravelsOnlyInTheEnvironmentAndUnchanged) {
  // Windows matches environment names without regard to case, so the inherited lowercase
  // tamsel_printer="outra" must not reach the child alongside the override.
  ScopedEnv old("tamsel_printer", "outra");
  // The name holds quotes, `$`, `&`, `;` and `%PATH%`. The child must see all of them byte for
  // byte, which holds only if the name is never parsed by a shell.
  const std::string name = "Impressora \"Escritório\" $x & y; %PATH%";
  windows::HiddenRun run =
      windows::runHidden(helperPath(), {"env", "TAMSEL_PRINTER"}, {{"TAMSEL_PRINTER", name}});
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_EQ(run.output, name);
  // Passing an override must not drop the rest of the parent's environment. PATH is asked for with
  // no overrides at all.
  EXPECT_EQ(windows::runHidden(helperPath(), {"env", "PATH"}).exitCode, 0u)
      << "the service's own environment reaches the child";
}

TEST(HiddenRunTest, ExitStatusAndStartFailureAreReported) {
  // The child's own exit code is passed through unchanged as `exitCode`.
  windows::HiddenRun run = windows::runHidden(helperPath(), {"exit", "3"});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 3u);
  windows::HiddenRun missing = windows::runHidden(L"C:\\nowhere\\missing.exe", {});
  EXPECT_FALSE(missing.started);
  // `rfind(prefix, 0) == 0` is a starts-with test: the error must begin with "start ".
  EXPECT_EQ(missing.error.rfind("start ", 0), 0u) << missing.error;
}

// ---- started processes (the kiosk browser) ----

TEST(ProcessTest, WaitReportsTheExitStatus) {
  // waitProcess returns "" for exit code 0 and "exit status N" for any other code.
  StartResult ok = startProcess({helperPathAnsi(), {"exit", "0"}});
  ASSERT_TRUE(ok.child) << ok.error;
  EXPECT_EQ(waitProcess(*ok.child), "");
  StartResult failed = startProcess({helperPathAnsi(), {"exit", "7"}});
  ASSERT_TRUE(failed.child) << failed.error;
  EXPECT_EQ(waitProcess(*failed.child), "exit status 7");
  // Killing a child that was already waited for must neither fail nor hang.
  killProcess(*failed.child);  // after the wait: nothing left to kill, no harm done
}

TEST(ProcessTest, KillEndsARunningChild) {
  StartResult r = startProcess({helperPathAnsi(), {"sleep"}});
  ASSERT_TRUE(r.child) << r.error;
  killProcess(*r.child);
  // A killed child is reported with exit code 1.
  EXPECT_EQ(waitProcess(*r.child), "exit status 1");
}

TEST(ProcessTest, AMissingProgramIsAnError) {
  StartResult r = startProcess({"C:\\nowhere\\msedge.exe", {"--kiosk"}});
  EXPECT_FALSE(r.child);
  // The error for a program that cannot start begins with "start ", the path, and ": ".
  EXPECT_EQ(r.error.rfind("start C:\\nowhere\\msedge.exe: ", 0), 0u) << r.error;
}

// ---- autostart and printers through reg ----

std::wstring readUserValue(const wchar_t* key, const wchar_t* name, DWORD type) {
  // `size` is in bytes, as RegGetValueW expects. The 1024-character buffer is 2048 bytes.
  wchar_t data[1024];
  DWORD size = sizeof data;
  // The RRF_RT_* flags make RegGetValueW fail on a value of another type. A string read this way
  // always comes back NUL-terminated.
  DWORD flags = type == REG_DWORD ? RRF_RT_REG_DWORD : RRF_RT_REG_SZ;
  if (type == REG_DWORD) {
    DWORD value = 0;
    size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, flags, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
      // "<missing>" covers every failure, so an absent value, a wrong type, and a value too large
      // for the buffer all look the same to the tests.
      return L"<missing>";
    }
    return std::to_wstring(value);
  }
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, flags, nullptr, data, &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return data;
}

// The path is relative to HKEY_CURRENT_USER, the same key the reg arguments name as HKCU.
const wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class AutostartTest : public ::testing::Test {
 protected:
  // The Run value is removed after every test, even a failed one, so no test leaves autostart on
  // for the user.
  void TearDown() override { setAutostart(false); }
};

TEST_F(AutostartTest, OnWritesTheQuotedPathAndOffRemovesIt) {
  ASSERT_EQ(setAutostart(true), "");
  EXPECT_TRUE(autostartOn());
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // setAutostart writes the path of the running executable, which here is the test program, in
  // double quotes.
  EXPECT_EQ(readUserValue(kRun, L"Tamsel", REG_SZ), L"\"" + std::wstring(self, n) + L"\"");
  EXPECT_EQ(setAutostart(false), "");
  EXPECT_FALSE(autostartOn());
  EXPECT_EQ(readUserValue(kRun, L"Tamsel", REG_SZ), L"<missing>");
}

TEST_F(AutostartTest, SwitchingOffTwiceSucceedsBothTimes) {
  // Removing a value that is already gone still returns "". This makes switching off idempotent.
  EXPECT_EQ(setAutostart(false), "");
  EXPECT_EQ(setAutostart(false), "");
  EXPECT_FALSE(autostartOn());
}

// Wine's powershell.exe is a stand-in that runs nothing and ends with status 0.
bool underWine() {
  // ntdll exports `wine_get_version` only under Wine, so finding the export detects it.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(DefaultPrinterTest, UnknownPrinterIsRefusedButWindowsKeepsTheDefaultFixed) {
  HKEY key = nullptr;
  // The value is deleted first so that the check below shows setDefaultPrinter writing it again.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                    0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"LegacyDefaultPrinterMode");
    RegCloseKey(key);
  }
  // The name is deliberately absent and contains a quote and `$x`. Because it travels in the
  // environment, neither can change the command.
  std::string err = setDefaultPrinter("Nenhuma impressora com este nome \"$x\"");
  // LegacyDefaultPrinterMode is set to 1 even though the printer is refused, so the write happens
  // before the printer is tried.
  EXPECT_EQ(readUserValue(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                          L"LegacyDefaultPrinterMode", REG_DWORD),
            L"1");
  // Only the final error check is skipped under Wine. The registry check above runs everywhere.
  if (underWine()) GTEST_SKIP() << "Wine's PowerShell accepts any command";
  EXPECT_EQ(err, "O Windows não aceitou esta impressora como padrão.");
}

TEST(DefaultPrinterTest, ListingIsAListOrTheListingError) {
  // The expected outcome depends on whether powershell.exe exists at the system path that
  // systemProgram builds.
  std::wstring ps = windows::systemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  PrinterList list = listPrinters();
  if (GetFileAttributesW(ps.c_str()) != INVALID_FILE_ATTRIBUTES) {
    EXPECT_EQ(list.error, "") << "PowerShell is installed";
  } else {
    EXPECT_EQ(list.error, "Não foi possível listar as impressoras do Windows.");
    EXPECT_TRUE(list.printers.empty());
  }
}

// ---- the kiosk browser ----

const std::string kUrl = "http://127.0.0.1:47800/";
const std::string kProfile = "C:\\Users\\Loja\\AppData\\Local\\Tamsel\\navegador";

// This is the exact argument list every browser gets. Edge alone also receives
// "--edge-kiosk-type=fullscreen" at the end.
Args kioskArgs() {
  return {"--kiosk",
          kUrl,
          "--kiosk-printing",
          "--no-first-run",
          "--no-default-browser-check",
          "--user-data-dir=" + kProfile,
          "--disable-pinch",
          "--overscroll-history-navigation=0",
          "--disable-features=Translate,msEdgeTranslate",
          "--autoplay-policy=no-user-gesture-required"};
}

// `installed` lists the paths the fake file check reports as present. `chosen` is the path that
// must win.
struct BrowserCase {
  const char* name;
  std::vector<std::string> installed;
  std::string chosen;  // "" when none may be found
};

TEST(BrowserTest, ChoosesByTheFixedOrderAndGivesEdgeItsKioskType) {
  windows::BrowserPlaces places{"C:\\PF86", "C:\\PF", "C:\\Users\\Loja\\AppData\\Local"};
  const std::string edge86 = "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string edge = "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "C:\\PF\\Google\\Chrome\\Application\\chrome.exe";
  const std::string chrome86 = "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe";
  const std::string userChrome =
      "C:\\Users\\Loja\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
  // Edge in either Program Files folder beats any Chrome. Among Chrome installs, Program Files
  // comes before Program Files (x86), which comes before the per-user copy under LocalAppData.
  const BrowserCase cases[] = {
      {"Edge (x86) beats Chrome", {chrome, edge86}, edge86},
      {"64-bit Edge", {edge, chrome86}, edge},
      {"Chrome before Chrome (x86)", {chrome86, chrome, userChrome}, chrome},
      {"Chrome (x86)", {chrome86, userChrome}, chrome86},
      {"per-user Chrome", {userChrome}, userChrome},
      {"nothing", {}, ""},
  };
  for (const BrowserCase& c : cases) {
    // This lambda replaces the file-system check, so the choice is tested without any browser
    // installed.
    auto exists = [&c](const std::string& p) {
      return std::find(c.installed.begin(), c.installed.end(), p) != c.installed.end();
    };
    CommandResult r = windows::chooseBrowser(places, kUrl, kProfile, exists);
    if (c.chosen.empty()) {
      // With no candidate found, only the fixed error is checked. No command is expected.
      EXPECT_EQ(r.error, "Microsoft Edge ou Google Chrome não encontrado") << c.name;
      continue;
    }
    ASSERT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.command.path, c.chosen) << c.name;
    Args expected = kioskArgs();
    if (c.chosen.find("msedge") != std::string::npos) {
      expected.push_back("--edge-kiosk-type=fullscreen");
    }
    EXPECT_EQ(r.command.args, expected) << c.name;
  }
}

TEST(BrowserTest, UnsetPlacesNeverBecomeRelativePaths) {
  // Empty places are skipped rather than turned into paths like "\Microsoft\...". The trailing
  // backslash in "C:\PF\" is not doubled.
  std::vector<std::string> candidates = windows::browserCandidates({"", "C:\\PF\\", ""});
  EXPECT_EQ(candidates, (Args{"C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
                              "C:\\PF\\Google\\Chrome\\Application\\chrome.exe"}));
}

TEST(BrowserTest, FindsTheInstalledBrowserThroughTheEnvironment) {
  test::TempDir root;
  // Three empty temporary folders stand in for the install places, and ScopedEnv points the
  // environment variables at them.
  std::string pf86 = root.file("pf86"), pf = root.file("pf"), local = root.file("local");
  std::string chrome = pf + "\\Google\\Chrome\\Application\\chrome.exe";
  std::filesystem::create_directories(pf + "\\Google\\Chrome\\Application");
  // Only existence matters, so two bytes are enough for the fake executable.
  test::writeFile(chrome, "MZ");
  ScopedEnv a("ProgramFiles(x86)", pf86), b("ProgramFiles", pf), c("LOCALAPPDATA", local);
  CommandResult r = browserCommand(kUrl, kProfile);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.command.path, chrome);
  EXPECT_EQ(r.command.args, kioskArgs());

  // Adding Edge under the x86 folder must switch the choice away from the Chrome that was found
  // before.
  std::string edge = pf86 + "\\Microsoft\\Edge\\Application\\msedge.exe";
  std::filesystem::create_directories(pf86 + "\\Microsoft\\Edge\\Application");
  test::writeFile(edge, "MZ");
  r = browserCommand(kUrl, kProfile);
  EXPECT_EQ(r.command.path, edge);
  ASSERT_FALSE(r.command.args.empty());
  EXPECT_EQ(r.command.args.back(), "--edge-kiosk-type=fullscreen");
}

// ---- data folder, files and the listener ----

TEST(DataDirTest, LocalAppDataThenAppDataThenRelative) {
  {
    // LOCALAPPDATA wins when set, and the folder name is appended.
    ScopedEnv a("LOCALAPPDATA", "C:\\Users\\Loja\\AppData\\Local"), b("APPDATA", "C:\\Roaming");
    EXPECT_EQ(dataDir(), "C:\\Users\\Loja\\AppData\\Local\\Tamsel");
  }
  {
    // An empty LOCALAPPDATA counts as unset. The trailing backslash in APPDATA is not doubled:
    // "...\Roaming\" becomes "...\Roaming\Tamsel".
    ScopedEnv a("LOCALAPPDATA", ""), b("APPDATA", "C:\\Users\\Loja\\AppData\\Roaming\\");
    EXPECT_EQ(dataDir(), "C:\\Users\\Loja\\AppData\\Roaming\\Tamsel");
  }
  {
    // With both variables empty, the result is a relative folder name.
    ScopedEnv a("LOCALAPPDATA", ""), b("APPDATA", "");
    EXPECT_EQ(dataDir(), "Tamsel");
  }
}

// The SIDs that `path`'s access list allows, and whether any entry came from the parent.
struct FolderAccess {
  // `sids` are the string forms of the SIDs in allow entries. `inherits` is true if any entry
  // carries the INHERITED_ACE flag.
  std::vector<std::wstring> sids;
  bool inherits = false;
};

FolderAccess folderAccess(const std::string& path) {
  FolderAccess out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The path is widened through the ANSI code page, matching how the narrow paths in these tests
  // are built.
  std::wstring wide = windows::widen(path, windows::kAnsi);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    // If the security info cannot be read, an empty result is returned, which makes the caller's
    // non-empty assertion fail.
    return out;
  }
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Inheritance is checked before the type filter, so an inherited deny entry also counts.
    out.inherits = out.inherits || (allowed->Header.AceFlags & INHERITED_ACE);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    // The SID is stored inside the ACE, starting at `SidStart`. ConvertSidToStringSidW allocates
    // the text, which must be freed with LocalFree.
    if (ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      out.sids.emplace_back(text);
      LocalFree(text);
    }
  }
  // `dacl` points into the descriptor `sd`, so freeing `sd` alone releases both.
  LocalFree(sd);
  return out;
}

TEST(FilesTest, PrivateFoldersAreForTheUserAndTheSystemAlone) {
  test::TempDir root;
  // Both parent folders a and b do not exist yet, so createPrivateDirs must create every missing
  // level.
  std::string dir = root.file("a\\b\\Tamsel");
  ASSERT_EQ(createPrivateDirs(dir), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(createPrivateDirs(dir), "") << "an existing folder is fine";
  FolderAccess access = folderAccess(dir);
  EXPECT_FALSE(access.inherits) << "the parent's entries (other users) reach the folder";
  ASSERT_FALSE(access.sids.empty());
  for (const std::wstring& sid : access.sids) {
    // S-1-5-18 is the well-known LocalSystem SID, and S-1-5-21- begins user account SIDs. Any
    // other SID, such as the Everyone group, fails this check.
    EXPECT_TRUE(sid == L"S-1-5-18" || sid.rfind(L"S-1-5-21-", 0) == 0)
        << windows::narrow(sid, kUtf8);
  }
}

TEST(FilesTest, SyncedWriteReplaceAndNewFileRules) {
  test::TempDir root;
  std::string tmp = root.file("state.json.tmp"), path = root.file("state.json");
  ASSERT_EQ(writeFileSynced(path, "old"), "");
  // The length of 9 keeps the embedded NUL, which shows the write is binary and not cut at the
  // first zero byte.
  ASSERT_EQ(writeFileSynced(tmp, std::string("new\0state", 9)), "");
  // replaceFile moves the temporary file over the existing one, so "old" is replaced and tmp no
  // longer exists.
  ASSERT_EQ(replaceFile(tmp, path), "");
  EXPECT_EQ(test::readFile(path), std::string("new\0state", 9));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_NE(replaceFile(tmp, path), "") << "moving a missing file must fail";

  std::FILE* f = createNewPrivateFile(root.file("item"));
  ASSERT_NE(f, nullptr);
  std::fputs("a\nb", f);
  std::fclose(f);
  // Reading back "a\nb" unchanged shows that no CR was added before the newline.
  EXPECT_EQ(test::readFile(root.file("item")), "a\nb") << "written in binary mode";
  // The file is created only if it does not exist. An existing name gives nullptr.
  EXPECT_EQ(createNewPrivateFile(root.file("item")), nullptr) << "an existing file is refused";
}

TEST(FilesTest, TwoLogWritersBothAppend) {
  test::TempDir root;
  std::string log = root.file("tamsel.log");
  // The same log is opened through two independent handles, as two writers would.
  std::FILE* first = openAppendLog(log);
  std::FILE* second = openAppendLog(log);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::fputs("primeira\n", first);
  std::fflush(first);
  std::fputs("segunda\n", second);
  std::fflush(second);
  // The third write comes through the first handle after the second handle already wrote. It lands
  // at the end only because every append write goes to the current end of the file.
  std::fputs("terceira\n", first);
  std::fclose(first);
  std::fclose(second);
  EXPECT_EQ(test::readFile(log), "primeira\nsegunda\nterceira\n");
}

TEST(FilesTest, ReadTellsMissingFromUnreadableAndMovesNeverReplace) {
  test::TempDir root;
  ASSERT_EQ(writeFileSynced(root.file("a"), std::string("x\0y", 3)), "");
  // `found` and `error` separate three outcomes: a readable file, a missing one (not found, no
  // error), and one that exists but cannot be read.
  FileRead read = readWholeFile(root.file("a"));
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.bytes, std::string("x\0y", 3));
  FileRead missing = readWholeFile(root.file("missing"));
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.error, "");
  EXPECT_FALSE(readWholeFile(root.file("none\\a")).found) << "a missing folder is missing too";
  ASSERT_EQ(createPrivateDirs(root.file("folder")), "");
  // A folder exists but cannot be read as a file, so it counts as found with an error.
  FileRead unreadable = readWholeFile(root.file("folder"));
  EXPECT_TRUE(unreadable.found);
  EXPECT_NE(unreadable.error, "");

  ASSERT_EQ(writeFileSynced(root.file("b"), "taken"), "");
  // moveToNewName refuses a target that already exists, sets `taken`, and leaves the target's
  // contents untouched.
  MoveResult refused = moveToNewName(root.file("a"), root.file("b"));
  EXPECT_TRUE(refused.taken) << refused.error;
  EXPECT_EQ(test::readFile(root.file("b")), "taken");
  MoveResult moved = moveToNewName(root.file("a"), root.file("c"));
  EXPECT_EQ(moved.error, "");
  EXPECT_EQ(test::readFile(root.file("c")), std::string("x\0y", 3));
  // "folder" is not listed and "a" was moved away, so only the plain files b and c remain.
  std::vector<std::string> names = listPlainFiles(root.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
}

TEST(FilesTest, LockIsExclusiveUntilReleased) {
  test::TempDir root;
  std::string path = root.file("tamsel.lock");
  LockResult first = lockFile(path);
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(first.lock.held());
  // A second lock on the same file, taken while the first is still held, must report busy with an
  // error and hold nothing.
  LockResult second = lockFile(path);
  EXPECT_TRUE(second.busy) << second.error;
  EXPECT_NE(second.error, "");
  EXPECT_FALSE(second.lock.held());
  // Assigning an empty FileLock releases the lock held by `first`, and the third attempt then
  // succeeds.
  first.lock = FileLock();
  LockResult third = lockFile(path);
  EXPECT_EQ(third.error, "");
  EXPECT_TRUE(third.lock.held());
}

TEST(ListenerTest, NoOtherSocketCanTakeTheListeningPort) {
  // Port 0 lets the system pick a free port. The real port is then read from the listener.
  http::BindResult first = http::bindListener("127.0.0.1", 0);
  ASSERT_EQ(first.error, "");
  std::uint16_t port = first.listener.port();
  // A socket asking to share the address, as SO_REUSEADDR does on Windows, is refused too.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "a second socket took port " << port;
  ::closesocket(s);
  // A second bindListener call on the taken port must give a listener that is not open.
  EXPECT_FALSE(http::bindListener("127.0.0.1", port).listener.isOpen());
}

TEST(ListenerTest, LoopbackIsAmongTheInterfaceAddresses) {
  std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  auto all = interfaceIPv4Addresses();
  EXPECT_NE(std::find(all.begin(), all.end(), loopback), all.end());
}

// ---- the staff routes on Windows, in the running service ----

class AdminOnWindowsTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    KioskFixture::SetUp();
    // `adminUntil` is shared with the running service, so it is written while `app().mu` is held.
    // The value is ten minutes past now.
    std::lock_guard<std::mutex> lock(app().mu);
    app().adminUntil = Clock::now() + std::chrono::minutes(10);
  }
  void TearDown() override {
    // The autostart route may have written the Run value, so it is removed before the fixture
    // shuts down.
    setAutostart(false);
    KioskFixture::TearDown();
  }
  OrderedJson json(const std::string& path, const std::string& body = "{}") {
    test::HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    // Any status other than 200 is reported. A body that fails to parse yields an empty
    // OrderedJson, so the lookups in the tests fail their checks instead of crashing.
    return parseJSON(r.body, true).value_or(OrderedJson());
  }
};

TEST_F(AdminOnWindowsTest, TokenIsSealedWithTheDataProtectionApi) {
  EXPECT_EQ(json("/api/admin/token", R"({"token":"APP_USR-1234-abcdef"})")["ok"], true);
  // The store holds base64 text. After decoding it, the token must not appear in clear, and unseal
  // must recover it exactly.
  std::string stored = app().store.Read().SealedToken;
  std::optional<std::string> blob = decodeBase64Std(stored);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find("APP_USR"), std::string::npos);
  EXPECT_EQ(unseal(*blob).bytes, "APP_USR-1234-abcdef") << "not a Data Protection blob";
  OrderedJson info = json("/api/admin/info");
  EXPECT_EQ(info["platform"], "Windows");
  // `tokenSuffix` is the last six characters of the stored token: "APP_USR-1234-abcdef" gives
  // "abcdef".
  EXPECT_EQ(info["tokenSuffix"], "abcdef");
}

TEST_F(AdminOnWindowsTest, AutostartRouteWritesAndRemovesTheRunValue) {
  // The route's reply reflects the new state, and the registry is read directly to confirm the Run
  // value is written and then removed.
  EXPECT_EQ(json("/api/admin/autostart", R"({"on":true})")["autostart"], true);
  EXPECT_NE(readUserValue(kRun, L"Tamsel", REG_SZ), L"<missing>");
  EXPECT_EQ(json("/api/admin/autostart", R"({"on":false})")["autostart"], false);
  EXPECT_EQ(readUserValue(kRun, L"Tamsel", REG_SZ), L"<missing>");
}

TEST(PlatformNameTest, IsWindows) {
  EXPECT_STREQ(platformName(), "Windows");
}

}  // namespace
}  // namespace tamsel::platform
