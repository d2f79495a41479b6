// The owners' dashboard pages as HTML: the frame every page shares, escaping, amounts and
// times as Brazilians read them, and the style sheet and script the pages load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_types.h"
#include "job_record.h"

namespace tamsel::server {

// What the frame around a page shows.
struct PageFrame {
  std::string title;     // the page's heading and title
  std::string email;     // the signed-in owner; "" on the sign-in and sign-up pages
  std::string csrf;      // the session's form token (for the sign-out button)
  std::string shopId;    // the shop whose menu is shown; "" for none
  std::string shopName;  // its name
  std::string section;   // "quiosques", "trabalhos" or "vouchers": the menu entry marked
};

// Returns `text` escaped for HTML text and attribute values.
std::string esc(std::string_view text);

// Returns the whole page: `frame` around `body` (HTML already escaped where needed).
std::string renderPage(const PageFrame& frame, const std::string& body);

// Returns an HTML answer with the dashboard's security headers and no caching.
http::Response htmlAnswer(int status, std::string html);

// Returns a 303 to `location` (after a form was handled).
http::Response seeOther(const std::string& location);

// Returns the hidden field that carries the form token `csrf`.
std::string csrfField(const std::string& csrf);

// Returns `text` in a paragraph marked as an error (role alert), or "" for "".
std::string errorNote(const std::string& text);

// Returns `text` in a paragraph marked as a confirmation (role status), or "" for "".
std::string okNote(const std::string& text);

// Returns `cents` as reais: "R$ 1.234,50", "-R$ 2,00".
std::string formatReais(std::int64_t cents);

// Returns `cents` as a plain decimal with a comma ("1234,50"), for form fields and CSV.
std::string plainReais(std::int64_t cents);

// Parses an amount in reais as typed ("12", "12,5", "1.234,50", "12.50") into cents; nullopt
// for anything else or more than 1,000,000 reais.
std::optional<std::int64_t> parseReais(std::string_view typed);

// Returns `unixMs` in Brasília time as "16/12/2026 14:05"; "—" for 0.
std::string formatShopTime(std::int64_t unixMs);

// Returns the Brasília calendar day of `unixMs` as "2026-12-16".
std::string shopDay(std::int64_t unixMs);

// The dashboard's style sheet and script, served at /painel.css and /painel.js.
extern const std::string_view kOwnerCss;
extern const std::string_view kOwnerJs;

}  // namespace tamsel::server
