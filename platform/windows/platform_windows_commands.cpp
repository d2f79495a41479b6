// The command lines and environments of the Windows programs the kiosk starts, and the
// reading of what they answer. Pure functions: nothing here starts a process.
#include <windows.h>

#include <cwctype>

#include "json_codec.h"
#include "platform_windows.h"

namespace tamsel::platform::windows {
namespace {

// The key that legacyPrinterModeArgs writes LegacyDefaultPrinterMode into.
constexpr char kLegacyPrinterKey[] =
    "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// An empty argument is quoted too, or it would vanish when the line is split: "" becomes two quote
// characters. Newline and vertical tab also force quotes.
bool needsQuotes(const std::wstring& arg) {
  return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

// Appends `arg` quoted by the rules the C runtime uses to split a command line: backslashes
// are literal except before a double quote, where they and the quote are escaped.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!needsQuotes(arg)) {
    line += arg;
    return;
  }
  line += L'"';
  // Worked example: the argument a\"b (a, backslash, quote, b) becomes "a\\\"b". The one backslash
  // before the quote is doubled, and one more backslash escapes the quote itself. A trailing
  // backslash, as in "C:\My Dir\", is doubled before the closing quote.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
  line += L'"';
}

// Compares wide characters one by one through towupper, so "Path" and "PATH" match. Strings of
// different lengths never match.
bool sameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The name part of an environment entry; entries such as "=C:=C:\" start with their '='.
std::wstring_view entryName(std::wstring_view entry) {
  // The search starts at index 1, so a leading '=' belongs to the name: "=C:=C:\" gives the name
  // "=C:". An entry without any '=' is all name.
  std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// Changes only the bytes A to Z, so bytes of multibyte UTF-8 characters pass through unchanged.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// Precondition: `folder` is not empty, since back() is read. browserCandidates only calls it with
// non-empty places. A separator is added only when the folder does not already end in one:
// "C:\Program Files" gives "C:\Program Files\" + rest.
std::string joinPath(const std::string& folder, const char* rest) {
  if (folder.back() == '\\' || folder.back() == '/') return folder + rest;
  return folder + "\\" + rest;
}

// ASCII white space only, so no byte of a multibyte character is ever trimmed.
bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// White space is stripped from both ends; text that is all white space gives "".
std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isWhiteSpace(text[begin])) ++begin;
  while (end > begin && isWhiteSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Win32_Printer's PrinterStatus and DetectedErrorState values that the kiosk acts on.
constexpr std::int64_t kStatusStoppedPrinting = 6;
// PrinterStatus 7 and DetectedErrorState 9 both lead to Off in conditionOfPrinter.
constexpr std::int64_t kStatusOffline = 7;
constexpr std::int64_t kErrorNoPaper = 4;
constexpr std::int64_t kErrorOffline = 9;

// The order of the tests decides which condition wins when several apply: Off, then NoPaper, then
// Error, then Paused. Example: WorkOffline false, status 6, error 4 gives NoPaper, not Paused. Any
// other status or error value gives Ready.
PrinterCondition conditionOfPrinter(bool workOffline, std::int64_t status, std::int64_t error) {
  if (workOffline || status == kStatusOffline || error == kErrorOffline) {
    return PrinterCondition::Off;
  }
  if (error == kErrorNoPaper) return PrinterCondition::NoPaper;
  // No toner, door open, jammed, service requested, output bin full.
  if (error == 6 || error == 7 || error == 8 || error == 10 || error == 11) {
    return PrinterCondition::Error;
  }
  if (status == kStatusStoppedPrinting) return PrinterCondition::Paused;
  return PrinterCondition::Ready;
}

// Reads one Win32_Printer object of the default printer; false when it is not one.
bool readPrinter(const OrderedJson& value, PrinterStatus* out) {
  // Any field that JsonFields does not accept makes the whole object rejected. On false, out->name
  // may already have been written.
  bool offline = false;
  std::int64_t status = 0, error = 0;
  bool ok = JsonFields()
                .text("Name", &out->name)
                .boolean("WorkOffline", &offline)
                .integer("PrinterStatus", &status)
                .integer("DetectedErrorState", &error)
                .apply(value);
  if (!ok || out->name.empty()) return false;
  out->condition = conditionOfPrinter(offline, status, error);
  // The raw values are kept next to the derived condition, for example "WorkOffline=False
  // PrinterStatus=3 DetectedErrorState=0".
  out->detail = "WorkOffline=" + std::string(offline ? "True" : "False") +
                " PrinterStatus=" + std::to_string(status) +
                " DetectedErrorState=" + std::to_string(error);
  return true;
}

// JOB_STATUS_* flags of a print job.
struct JobFlag {
  std::int64_t bit;
  const char* name;
};
// The order of the table is the order in which the flag names appear in a job's detail.
constexpr JobFlag kJobFlags[] = {
    {0x1, "Paused"},      {0x2, "Error"},       {0x4, "Deleting"},           {0x8, "Spooling"},
    {0x10, "Printing"},   {0x20, "Offline"},    {0x40, "PaperOut"},          {0x80, "Printed"},
    {0x100, "Deleted"},   {0x200, "Blocked"},   {0x400, "UserIntervention"}, {0x800, "Restarted"},
    {0x1000, "Complete"}, {0x2000, "Retained"},
};
// Error, Offline, PaperOut and UserIntervention mark a job failed; Printed and Complete mark it
// done.
constexpr std::int64_t kJobFailureFlags = 0x2 | 0x20 | 0x40 | 0x400;
constexpr std::int64_t kJobDoneFlags = 0x80 | 0x1000;

// The detail names every known set bit, joined by ", ". For example, 0x18 gives "Spooling,
// Printing" and leaves the condition at SpooledJob's default. With 0x82 ("Error, Printed"), Failed
// wins because failure is tested first. Bits outside the table are ignored, so such a job reads
// "Normal".
SpooledJob readJob(std::int64_t id, std::int64_t flags) {
  SpooledJob job;
  job.id = std::to_string(id);
  for (const JobFlag& f : kJobFlags) {
    if (!(flags & f.bit)) continue;
    if (!job.detail.empty()) job.detail += ", ";
    job.detail += f.name;
  }
  if (job.detail.empty()) job.detail = "Normal";
  if (flags & kJobFailureFlags) {
    job.condition = JobCondition::Failed;
  } else if (flags & kJobDoneFlags) {
    job.condition = JobCondition::Done;
  }
  return job;
}

// The jobs list as PowerShell may write it: a list, or a list wrapped as {"value": [...]}.
const OrderedJson* jobsList(const OrderedJson& jobs) {
  // The wrapper key is matched without letter case. The pointer returned points into `jobs`. An
  // object without such a list gives nullptr, and parseSpooledJobs then reads it as a single job.
  if (jobs.is_array()) return &jobs;
  if (!jobs.is_object()) return nullptr;
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (lowerAscii(it.key()) == "value" && it->is_array()) return &*it;
  }
  return nullptr;
}

}  // namespace

// Arguments are joined by single spaces. For example, {reg.exe, add, HKCU\x y} gives: reg.exe add
// "HKCU\x y". An empty vector gives "".
std::wstring commandLine(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += L' ';
    appendQuoted(line, args[i]);
  }
  return line;
}

// A null `current` is read as an empty environment. The result keeps the current entries in their
// order, minus the replaced ones, followed by the extras in their given order. Example: "A=1",
// "Path=x" with extra PATH=y gives "A=1", "PATH=y".
std::wstring environmentBlock(const wchar_t* current,
                              const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
  std::wstring block;
  for (const wchar_t* p = current; p && *p; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    bool replaced = false;
    // Each current entry is checked against every extra name. A match is dropped here, because the
    // extra entry is appended below.
    for (const auto& [name, value] : extra) replaced = replaced || sameName(entryName(entry), name);
    if (replaced) continue;
    block.append(entry);
    block += L'\0';
  }
  for (const auto& [name, value] : extra) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  if (block.size() == 1) block += L'\0';  // an empty block is two NULs
  return block;
}

// The whole command text stays one argument after -Command; commandLine quotes it when needed.
// -NonInteractive and -NoProfile keep prompts and profile scripts out of the hidden run.
std::vector<std::string> powershellArgs(const std::string& commandText) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", commandText};
}

// /f overwrites an existing value without asking.
std::vector<std::string> legacyPrinterModeArgs() {
  return {"add", kLegacyPrinterKey, "/v", "LegacyDefaultPrinterMode", "/t", "REG_DWORD", "/d", "1",
          "/f"};
}

// The path is quoted inside the stored value, as autostartEntry also does, so a path with spaces
// stays one program. commandLine later escapes these quotes.
std::vector<std::string> autostartAddArgs(const std::string& exePath) {
  return {"add", kRunKey, "/v", kAutostartValue, "/t", "REG_SZ", "/d", "\"" + exePath + "\"", "/f"};
}

std::vector<std::string> autostartDeleteArgs() {
  return {"delete", kRunKey, "/v", kAutostartValue, "/f"};
}

// Writes nothing; autostartOn reads only whether reg exits with status 0.
std::vector<std::string> autostartQueryArgs() {
  return {"query", kRunKey, "/v", kAutostartValue};
}

// Trimmed output that is empty means no printers: an empty list with no error.
PrinterList parsePrinterListing(std::string output) {
  PrinterList list;
  std::size_t begin = 0, end = output.size();
  while (begin < end && isWhiteSpace(output[begin])) ++begin;
  while (end > begin && isWhiteSpace(output[end - 1])) --end;
  output = output.substr(begin, end - begin);
  if (output.empty()) return list;
  // PowerShell writes one printer as an object of its own, not as a list of one.
  if (output[0] == '{') output = "[" + output + "]";
  std::optional<OrderedJson> json = parseJSON(output, true);
  bool ok = json && json->is_array();
  // The loop stops at the first printer that JsonFields rejects. That printer is still pushed, but
  // the whole list is then replaced by the error result below.
  for (std::size_t i = 0; ok && i < json->size(); ++i) {
    Printer p;
    ok = JsonFields()
             .text("Name", &p.Name)
             .boolean("Default", &p.Default)
             .boolean("WorkOffline", &p.WorkOffline)
             .apply((*json)[i]);
    list.printers.push_back(std::move(p));
  }
  if (!ok) return {{}, "Resposta inesperada ao listar impressoras."};
  return list;
}

// PowerShell writes nothing when there is no default printer, so empty output means NoPrinter, not
// an error. Any other unreadable answer is quoted in the detail, cut to 200 characters.
PrinterStatus parseDefaultPrinter(std::string output) {
  PrinterStatus st;
  output = trimmed(output);
  if (output.empty()) {
    st.condition = PrinterCondition::NoPrinter;
    return st;
  }
  std::optional<OrderedJson> json = parseJSON(output, true);
  if (!json || !readPrinter(*json, &st)) {
    return {PrinterCondition::Unknown, "", "unexpected answer: " + output.substr(0, 200)};
  }
  return st;
}

// Both keys must be present, matched without letter case. Their values may be null.
SpooledJobs parseSpooledJobs(std::string output, std::int64_t unixSeconds) {
  SpooledJobs out;
  output = trimmed(output);
  std::optional<OrderedJson> json = parseJSON(output, true);
  const OrderedJson* printer = nullptr;
  const OrderedJson* jobs = nullptr;
  if (json && json->is_object()) {
    for (auto it = json->begin(); it != json->end(); ++it) {
      std::string key = lowerAscii(it.key());
      if (key == "printer") printer = &*it;
      if (key == "jobs") jobs = &*it;
    }
  }
  if (!printer || !jobs) {
    out.error = "unexpected answer: " + output.substr(0, 200);
    return out;
  }
  // A null printer still lets the jobs be read; an empty jobs list is then expected.
  if (printer->is_null()) {
    out.printer.condition = PrinterCondition::NoPrinter;
  } else if (!readPrinter(*printer, &out.printer)) {
    out.error = "unexpected printer: " + printer->dump();
    return out;
  }
  // One job alone may come as an object of its own, not as a list of one.
  OrderedJson one = OrderedJson::array();
  // An object that wraps its list under "value" is left for jobsList.
  if (jobs->is_object() && !jobsList(*jobs)) {
    one.push_back(*jobs);
    jobs = &one;
  }
  const OrderedJson* list = jobs->is_null() ? &one : jobsList(*jobs);
  if (!list) {
    out.error = "unexpected jobs: " + jobs->dump();
    return out;
  }
  // A single unreadable job clears the jobs already collected, so the caller gets either every job
  // or an error.
  for (const OrderedJson& item : *list) {
    std::int64_t id = 0, flags = 0, submitted = 0;
    if (!JsonFields()
             .integer("Id", &id)
             .integer("JobStatus", &flags)
             .integer("Submitted", &submitted)
             .apply(item)) {
      out.error = "unexpected job: " + item.dump();
      out.jobs.clear();
      return out;
    }
    // The cutoff is inclusive: with 1000, a job submitted at 1000 is kept and one at 999 is
    // dropped. A job without a submission time comes as 0 and is dropped for any positive cutoff.
    if (submitted >= unixSeconds) out.jobs.push_back(readJob(id, flags));
  }
  return out;
}

// MB_ERR_INVALID_CHARS makes the size query return 0 for invalid UTF-8. Empty input is returned at
// once, because a zero-length query would also return 0. Pure ASCII is valid UTF-8 and passes
// through unchanged.
std::string consoleOutputText(const std::string& bytes) {
  if (bytes.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                           int(bytes.size()), nullptr, 0) > 0) {
    return bytes;
  }
  return narrow(widen(bytes, kOem), kUtf8);
}

// There are at most five candidates. They come in table order: Edge in both Program Files folders
// first, then Chrome, ending with the per-user Chrome install.
std::vector<std::string> browserCandidates(const BrowserPlaces& places) {
  const std::pair<const std::string*, const char*> table[] = {
      {&places.programFilesX86, "Microsoft\\Edge\\Application\\msedge.exe"},
      {&places.programFiles, "Microsoft\\Edge\\Application\\msedge.exe"},
      {&places.programFiles, "Google\\Chrome\\Application\\chrome.exe"},
      {&places.programFilesX86, "Google\\Chrome\\Application\\chrome.exe"},
      {&places.localAppData, "Google\\Chrome\\Application\\chrome.exe"},
  };
  std::vector<std::string> out;
  // An unset place would make a relative path, found in whatever the working folder is.
  for (const auto& [folder, rest] : table) {
    if (!folder->empty()) out.push_back(joinPath(*folder, rest));
  }
  return out;
}

// The URL follows --kiosk, and profileDir is pasted into one argument. Quoting happens later, in
// commandLine.
std::vector<std::string> browserArgs(const std::string& browserPath, const std::string& url,
                                     const std::string& profileDir) {
  std::vector<std::string> args = {
      "--kiosk",
      url,
      "--kiosk-printing",
      "--no-first-run",
      "--no-default-browser-check",
      "--user-data-dir=" + profileDir,
      "--disable-pinch",
      "--overscroll-history-navigation=0",
      "--disable-features=Translate,msEdgeTranslate",
      "--autoplay-policy=no-user-gesture-required",
  };
  // Edge is recognised by "msedge" anywhere in the lowercased path, so Chrome never gets the
  // Edge-only switch.
  if (lowerAscii(browserPath).find("msedge") != std::string::npos) {
    args.push_back("--edge-kiosk-type=fullscreen");
  }
  return args;
}

// `exists` is called in candidate order and stops at the first true. The command runs that
// candidate's path as it is.
CommandResult chooseBrowser(const BrowserPlaces& places, const std::string& url,
                            const std::string& profileDir,
                            const std::function<bool(const std::string&)>& exists) {
  for (const std::string& path : browserCandidates(places)) {
    if (!exists(path)) continue;
    CommandResult r;
    r.command = Command{path, browserArgs(path, url, profileDir)};
    return r;
  }
  CommandResult r;
  r.error = "Microsoft Edge ou Google Chrome não encontrado";
  return r;
}

}  // namespace tamsel::platform::windows
