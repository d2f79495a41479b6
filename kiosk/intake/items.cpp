// The items of the visit: the list on App and the routes that show, serve and remove them.
#include "items.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "api_guard.h"
#include "api_json.h"
#include "file_intake.h"
#include "http_content.h"
#include "upload_session.h"

namespace tamsel {
namespace {

void deleteFile(const std::string& path) {
  std::error_code ignored;  // a file that stays is deleted at the next start
  std::filesystem::remove(path, ignored);
}

// Images are named by their signature only; anything else an image item may hold (HEIC,
// SVG) goes out as plain bytes, never as something a browser would run.
std::string imageContentType(const std::string& path) {
  char head[512];
  std::ifstream in(path, std::ios::binary);
  in.read(head, sizeof head);
  std::string type = http::sniffContentType(std::string_view(head, std::size_t(in.gcount())));
  return type.rfind("image/", 0) == 0 ? type : "application/octet-stream";
}

}  // namespace

namespace {

OrderedJson itemsJSON(const std::vector<Item>& items) {
  OrderedJson list = OrderedJson::array();
  for (const Item& item : items) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = item.ID;
    entry["name"] = item.Name;
    entry["kind"] = item.Kind;
    if (item.converting) entry["converting"] = true;
    list.push_back(std::move(entry));
  }
  return list;
}

OrderedJson failedItemsJSON(const std::vector<FailedItem>& failedItems) {
  OrderedJson list = OrderedJson::array();
  for (const FailedItem& failed : failedItems) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = failed.ID;
    entry["name"] = failed.Name;
    entry["error"] = failed.Error;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

OrderedJson listItemsJSON(App& app) {
  std::vector<Item> copy;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    copy = app.items;
  }
  return itemsJSON(copy);
}

http::Response apiItems(App& app) {
  // One look at both lists: a document whose conversion fails in between is listed once.
  std::vector<Item> items;
  std::vector<FailedItem> failedItems;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    items = app.items;
    failedItems = app.failedItems;
  }
  OrderedJson body{{"items", itemsJSON(items)}};
  if (!failedItems.empty()) body["failed"] = failedItemsJSON(failedItems);
  return writeJSON(200, body);
}

http::Response apiItemsRemove(App& app, http::Request& req) {
  std::string id;
  readJSON(req, JsonFields().text("ID", &id));  // undecodable: the id stays empty
  {
    std::lock_guard<std::mutex> lock(app.mu);
    for (auto it = app.items.begin(); it != app.items.end(); ++it) {
      if (it->ID != id) continue;
      deleteFile(it->path);
      app.items.erase(it);
      break;
    }
    auto& failed = app.failedItems;
    failed.erase(std::remove_if(failed.begin(), failed.end(),
                                [&id](const FailedItem& f) { return f.ID == id; }),
                 failed.end());
  }
  app.itemsChanged.notify_all();  // an upload waiting for the removed document's conversion
  return writeJSON(200, OrderedJson{{"ok", true}});
}

http::Response apiReset(App& app) {
  closeUpload(app);
  app.clearItems();
  {
    std::lock_guard<std::mutex> lock(app.mu);
    app.unansweredOrder.reset();  // the next customer's card order is a new one
  }
  return writeJSON(200, OrderedJson{{"ok", true}});
}

http::Response apiLocalAdd(App& app, http::Request& req) {
  if (req.method != "POST") return uploadReply(405, false, "Envio inválido.");
  return receiveFile(app, req);
}

http::Response serveItemFile(App& app, const http::Request& req) {
  if (!keyMatches(req.query("k").value_or(""), app.key)) {
    return http::plainText(404, "404 page not found");
  }
  std::string id = req.path.substr(std::string_view("/files/").size());
  std::optional<Item> item;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    for (const Item& i : app.items) {
      if (i.ID == id) item = i;
    }
  }
  // A document being converted has no PDF yet.
  if (!item || item->converting) return http::plainText(404, "404 page not found");
  std::string type = item->Kind == "pdf" ? "application/pdf" : imageContentType(item->path);
  std::optional<http::Response> res = http::serveFile(req, item->path, type);
  if (!res) return http::plainText(404, "404 page not found");
  res->setHeader("Cache-Control", "no-store");
  return std::move(*res);
}

}  // namespace tamsel
