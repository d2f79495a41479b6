/*
 * Small helpers shared by the dashboard pages: reading fields from a posted form, one-paragraph
 * message pages for 404, 405 and 500 answers, and labelled text inputs.
 */
#include "owner_html.h"
#include "owner_pages.h"
#include "service_http.h"

namespace tamsel::server {

// A missing field and an empty field both come back as "".
std::string formField(const std::string& form, std::string_view name) {
  return http::queryValue(form, name).value_or("");
}

// The frame has only a title, so these pages show no account bar and no shop menu. `text` is
// escaped.
http::Response messagePage(int status, const std::string& title, const std::string& text) {
  PageFrame frame;
  frame.title = title;
  return htmlAnswer(
      status,
      renderPage(frame, "<p>" + esc(text) + "</p><p><a href=\"/lojas\">Voltar ao painel</a></p>"));
}

http::Response notFoundPage() {
  return messagePage(404, "Página não encontrada",
                     "Esta página não existe ou não pertence à sua conta.");
}

// The cause goes only to storageFailure. The visitor sees a generic message.
http::Response internalProblem(const std::string& cause) {
  storageFailure(cause);  // writes the cause to the log
  return messagePage(500, "Serviço indisponível",
                     "Serviço indisponível no momento. Tente de novo.");
}

http::Response methodNotAllowed() {
  return messagePage(405, "Método não permitido", "Este endereço não aceita este pedido.");
}

// Only `value` is escaped; id, label, type and autocomplete are inserted as given. `id` serves as
// both id and name, so the label's for attribute matches the input.
std::string textField(const char* id, const char* label, const char* type, const std::string& value,
                      const char* autocomplete, bool required) {
  return std::string("<div><label for=\"") + id + "\">" + label + "</label><input id=\"" + id +
         "\" name=\"" + id + "\" type=\"" + type + "\" value=\"" + esc(value) +
         "\" autocomplete=\"" + autocomplete + "\"" + (required ? " required" : "") + "></div>";
}

}  // namespace tamsel::server
