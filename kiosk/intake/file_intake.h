// The rules every customer file passes, whichever way it arrives, and the receiver for a
// file sent as the raw body of an HTTP request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accepted_files.h"
#include "app.h"
#include "http_types.h"

namespace tamsel {

// Room kept free on the jobs folder's disk: a file that could leave less is refused, so the
// state file and the log never meet a full disk because of customer files.
inline constexpr std::uint64_t kDiskReserveBytes = 256ull * 1024 * 1024;

// A place in the visit's item list held while one file arrives, so that files arriving at
// once never outnumber the free places; given back unless filled.
class ItemPlace {
 public:
  // Holds a place for a file of at most `bytes`; nullopt when the visit's items and the
  // places held already reach `limit`.
  static std::optional<ItemPlace> hold(App& app, std::size_t limit, std::uint64_t bytes);
  ItemPlace(ItemPlace&& other) noexcept;
  ItemPlace& operator=(ItemPlace&&) = delete;
  ~ItemPlace();
  // Adds `item` to the visit in this place.
  void fill(Item item);
  // Adds `item` in this place only while `session` is the visit's open relay session; returns
  // false otherwise, and the place is given back when this object ends.
  bool fillForRelay(const RelayUpload* session, Item item);

 private:
  ItemPlace(App& app, std::uint64_t bytes) : app_(&app), bytes_(bytes) {}
  App* app_;  // null once filled or moved from
  std::uint64_t bytes_;
};

// Returns true when the jobs folder's disk keeps kDiskReserveBytes free even after every file
// holding a place has arrived in full (also when the system cannot tell the free space).
bool diskHasRoomForHeldFiles(App& app);

// Returns a fresh 10-character token from "abcdefghijkmnpqrstuvwxyz23456789".
std::string randomToken();

// Returns the token for `source`, URL-safe base64 text of at least 10 characters: each of
// its first 10 characters picks the alphabet entry at its low five bits.
std::string tokenFrom(std::string_view source);

// Returns the sent name as kept: spaces trimmed, cut to 120 code points, "arquivo" if empty.
std::string normaliseSentName(std::string_view raw);

// Returns the name shown for a sent name: without its extension.
std::string shownName(std::string_view sentName);

// Returns the JSON upload answer {"message", "ok"} with `status`.
http::Response uploadReply(int status, bool ok, const std::string& message);

// Receives one file from the raw body of `req` (name in the query "name", type in
// Content-Type), stores it in the jobs folder and adds the item. An office document is listed
// at once as a PDF item being converted, and the answer waits for its conversion: "Enviado"
// once it is a PDF item, else the failure text (the item is then gone); the wait ends early
// when `stillOpen` (called with app.mu held; none: always true) turns false. Returns the
// upload answer; a refused or broken upload leaves no file and no item behind.
http::Response receiveFile(App& app, http::Request& req,
                           const std::function<bool()>& stillOpen = nullptr);

}  // namespace tamsel
