// The owners' dashboard pages, one render unit each (account, shops and kiosks, jobs,
// settings, vouchers): what a page reads and how it is drawn. The route table decides which
// page answers a request and checks who asks before any of these runs.
#pragma once

#include <string>

#include "accounts.h"
#include "database.h"
#include "http_types.h"

namespace tamsel::server {

// A signed-in request: its session and, for a POST, its form body.
struct OwnerRequest {
  OwnerSession session;
  std::string sessionToken;
  std::string form;  // the urlencoded body of a POST, "" for a GET
};

// Shared parts (owner_page_parts.cpp).

// Returns field `name` of the urlencoded `form`, or "".
std::string formField(const std::string& form, std::string_view name);
// Returns a page with `title` and the one paragraph `text`, and a link back to the shops.
http::Response messagePage(int status, const std::string& title, const std::string& text);
// Returns the 404 page of a path that does not exist or belongs to another account.
http::Response notFoundPage();
// Logs `cause` and returns the 500 page.
http::Response internalProblem(const std::string& cause);
// Returns the 405 page.
http::Response methodNotAllowed();
// Returns a labelled input named and identified `id`, showing `value` (escaped).
std::string textField(const char* id, const char* label, const char* type, const std::string& value,
                      const char* autocomplete, bool required = true);

// Account (owner_pages_account.cpp).

// Returns the sign-in page with `email` and `error` shown, its form carrying `formToken`.
http::Response signInPage(int status, const std::string& email, const std::string& error,
                          const std::string& formToken);
// Returns the sign-up page with what was typed and `error` shown.
http::Response signUpPage(int status, const std::string& email, const std::string& shopName,
                          const std::string& error, const std::string& formToken);
// Returns the password change page.
http::Response accountPage(const OwnerRequest& who, int status, const std::string& error,
                           const std::string& note);

// Shops and kiosks (owner_pages_shops.cpp).

// Returns the list of the account's shops with the form for a new one.
http::Response shopsPage(Database& db, const OwnerRequest& who, const std::string& error);
// Returns a shop's kiosks with the pairing form.
http::Response kiosksPage(Database& db, const OwnerRequest& who, const OwnedShop& shop, int status,
                          const std::string& error, const std::string& note);

// Jobs and money (owner_pages_jobs.cpp).

// Returns a page of a shop's jobs as the query filters them, with totals and the chart.
http::Response jobsPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                        const http::Request& req);
// Returns the jobs the query filters as a CSV download, written in batches to a temporary file.
http::Response jobsCsvAnswer(Database& db, const OwnedShop& shop, const http::Request& req);
// Handles "Marcar como devolvido": marks the posted job refunded, then back to the jobs.
http::Response markHandledForm(Database& db, const OwnerRequest& who, const OwnedShop& shop);

// Kiosk settings (owner_pages_settings.cpp).

// Returns the settings page of kiosk `storeCode` of `shop`; with `post`, saves the posted form
// first (back to the page on success, the form with its error otherwise).
http::Response settingsPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                            const std::string& storeCode, bool post, const std::string& note);

// Vouchers (owner_pages_vouchers.cpp).

// Returns the shop's vouchers with the form to create more.
http::Response vouchersPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                            const http::Request& req, int status, const std::string& error);
// Handles the form that creates vouchers.
http::Response createVouchersForm(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                                  const http::Request& req);
// Returns voucher `code`'s balance and history.
http::Response voucherPage(Database& db, const OwnerRequest& who, const OwnedShop& shop,
                           const std::string& code, const http::Request& req);
// Handles the form that disables voucher `code`.
http::Response disableVoucherForm(Database& db, const OwnedShop& shop, const std::string& code);
// Returns the printable cards of the vouchers the query lists.
http::Response voucherCards(Database& db, const OwnedShop& shop, const http::Request& req);

}  // namespace tamsel::server
