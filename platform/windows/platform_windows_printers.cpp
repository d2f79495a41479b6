// Windows printers through PowerShell: the listing and the user's default printer, which the
// kiosk browser prints to.
#include "platform_windows.h"

namespace tamsel::platform {

PrinterList listPrinters() {
  windows::PowershellResult run = windows::powershell(windows::kListPrintersCommand, {});
  if (!run.error.empty()) return {{}, "Não foi possível listar as impressoras do Windows."};
  return windows::parsePrinterListing(run.output);
}

std::string setDefaultPrinter(const std::string& name) {
  // Without this Windows makes the printer used last the default, behind the kiosk's back.
  (void)windows::runReg(windows::legacyPrinterModeArgs());
  // The name travels only in the environment: no character of it can change the command.
  windows::PowershellResult run =
      windows::powershell(windows::kSetDefaultPrinterCommand, {{"TAMSEL_PRINTER", name}});
  if (!run.error.empty()) return "O Windows não aceitou esta impressora como padrão.";
  return "";
}

PrinterStatus defaultPrinterStatus() {
  windows::PowershellResult run = windows::powershell(windows::kDefaultPrinterCommand, {});
  if (!run.error.empty()) return {PrinterCondition::Unknown, "", "PowerShell: " + run.error};
  return windows::parseDefaultPrinter(run.output);
}

SpooledJobs defaultPrinterJobsSince(std::int64_t unixSeconds) {
  windows::PowershellResult run = windows::powershell(windows::kDefaultPrinterJobsCommand, {});
  if (!run.error.empty()) {
    SpooledJobs out;
    out.error = "PowerShell: " + run.error;
    return out;
  }
  return windows::parseSpooledJobs(run.output, unixSeconds);
}

}  // namespace tamsel::platform
