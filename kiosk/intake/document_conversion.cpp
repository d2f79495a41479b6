#include "document_conversion.h"

#include <algorithm>
#include <filesystem>

#include "accepted_files.h"
#include "file_intake.h"

namespace tamsel {
namespace {

// The upload answer when the upload closed before the conversion ended.
constexpr char kUploadClosedText[] = "atendimento encerrado";

void deleteFile(const std::string& path) {
  std::error_code ignored;  // a file that stays is deleted at the next start
  std::filesystem::remove(path, ignored);
}

// Returns the item `id` of the visit, or null. Needs app.mu.
Item* findItem(App& app, const std::string& id) {
  auto it = std::find_if(app.items.begin(), app.items.end(),
                         [&id](const Item& item) { return item.ID == id; });
  return it == app.items.end() ? nullptr : &*it;
}

// Records the outcome of the conversion of item `id`. Returns true when the item keeps its PDF.
bool settleConversion(App& app, const std::string& id, const std::string& failure) {
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    Item* item = findItem(app, id);
    if (item && item->converting) {
      if (failure.empty()) {
        item->converting = false;
        keep = true;
      } else {
        app.failedItems.push_back({item->ID, item->Name, failure});
        app.items.erase(app.items.begin() + (item - app.items.data()));
      }
    }
  }
  app.itemsChanged.notify_all();
  return keep;
}

}  // namespace

std::string itemNameOf(const std::string& sentName) {
  if (acceptedKindOf(sentName, "") == "office") return sentName;
  return shownName(sentName);
}

std::string convertedPathOf(const std::string& original) {
  return original + ".pdf";
}

void startConversion(App& app, const std::string& id, const std::string& original,
                     const std::string& extension) {
  app.runInBackground([&app, id, original, extension] {
    std::string output = convertedPathOf(original);
    std::string failure = app.convertDocument ? app.convertDocument(original, extension, output)
                                              : std::string(kCannotConvertText);
    deleteFile(original);
    bool converted = failure.empty();
    if (!converted) deleteFile(output);  // before the failure is told: no file outlives it
    if (!settleConversion(app, id, failure) && converted) deleteFile(output);  // removed meanwhile
  });
}

ConversionOutcome awaitConversion(App& app, const std::string& id,
                                  const std::function<bool()>& stillWanted) {
  std::unique_lock<std::mutex> lock(app.mu);
  app.itemsChanged.wait(lock, [&] {
    Item* item = findItem(app, id);
    return !item || !item->converting || !stillWanted();
  });
  if (Item* item = findItem(app, id)) {
    if (!item->converting) return {true, ""};
    return {false, kUploadClosedText};
  }
  for (const FailedItem& failed : app.failedItems) {
    if (failed.ID == id) return {false, failed.Error};
  }
  return {false, kRemovedWhileConvertingText};
}

}  // namespace tamsel
