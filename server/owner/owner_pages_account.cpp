/*
 * Renders the three account forms: sign-in, sign-up and password change. Each form posts back to
 * its own path with a CSRF field and shows any error note above it. Email and shop name are
 * refilled with what was typed, so a failed submit keeps them. Password inputs are always left
 * empty.
 */
#include "owner_html.h"
#include "owner_pages.h"

namespace tamsel::server {

// The frame has no email, so no account bar or menu appears. The form token comes from the caller
// rather than from a session.
http::Response signInPage(int status, const std::string& email, const std::string& error,
                          const std::string& formToken) {
  PageFrame frame;
  frame.title = "Entrar";
  std::string body =
      errorNote(error) + "<form class=\"campos cartao\" method=\"post\" action=\"/entrar\">" +
      csrfField(formToken) + textField("email", "E-mail", "email", email, "username") +
      textField("senha", "Senha", "password", "", "current-password") +
      "<div><button type=\"submit\">Entrar</button></div></form>"
      "<p>Ainda não tem conta? <a href=\"/cadastro\">Criar conta</a></p>";
  return htmlAnswer(status, renderPage(frame, body));
}

http::Response signUpPage(int status, const std::string& email, const std::string& shopName,
                          const std::string& error, const std::string& formToken) {
  PageFrame frame;
  frame.title = "Criar conta";
  // The password input is written out by hand instead of with textField so it can carry
  // minlength="8". The shop name field is not required.
  std::string body =
      errorNote(error) + "<form class=\"campos cartao\" method=\"post\" action=\"/cadastro\">" +
      csrfField(formToken) + textField("email", "E-mail", "email", email, "username") +
      "<div><label for=\"senha\">Senha <span class=\"dica\">(pelo menos 8 caracteres)</span>"
      "</label><input id=\"senha\" name=\"senha\" type=\"password\" minlength=\"8\""
      " autocomplete=\"new-password\" required></div>" +
      textField("loja", "Nome da loja", "text", shopName, "organization", false) +
      "<div><button type=\"submit\">Criar conta</button></div></form>"
      "<p>Já tem conta? <a href=\"/entrar\">Entrar</a></p>";
  return htmlAnswer(status, renderPage(frame, body));
}

http::Response accountPage(const OwnerRequest& who, int status, const std::string& error,
                           const std::string& note) {
  // The frame has the email and csrf, so the account bar with sign-out shows. With no shopId there
  // is no shop menu.
  PageFrame frame{"Trocar senha", who.session.email, who.session.csrf, "", "", ""};
  // An error note and a confirmation note can both appear; an empty one adds nothing.
  std::string body =
      errorNote(error) + okNote(note) +
      "<form class=\"campos cartao\" method=\"post\" action=\"/conta\">" +
      csrfField(who.session.csrf) +
      textField("atual", "Senha atual", "password", "", "current-password") +
      "<div><label for=\"nova\">Nova senha <span class=\"dica\">(pelo menos 8 caracteres)</span>"
      "</label><input id=\"nova\" name=\"nova\" type=\"password\" minlength=\"8\""
      " autocomplete=\"new-password\" required></div>"
      "<div><button type=\"submit\">Trocar senha</button></div></form>";
  return htmlAnswer(status, renderPage(frame, body));
}

}  // namespace tamsel::server
