// An owner's browser as the tests play it: a cookie jar, the form token of the last page, and
// forms posted urlencoded over real HTTP.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http_types.h"
#include "support/test_http.h"

namespace tamsel::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Returns `fields` urlencoded.
inline std::string encodeForm(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += http::percentEncode(name) + "=" + http::percentEncode(value);
  }
  return out;
}

class OwnerClient {
 public:
  explicit OwnerClient(std::string base) : base_(std::move(base)) {}

  // GETs `path` with the jar's cookies; keeps new cookies and the page's form token.
  HttpResult get(const std::string& path) {
    return remember(fetchFrom({"GET", base_ + path, cookieHeader(), std::nullopt}, from_));
  }

  // POSTs `fields` to `path`, with the last page's form token unless `fields` has "csrf".
  HttpResult post(const std::string& path, Fields fields, bool withToken = true) {
    if (withToken) fields.insert(fields.begin(), {"csrf", csrf_});
    auto headers = cookieHeader();
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return remember(fetchFrom({"POST", base_ + path, headers, encodeForm(fields)}, from_));
  }

  // Signs up (from the sign-up page) and returns the answer to the form.
  HttpResult signUp(const std::string& email, const std::string& password,
                    const std::string& shop = "Papelaria Sol") {
    get("/cadastro");
    return post("/cadastro", {{"email", email}, {"senha", password}, {"loja", shop}});
  }

  // Signs in (from the sign-in page) and returns the answer to the form.
  HttpResult signIn(const std::string& email, const std::string& password) {
    get("/entrar");
    return post("/entrar", {{"email", email}, {"senha", password}});
  }

  // Returns the path of the account's only shop ("/lojas/<id>"), where "/" leads.
  std::string shopPath() {
    HttpResult r = get("/");
    return r.header("Location");
  }

  // Sends every later request from the local address `address` (e.g. "127.0.0.7").
  void sendFrom(std::string address) { from_ = std::move(address); }

  const std::string& csrf() const { return csrf_; }
  void setCsrf(std::string token) { csrf_ = std::move(token); }
  std::map<std::string, std::string>& cookies() { return cookies_; }

 private:
  std::vector<std::pair<std::string, std::string>> cookieHeader() const {
    std::string jar;
    for (const auto& [name, value] : cookies_) {
      jar += (jar.empty() ? "" : "; ") + name + "=" + value;
    }
    if (jar.empty()) return {};
    return {{"Cookie", jar}};
  }

  HttpResult remember(HttpResult r) {
    for (const auto& [name, value] : r.headers) {
      if (name.size() != 10 || strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
      std::string pair = value.substr(0, value.find(';'));
      std::size_t eq = pair.find('=');
      std::string cookie = pair.substr(0, eq);
      std::string content = pair.substr(eq + 1);
      if (content.empty() || value.find("Max-Age=0") != std::string::npos) {
        cookies_.erase(cookie);
      } else {
        cookies_[cookie] = content;
      }
    }
    static const std::regex token("name=\"csrf\" value=\"([^\"]+)\"");
    std::smatch m;
    if (std::regex_search(r.body, m, token)) csrf_ = m[1];
    return r;
  }

  std::string base_;
  std::map<std::string, std::string> cookies_;
  std::string csrf_;
  std::string from_;
};

}  // namespace tamsel::test
