/*
 * Builds the HTML frame shared by all owner dashboard pages, and the small text helpers those
 * pages use. renderPage puts a page body inside the document head, the account bar and the shop
 * menu. htmlAnswer and seeOther then wrap the result in responses with fixed headers. The money
 * helpers turn integer cents into Brazilian notation and parse typed amounts back into cents. The
 * time helpers shift by kShopOffsetMs before splitting a moment into calendar fields. Frame fields
 * pass through esc before joining the markup, but the page body is inserted unchanged, so callers
 * must escape it themselves.
 */
#include "owner_html.h"

#include <cstdio>

#include "civil_time.h"

namespace tamsel::server {
namespace {

// One link of the shop menu: `section` is compared with PageFrame::section to mark the current
// page, and `path` is appended after /lojas/<shopId>, so an empty path links to the shop's own
// root page.
struct MenuEntry {
  const char* section;
  const char* path;
  const char* label;
};

// The menu shows its links in the order of this array.
constexpr MenuEntry kMenu[] = {
    {"quiosques", "", "Quiosques"},
    {"trabalhos", "/trabalhos", "Trabalhos"},
    {"vouchers", "/vouchers", "Vouchers"},
};

// Returns "" when the frame has no shop, so account pages get no menu. Example: shopId "abc" with
// section "trabalhos" links the second entry to /lojas/abc/trabalhos and marks it with
// aria-current.
std::string shopMenu(const PageFrame& frame) {
  if (frame.shopId.empty()) return "";
  std::string html = "<nav class=\"menu\" aria-label=\"Loja\"><span class=\"loja\">" +
                     esc(frame.shopName) + "</span><ul>";
  for (const MenuEntry& m : kMenu) {
    bool here = frame.section == m.section;
    html += "<li><a href=\"/lojas/" + esc(frame.shopId) + m.path + "\"" +
            (here ? " aria-current=\"page\"" : "") + ">" + m.label + "</a></li>";
  }
  return html + "</ul></nav>";
}

// Returns "" without an email, so pages shown before sign-in have no sign-out. Sign-out is a POST
// form that carries the session's csrf token, not a plain link.
std::string accountBar(const PageFrame& frame) {
  if (frame.email.empty()) return "";
  return "<div class=\"conta\"><span class=\"email\">" + esc(frame.email) +
         "</span> <a href=\"/lojas\">Minhas lojas</a> <a href=\"/conta\">Senha</a>"
         " <form method=\"post\" action=\"/sair\">" +
         csrfField(frame.csrf) +
         "<button type=\"submit\" class=\"link\">Sair</button></form></div>";
}

// Puts a point before each group of three digits, counted from the right. Example: 1234567 has 7
// digits; at i=1, (7-1)%3 is 0, and at i=4, 3%3 is 0, giving "1.234.567". Callers pass a
// non-negative value, because a minus sign would be counted as a digit.
std::string groupThousands(std::int64_t whole) {
  std::string digits = std::to_string(whole);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

// Pads 0 to 9 with a leading zero; values of 10 or more are returned unchanged.
std::string twoDigits(std::int64_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

}  // namespace

std::string esc(std::string_view text) {
  return http::escapeHtml(text);
}

// The title is escaped at both places it appears. `body` goes inside <main> as it is.
std::string renderPage(const PageFrame& frame, const std::string& body) {
  return "<!doctype html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         esc(frame.title) +
         " · Painel Dorvela</title>\n<link rel=\"icon\" href=\"/favicon.svg\" "
         "type=\"image/svg+xml\">\n"
         "<link rel=\"stylesheet\" href=\"/painel.css\">\n"
         "<script type=\"module\" src=\"/painel.js\"></script>\n</head>\n<body>\n"
         "<header class=\"topo\"><a class=\"marca\" href=\"/\">Painel Dorvela</a>" +
         accountBar(frame) + "</header>\n" + shopMenu(frame) + "\n<main id=\"conteudo\">\n<h1>" +
         esc(frame.title) + "</h1>\n" + body + "\n</main>\n</body>\n</html>\n";
}

// The policy allows styles and scripts only from the same origin, with no inline code, which is
// why the style sheet and script are served as files. frame-ancestors 'none' and X-Frame-Options
// DENY both forbid framing, and no-store keeps pages that show session data out of caches.
http::Response htmlAnswer(int status, std::string html) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Security-Policy",
                "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self';"
                " form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Referrer-Policy", "same-origin");
  res.body = std::move(html);
  return res;
}

// A 303 makes the browser follow with a GET, so reloading after a form post does not send the form
// again.
http::Response seeOther(const std::string& location) {
  http::Response res;
  res.status = 303;
  res.setHeader("Location", location);
  res.setHeader("Cache-Control", "no-store");
  res.body = std::string();
  return res;
}

// The token is escaped because it sits inside an attribute value.
std::string csrfField(const std::string& csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + esc(csrf) + "\">";
}

// Returns "" for empty text, so callers can always concatenate the result.
std::string errorNote(const std::string& text) {
  if (text.empty()) return "";
  return "<p class=\"aviso erro\" role=\"alert\">" + esc(text) + "</p>";
}

std::string okNote(const std::string& text) {
  if (text.empty()) return "";
  return "<p class=\"aviso ok\" role=\"status\">" + esc(text) + "</p>";
}

// The absolute value is built as -(cents+1)+1 in unsigned arithmetic, so even the most negative
// int64 does not overflow when negated. Example: -123456 gives sign "-", then 1234 reais and 56
// cents, then "-R$ 1.234,56".
std::string formatReais(std::int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  std::uint64_t abs = cents < 0 ? std::uint64_t(-(cents + 1)) + 1 : std::uint64_t(cents);
  return sign + "R$ " + groupThousands(std::int64_t(abs / 100)) + "," +
         twoDigits(std::int64_t(abs % 100));
}

// Same sign handling as formatReais, but with no grouping and no currency: 123456 gives "1234,56",
// and -5 gives "-0,05".
std::string plainReais(std::int64_t cents) {
  std::string sign = cents < 0 ? "-" : "";
  std::uint64_t abs = cents < 0 ? std::uint64_t(-(cents + 1)) + 1 : std::uint64_t(cents);
  return sign + std::to_string(abs / 100) + "," + twoDigits(std::int64_t(abs % 100));
}

// Only plain spaces are removed, and "R$" is stripped only at the start. The 16-character limit
// applies after that.
std::optional<std::int64_t> parseReais(std::string_view typed) {
  std::string text;
  for (char c : typed) {
    if (c != ' ') text += c;
  }
  if (text.rfind("R$", 0) == 0) text = text.substr(2);
  if (text.empty() || text.size() > 16) return std::nullopt;
  // The decimal mark is the last comma, or a point followed by one or two digits.
  std::size_t mark = text.rfind(',');
  // With no comma, a point is the decimal mark only when one or two characters follow it. "12.50"
  // has its point at 2 of 5 and 3 ≤ 3, so it is the mark. "1.234" has 4 > 3, so the point is a
  // thousands separator. "12." counts as a mark and is rejected below.
  if (mark == std::string::npos) {
    std::size_t point = text.rfind('.');
    if (point != std::string::npos && text.size() - point <= 3) mark = point;
  }
  // When there is no mark, substr(0, npos) takes the whole text.
  std::string whole = text.substr(0, mark);
  std::string fraction = mark == std::string::npos ? "" : text.substr(mark + 1);
  // Rejects more than two decimals, and a mark with nothing after it.
  if (fraction.size() > 2 || (mark != std::string::npos && fraction.empty())) return std::nullopt;
  std::string digits;
  // Points in the whole part are dropped wherever they stand, so "1.234,50" reads 1234 reais. Any
  // other character, such as an earlier comma, rejects the input.
  for (char c : whole) {
    if (c == '.') continue;
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // At most 7 whole digits keeps the multiplication by 100 far from overflow. An empty whole part
  // such as ",50" is rejected.
  if (digits.empty() || digits.size() > 7) return std::nullopt;
  std::int64_t cents = std::stoll(digits) * 100;
  // A single decimal digit means tenths: "12,5" gives 1200 + 50 = 1250 cents.
  if (fraction.size() == 1) cents += (fraction[0] - '0') * 10;
  if (fraction.size() == 2) cents += std::stoll(fraction);
  // The cap is 100000000 cents, one million reais. "1000000" passes, and "9999999" (999999900
  // cents) is rejected.
  if (cents > 100000000) return std::nullopt;
  return cents;
}

// Zero or negative times show a dash. The offset is added before converting to seconds, so the
// calendar fields are the shop's local wall time.
std::string formatShopTime(std::int64_t unixMs) {
  if (unixMs <= 0) return "—";
  CivilTime t = civilFromUnix((unixMs + kShopOffsetMs) / 1000);
  return twoDigits(t.day) + "/" + twoDigits(t.month) + "/" + std::to_string(t.year) + " " +
         twoDigits(t.hour) + ":" + twoDigits(t.minute);
}

// Same shift as formatShopTime, in the year-month-day shape that the jobs filter's date fields
// use. There is no guard for zero.
std::string shopDay(std::int64_t unixMs) {
  CivilTime t = civilFromUnix((unixMs + kShopOffsetMs) / 1000);
  return std::to_string(t.year) + "-" + twoDigits(t.month) + "-" + twoDigits(t.day);
}

// Below 700px, tables of class responsiva hide their header and turn each cell into a block
// prefixed by its data-rotulo attribute. jobRow sets those attributes. When printing, the header,
// menu and .nao-imprimir are hidden, and voucher cards are laid out two per row at a fixed height
// on A4.
const std::string_view kOwnerCss = R"css(
:root{--fundo:#f3f5f8;--texto:#17202a;--suave:#4a5562;--linha:#d5dbe3;--marca:#0b5cad;
--marca-escura:#084a8c;--erro:#a4161a;--ok:#17643a;--alerta:#fff3cd;--alerta-borda:#b7791f}
*{box-sizing:border-box}
body{margin:0;background:var(--fundo);color:var(--texto);font:16px/1.5 system-ui,-apple-system,
"Segoe UI",Roboto,sans-serif}
a{color:var(--marca)}
.topo{display:flex;flex-wrap:wrap;gap:8px 16px;align-items:center;justify-content:space-between;
padding:12px 24px;background:#fff;border-bottom:1px solid var(--linha)}
.marca{font-weight:700;font-size:18px;text-decoration:none;color:var(--texto)}
.conta{display:flex;flex-wrap:wrap;gap:4px 12px;align-items:center}
.conta form{display:inline;margin:0}
.email{color:var(--suave);overflow-wrap:anywhere}
.menu{display:flex;flex-wrap:wrap;gap:4px 16px;align-items:center;padding:8px 24px;background:#e8eef6}
.menu .loja{font-weight:700}
.menu ul{display:flex;flex-wrap:wrap;gap:4px 8px;margin:0;padding:0;list-style:none}
.menu a{display:inline-block;padding:8px 12px;border-radius:6px;text-decoration:none}
.menu a[aria-current=page]{background:var(--marca);color:#fff}
main{max-width:1180px;margin:0 auto;padding:16px 24px 48px}
h1{font-size:26px;margin:8px 0 16px}
h2{font-size:20px;margin:28px 0 12px}
h1,h2,h3,a,td,dd,li,.cartao,.menu .loja{overflow-wrap:anywhere}
.cartao{background:#fff;border:1px solid var(--linha);border-radius:8px;padding:16px 20px;margin:0 0 16px}
form.campos{display:grid;gap:12px;max-width:440px}
label{display:block;font-weight:600}
input,select{font:inherit;width:100%;padding:10px;border:1px solid #8a96a3;border-radius:6px;background:#fff;color:var(--texto)}
input[type=checkbox]{width:auto}
.dica{font-weight:400;color:var(--suave);font-size:14px}
button,.botao{font:inherit;display:inline-block;padding:10px 18px;border:0;border-radius:6px;background:var(--marca);
color:#fff;cursor:pointer;text-decoration:none;min-height:44px}
button:hover,.botao:hover{background:var(--marca-escura)}
button.link{background:none;color:var(--marca);padding:0;min-height:0;text-decoration:underline}
button.secundario{background:#fff;color:var(--marca);border:1px solid var(--marca)}
.aviso{padding:10px 14px;border-radius:6px;margin:0 0 16px}
.aviso.erro{background:#fde8e8;color:var(--erro);border:1px solid #f3b4b4}
.aviso.ok{background:#e3f4ea;color:var(--ok);border:1px solid #a8dbbb}
.filtros{display:grid;grid-template-columns:repeat(auto-fit,minmax(160px,1fr));gap:12px;align-items:end}
.totais{display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:12px;margin:16px 0}
.totais div{background:#fff;border:1px solid var(--linha);border-radius:8px;padding:12px}
.totais dt{color:var(--suave);font-size:14px}
.totais dd{margin:0;font-size:22px;font-weight:700}
table{width:100%;border-collapse:collapse;background:#fff;border:1px solid var(--linha)}
th,td{padding:8px 10px;text-align:left;border-bottom:1px solid var(--linha);vertical-align:top}
th{background:#eef2f7;font-size:14px}
td.num,th.num{text-align:right}
tr.devolver td{background:var(--alerta)}
tr.devolver td:first-child{border-left:4px solid var(--alerta-borda)}
.selo{display:inline-block;padding:2px 8px;border-radius:10px;font-size:14px;font-weight:600}
.selo.off{background:#fde8e8;color:var(--erro)}
.selo.on{background:#e3f4ea;color:var(--ok)}
.selo.dev{background:#7a4b00;color:#fff}
.selo.tentativa{background:#e8ecf1;color:var(--texto)}
tr.tentativa td{color:var(--suave)}
.quiosque h2{font-size:18px;margin:0 0 6px}
.codigo{font-family:ui-monospace,"DejaVu Sans Mono",monospace;letter-spacing:1px}
.codigo-loja{white-space:nowrap}
.graficos{display:grid;grid-template-columns:repeat(auto-fit,minmax(300px,1fr));gap:16px}
.grafico svg{width:100%;height:auto;display:block}
.grafico figcaption{margin-top:4px}
.grafico{background:#fff;border:1px solid var(--linha);border-radius:8px;padding:12px;margin:0}
.lista-quiosques{display:grid;grid-template-columns:repeat(auto-fill,minmax(280px,1fr));gap:16px}
.lista-quiosques dl{display:grid;grid-template-columns:auto 1fr;gap:2px 12px;margin:8px 0}
.lista-quiosques dt{color:var(--suave)}
.lista-quiosques dd{margin:0}
.visually-hidden{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
.acoes{display:flex;flex-wrap:wrap;gap:8px;align-items:center}
.cartoes{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:16px}
.voucher{background:#fff;border:2px dashed #5b6673;border-radius:10px;padding:20px;text-align:center;
break-inside:avoid}
.voucher .valor{font-size:28px;font-weight:700;margin:4px 0}
.voucher .codigo{font-size:30px;font-weight:700;margin:12px 0;overflow-wrap:anywhere}
@media (max-width:700px){
main{padding:12px 12px 40px}
.topo,.menu{padding:8px 12px}
h1{font-size:22px}
table.responsiva thead{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0)}
table.responsiva,table.responsiva tbody,table.responsiva tr,table.responsiva td{display:block;width:100%}
table.responsiva tr{border-bottom:2px solid var(--linha);padding:6px 0}
table.responsiva td{border:0;padding:4px 10px;text-align:left}
table.responsiva td[data-rotulo]::before{content:attr(data-rotulo) ": ";font-weight:600;color:var(--suave)}
}
@media print{
.topo,.menu,.nao-imprimir{display:none}
body{background:#fff}
main{padding:0;max-width:none}
main:has(.cartoes)>h1{display:none}
.cartoes{grid-template-columns:1fr 1fr;gap:0}
.voucher{height:136mm;display:flex;flex-direction:column;justify-content:center;border-radius:0;
padding:8mm;overflow:hidden}
.voucher .codigo{font-size:24pt}
@page{size:A4;margin:10mm}
}
)css";

// Served as a file, since the security policy set in htmlAnswer forbids inline scripts. Every
// element carrying data-imprimir opens the browser's print dialog.
const std::string_view kOwnerJs =
    R"js(// The dashboard's only script: the print buttons of the voucher cards.
for (const button of document.querySelectorAll('[data-imprimir]')) {
  button.addEventListener('click', () => window.print());
}
)js";

}  // namespace tamsel::server
