// Runs a kiosk service in this process with its local phone upload open, for the browser
// tests. Usage: upload_driver [--data DIR] [--settings JSON]
//
// Without --data it works in a fresh temporary folder that it removes at the end. --settings
// takes a JSON object of kiosk settings by their keys ("kioskName", "maxItems", ...), applied
// before the upload opens. Once serving it prints one JSON line
//   {"url": <upload link>, "api": "http://127.0.0.1:<port>", "key": <kiosk key>, "jobsDir": ...}
// and then obeys one command per line of standard input, answering each with one JSON line:
//   close  closes the local upload server                       {"ok":true}
//   items  lists the items of the visit   {"ok":true,"items":[{"id","name","kind"},...]}
//   hold-conversions     documents wait before LibreOffice converts them    {"ok":true}
//   release-conversions  the documents waiting are converted, as later ones {"ok":true}
//   quit   stops the service and exits (so does the end of the input)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>  // mkdtemp, setenv

#include "app.h"
#include "items.h"
#include "json_codec.h"
#include "kiosk_service.h"
#include "local_upload.h"
#include "settings.h"
#include "state.h"

namespace {

using tamsel::OrderedJson;

// Holds documents before the kiosk's own converter takes them, so that a test sees them while
// they are being converted for as long as it needs.
class ConversionGate {
 public:
  void hold(bool held) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = held;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return !held_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
};

void answer(const OrderedJson& line) {
  std::cout << tamsel::dumpJSON(line) << std::endl;  // endl: the tests wait for each line
}

int fail(const std::string& why) {
  std::cerr << "upload_driver: " << why << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir;
  std::string settingsText;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg == "--settings" && i + 1 < argc) {
      settingsText = argv[++i];
    } else {
      return fail("usage: upload_driver [--data DIR] [--settings JSON]");
    }
  }

  bool ownDataDir = dataDir.empty();
  if (ownDataDir) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tamsel-browser-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return fail("cannot create a temporary folder");
    dataDir = pattern;
  }

  // The link must name an address the test browser reaches, whatever this machine's network.
  setenv("TAMSEL_LAN_IP", "127.0.0.1", 1);

  tamsel::ServiceOptions options;
  options.dataDir = dataDir;
  options.port = 0;
  options.startBrowser = false;
  options.startSync = false;
  auto started = tamsel::KioskService::start(options);
  if (!started.service) return fail("the service did not start: " + started.error);
  tamsel::KioskService& service = *started.service;
  tamsel::App& app = service.app();
  auto gate = std::make_shared<ConversionGate>();
  app.convertDocument = [gate, convert = app.convertDocument](const std::string& input,
                                                              const std::string& extension,
                                                              const std::string& output) {
    gate->pass();
    return convert ? convert(input, extension, output)
                   : std::string("Não foi possível converter o documento. Envie em PDF.");
  };

  if (!settingsText.empty()) {
    auto parsed = tamsel::parseJSON(settingsText, true);
    if (!parsed || !parsed->is_object()) return fail("--settings is not a JSON object");
    bool applied = true;
    app.store.Update([&](tamsel::State& s) {
      tamsel::Settings next = s.Settings;
      applied = tamsel::settingsFields(&next).apply(*parsed);
      s.Settings = tamsel::sanitizeSettings(next);
    });
    if (!applied) return fail("--settings has a value of the wrong type");
  }

  tamsel::OpenLocalUploadResult opened = tamsel::openLocalUpload(app);
  if (!opened.upload) return fail("the local upload did not open: " + opened.error);

  answer({{"url", opened.upload->URL},
          {"api", "http://127.0.0.1:" + std::to_string(service.port())},
          {"key", app.key},
          {"jobsDir", app.jobsDir}});

  std::string command;
  while (std::getline(std::cin, command)) {
    if (!command.empty() && command.back() == '\r') command.pop_back();
    if (command == "close") {
      tamsel::closeLocalUpload(app);
      answer({{"ok", true}});
    } else if (command == "items") {
      answer({{"ok", true}, {"items", tamsel::listItemsJSON(app)}});
    } else if (command == "hold-conversions" || command == "release-conversions") {
      gate->hold(command == "hold-conversions");
      answer({{"ok", true}});
    } else if (command == "quit") {
      break;
    } else {
      answer({{"ok", false}, {"error", "unknown command: " + command}});
    }
  }

  tamsel::closeLocalUpload(app);
  app.clearItems();
  gate->hold(false);  // a document still held would keep the stop waiting for its conversion
  service.stop();
  started.service.reset();
  if (ownDataDir) {
    std::error_code ignored;
    std::filesystem::remove_all(dataDir, ignored);
  }
  return 0;
}
