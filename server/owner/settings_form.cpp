/*
 * Turns a posted settings form into the JSON values a kiosk takes, and draws the same form back
 * from the values a kiosk reports. readSettingsForm trims and bounds each field and records the
 * first failing rule as the error, yet still stores every field, bad ones as 0 or as cut text.
 * changedSettings then keeps only the values that differ from what is shown. settingsFormHtml
 * fills each input from the shown JSON through textOf and numberOf, falling back to fixed defaults
 * when the kiosk reports nothing.
 */
#include "settings_form.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "http_types.h"
#include "owner_html.h"
#include "utf8.h"

namespace tamsel::server {
namespace {

// These are seconds. The lists feed both the select options and the membership checks in
// readSettingsForm, so adding a value here offers it and accepts it at once.
const std::vector<int> kIdleChoices = {30, 60, 90, 120, 300};
const std::vector<int> kPaymentChoices = {120, 180, 300, 600};

std::string fieldOf(const std::string& form, std::string_view name) {
  // A missing field reads as empty and then fails the same checks as a blank one.
  return http::queryValue(form, name).value_or("");
}

std::string trimmed(const std::string& text) {
  // Strips spaces, tabs, CR and LF from both ends; all-blank text gives "".
  std::size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

std::optional<int> wholeNumber(const std::string& typed) {
  std::string text = trimmed(typed);
  // Six digits at most keep n within 999999, far inside int. A sign, a decimal point or an inner
  // space is refused.
  if (text.empty() || text.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string textOf(const OrderedJson& shown, const char* key) {
  auto it = shown.find(key);
  return it != shown.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns the number at `key`, or `fallback` when it is missing, not a number or beyond any
// setting (a value a 64-bit integer cannot hold included).
std::int64_t numberOf(const OrderedJson& shown, const char* key, std::int64_t fallback) {
  auto it = shown.find(key);
  if (it == shown.end() || !it->is_number()) return fallback;
  double value = it->get<double>();
  // value != value is true only for NaN. The ±1e15 bound keeps the cast to int64 defined.
  if (value != value || value > 1e15 || value < -1e15) return fallback;
  return std::int64_t(value);
}

// Returns the black-and-white price as the form shows it: "" when the shop has one price.
std::string grayPriceText(const OrderedJson& shown) {
  auto it = shown.find("grayPricePerPageCents");
  if (it == shown.end() || !it->is_number()) return "";
  std::int64_t cents = numberOf(shown, "grayPricePerPageCents", -1);
  // Only 0 to 5000 cents, the range readSettingsForm accepts, shows as money. A missing, null or
  // out-of-range value leaves the field blank, which means one price.
  return cents >= 0 && cents <= 5000 ? plainReais(cents) : "";
}

std::string choices(const char* id, const char* label, const std::vector<int>& list,
                    std::int64_t chosen) {
  std::string html = std::string("<div><label for=\"") + id + "\">" + label +
                     "</label><select id=\"" + id + "\" name=\"" + id + "\">";
  for (int v : list) {
    // The label uses minutes only for whole minutes of at least 60: 30 gives "30 segundos", 90
    // gives "90 segundos", 60 gives "1 minuto" and 300 gives "5 minutos". A chosen value not in
    // the list marks no option, so the browser shows the first one.
    html += "<option value=\"" + std::to_string(v) + "\"" + (v == chosen ? " selected" : "") + ">" +
            (v < 60 || v % 60 ? std::to_string(v) + " segundos"
                              : std::to_string(v / 60) + (v == 60 ? " minuto" : " minutos")) +
            "</option>";
  }
  return html + "</select></div>";
}

std::string input(const char* id, const char* label, const char* type, const std::string& value,
                  const std::string& extra) {
  // Only the value is escaped. The id, label, type and extra are literals from this file and go in
  // as written, which is why callers pass labels already escaped, such as "P&amp;B".
  return std::string("<div><label for=\"") + id + "\">" + label + "</label><input id=\"" + id +
         "\" name=\"" + id + "\" type=\"" + type + "\" value=\"" + esc(value) + "\" " + extra +
         "></div>";
}

}  // namespace

SettingsForm readSettingsForm(const std::string& form) {
  SettingsForm out;
  // Keeps only the first message. The checks run in field order, so the owner sees the earliest
  // failing field.
  auto refuse = [&out](const char* text) {
    if (out.error.empty()) out.error = text;
  };
  // The name is trimmed, then cut by utf8::cut to 40 to match the input's maxlength. A name that
  // is blank after trimming is refused.
  std::string name = utf8::cut(trimmed(fieldOf(form, "kioskName")), 40);
  if (name.empty()) refuse("Informe o nome do quiosque.");
  out.values["kioskName"] = name;
  // A price that does not parse or exceeds 5000 cents is refused and stored as 0.
  std::optional<std::int64_t> price = parseReais(fieldOf(form, "pricePerPageCents"));
  if (!price || *price > 5000) refuse("O preço por página vai de R$ 0,00 a R$ 50,00.");
  out.values["pricePerPageCents"] = price.value_or(0);
  // Empty: the shop has one price (null tells the kiosk so).
  std::string grayTyped = trimmed(fieldOf(form, "grayPricePerPageCents"));
  std::optional<std::int64_t> gray = parseReais(grayTyped);
  if (!grayTyped.empty() && (!gray || *gray > 5000)) {
    refuse("O preço por página P&B vai de R$ 0,00 a R$ 50,00 (vazio: um só preço).");
  }
  // A blank field becomes null, meaning one price. A typed value that fails to parse is stored as
  // 0 beside the error.
  out.values["grayPricePerPageCents"] =
      grayTyped.empty() ? OrderedJson(nullptr) : OrderedJson(gray.value_or(0));
  std::optional<int> copies = wholeNumber(fieldOf(form, "maxCopies"));
  // Copies and items both run from 1 to 50. A failing value is stored as 0, but the error already
  // marks the form as refused.
  if (!copies || *copies < 1 || *copies > 50) refuse("O máximo de cópias vai de 1 a 50.");
  out.values["maxCopies"] = copies.value_or(0);
  std::optional<int> items = wholeNumber(fieldOf(form, "maxItems"));
  if (!items || *items < 1 || *items > 50) refuse("O máximo de arquivos vai de 1 a 50.");
  out.values["maxItems"] = items.value_or(0);
  std::optional<int> idle = wholeNumber(fieldOf(form, "idleTimeoutSeconds"));
  // This is membership in kIdleChoices, not a range: 45 is refused even though it lies between
  // listed values.
  if (!idle || std::find(kIdleChoices.begin(), kIdleChoices.end(), *idle) == kIdleChoices.end()) {
    refuse("Escolha um tempo de inatividade da lista.");
  }
  out.values["idleTimeoutSeconds"] = idle.value_or(0);
  std::optional<int> pay = wholeNumber(fieldOf(form, "paymentTimeoutSeconds"));
  if (!pay ||
      std::find(kPaymentChoices.begin(), kPaymentChoices.end(), *pay) == kPaymentChoices.end()) {
    refuse("Escolha um tempo de pagamento da lista.");
  }
  out.values["paymentTimeoutSeconds"] = pay.value_or(0);
  // A typed address needs only an '@'; blank is allowed.
  std::string email = utf8::cut(trimmed(fieldOf(form, "payerEmail")), 254);
  if (!email.empty() && email.find('@') == std::string::npos) {
    refuse("O e-mail do pagador do PIX precisa ter @ (ou fique vazio).");
  }
  out.values["payerEmail"] = email;
  // The Wi-Fi fields are neither trimmed nor checked, only cut to 32 and 63. Leading or trailing
  // spaces in a network name or password are therefore kept.
  out.values["wifiName"] = utf8::cut(fieldOf(form, "wifiName"), 32);
  out.values["wifiPassword"] = utf8::cut(fieldOf(form, "wifiPassword"), 63);
  return out;
}

OrderedJson changedSettings(const OrderedJson& wanted, const OrderedJson& shown) {
  OrderedJson changed = OrderedJson::object();
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    auto was = shown.find(it.key());
    // A key the kiosk does not report reads as null: no black-and-white price is none.
    bool same = was == shown.end()
                    ? it->is_null()
                    : (it->is_number() && was->is_number() ? it->get<double>() == was->get<double>()
                                                           : *it == *was);
    // Only keys of wanted are visited, so settings the kiosk reports but the form lacks never
    // appear in the result.
    if (!same) changed[it.key()] = *it;
  }
  return changed;
}

std::string settingsFormHtml(const std::string& action, const std::string& csrf,
                             const OrderedJson& shown) {
  // When the kiosk reports nothing, the defaults are price 0, copies 10, files 20, idle 90 s and
  // payment 300 s. Reading and drawing use the same field names, so a posted form round-trips
  // through readSettingsForm.
  return "<form class=\"campos cartao\" method=\"post\" action=\"" + esc(action) + "\">" +
         csrfField(csrf) +
         input("kioskName", "Nome do quiosque", "text", textOf(shown, "kioskName"),
               "maxlength=\"40\" required") +
         input("pricePerPageCents", "Preço por página (R$, de 0,00 a 50,00)", "text",
               plainReais(numberOf(shown, "pricePerPageCents", 0)), "inputmode=\"decimal\"") +
         input("grayPricePerPageCents",
               "Preço por página P&amp;B (R$, de 0,00 a 50,00; vazio: um só preço)", "text",
               grayPriceText(shown), "inputmode=\"decimal\"") +
         input("maxCopies", "Máximo de cópias (1 a 50)", "number",
               std::to_string(numberOf(shown, "maxCopies", 10)), "min=\"1\" max=\"50\"") +
         input("maxItems", "Máximo de arquivos por cliente (1 a 50)", "number",
               std::to_string(numberOf(shown, "maxItems", 20)), "min=\"1\" max=\"50\"") +
         choices("idleTimeoutSeconds", "Volta à tela inicial após", kIdleChoices,
                 numberOf(shown, "idleTimeoutSeconds", 90)) +
         choices("paymentTimeoutSeconds", "Tempo para pagar", kPaymentChoices,
                 numberOf(shown, "paymentTimeoutSeconds", 300)) +
         input("payerEmail", "E-mail do pagador do PIX", "email", textOf(shown, "payerEmail"),
               "maxlength=\"254\"") +
         input("wifiName", "Nome da rede Wi-Fi da loja", "text", textOf(shown, "wifiName"),
               "maxlength=\"32\" autocomplete=\"off\"") +
         input("wifiPassword", "Senha da rede Wi-Fi da loja", "text", textOf(shown, "wifiPassword"),
               "maxlength=\"63\" autocomplete=\"off\"") +
         "<div><button type=\"submit\">Salvar configurações</button></div></form>";
}

}  // namespace tamsel::server
