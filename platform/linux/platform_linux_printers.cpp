// Linux printers through CUPS: the queues the user sees and the user's own default, which the
// kiosk browser prints to.
#include <cups/cups.h>

#include <cstring>

#include "platform.h"

namespace tamsel::platform {
namespace {

// The destinations of the default CUPS server, with the user's lpoptions applied; freed on
// every path.
class Dests {
 public:
  Dests() { count_ = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests_); }
  ~Dests() { cupsFreeDests(count_, dests_); }
  Dests(const Dests&) = delete;
  Dests& operator=(const Dests&) = delete;

  int count() const { return count_; }
  cups_dest_t* dests() const { return dests_; }

 private:
  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

// A server with no queue answers "not found"; only failures above that are errors.
bool listingFailed() {
  ipp_status_t status = cupsLastError();
  return status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND;
}

bool isOffline(const cups_dest_t& dest) {
  // IPP printer-state 5 is "stopped" (cupsdisable); a queue may also refuse jobs (cupsreject).
  const char* state = cupsGetOption("printer-state", dest.num_options, dest.options);
  const char* accepting =
      cupsGetOption("printer-is-accepting-jobs", dest.num_options, dest.options);
  return (state && std::strcmp(state, "5") == 0) ||
         (accepting && std::strcmp(accepting, "false") == 0);
}

}  // namespace

PrinterList listPrinters() {
  Dests all;
  PrinterList list;
  if (all.count() == 0 && listingFailed()) {
    list.error = "Não foi possível listar as impressoras do sistema.";
    return list;
  }
  for (int i = 0; i < all.count(); ++i) {
    const cups_dest_t& d = all.dests()[i];
    // Instances (printer/instance) are option sets of a queue, not printers of their own.
    if (d.instance) continue;
    list.printers.push_back(Printer{d.name, d.is_default != 0, isOffline(d)});
  }
  return list;
}

std::string setDefaultPrinter(const std::string& name) {
  Dests all;
  cups_dest_t* chosen = cupsGetDest(name.c_str(), nullptr, all.count(), all.dests());
  if (!chosen) return "Impressora não encontrada.";
  for (int i = 0; i < all.count(); ++i) all.dests()[i].is_default = 0;
  chosen->is_default = 1;
  // Written to the user's lpoptions, like Windows' per-user default: other users keep theirs.
  if (cupsSetDests2(CUPS_HTTP_DEFAULT, all.count(), all.dests()) != 0) {
    return "O sistema não aceitou esta impressora como padrão.";
  }
  return "";
}

}  // namespace tamsel::platform
