#include "local_upload.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "embedded_files.h"
#include "file_intake.h"
#include "log.h"
#include "platform.h"

namespace tamsel {
namespace {

// Any address on the internet serves: the socket is only connected, never used.
constexpr char kProbeAddress[] = "8.8.8.8";

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// Asks the OS which local address it would use to reach the internet; sends nothing.
std::optional<std::array<std::uint8_t, 4>> outgoingIPv4() {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::udp::socket sock(ioc);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.connect({asio::ip::make_address_v4(kProbeAddress), 80}, ec);
  if (ec) return std::nullopt;
  auto local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address().to_v4().to_bytes();
}

http::Response htmlPage(int status, std::string html) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(html);
  return res;
}

// Replaces every `placeholder` in `page` by `value`.
void replaceAll(std::string& page, const std::string& placeholder, const std::string& value) {
  for (size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at + value.size())) {
    page.replace(at, placeholder.size(), value);
  }
}

http::Response uploadPage(App& app) {
  std::string page(findEmbeddedFile("upload.html").value_or(""));
  replaceAll(page, "{{KIOSK}}", http::escapeHtml(app.store.Read().Settings.KioskName));
  replaceAll(page, "{{ACCEPT}}", http::escapeHtml(acceptedPickerTypes()));
  return htmlPage(200, std::move(page));
}

// Receives a file from the phone; a document's answer stops waiting once this opening closes.
http::Response receivePhoneFile(PhoneUpload& upload, http::Request& req) {
  App& app = *upload.app;
  return receiveFile(app, req, [&app, &upload] { return app.upload.get() == &upload; });
}

http::Response expiredPage() {
  return htmlPage(404, std::string(findEmbeddedFile("expired.html").value_or("")));
}

// The limits of the one server that faces the shop network. A phone's browser opens at most
// six connections to a host, so 8 per address never refuses a real phone but keeps one device
// from taking more; 64 in all serves several phones at once while a flood from many addresses
// costs at most 64 descriptors and threads. The header must come within 15 s; a body or an
// answer that stops moving for 30 s is dropped, while a slow upload that still moves may take
// as long as it needs.
http::ServerOptions phoneServerOptions() {
  http::ServerOptions options;
  options.headerTimeout = std::chrono::seconds(15);
  options.bodyStallTimeout = std::chrono::seconds(30);
  options.writeStallTimeout = std::chrono::seconds(30);
  options.maxConnections = 64;
  options.maxConnectionsPerClient = 8;
  options.log = [](const std::string& line) { logLine(line); };
  return options;
}

// Returns `path` with its "{token}" replaced by `token`.
std::string withToken(std::string path, const std::string& token) {
  size_t at = path.find("{token}");
  if (at != std::string::npos) path.replace(at, 7, token);
  return path;
}

}  // namespace

bool isPrivateIPv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string localIPv4() {
  std::string fixed = platform::getEnv("TAMSEL_LAN_IP");
  if (!fixed.empty()) return fixed;
  if (auto out = outgoingIPv4(); out && isPrivateIPv4(*out)) return dotted(*out);
  for (const auto& addr : platform::interfaceIPv4Addresses()) {
    if (isPrivateIPv4(addr)) return dotted(addr);
  }
  return "";
}

const std::vector<PhoneRoute>& phoneUploadRoutes() {
  static const std::vector<PhoneRoute> routes = {
      {"GET", "/u/{token}", [](PhoneUpload& u, http::Request&) { return uploadPage(*u.app); }},
      {"GET", "/u/{token}/", [](PhoneUpload& u, http::Request&) { return uploadPage(*u.app); }},
      {"POST", "/u/{token}/upload",
       [](PhoneUpload& u, http::Request& req) { return receivePhoneFile(u, req); }},
  };
  return routes;
}

http::Response handlePhoneUpload(PhoneUpload& upload, http::Request& req) {
  http::Response res = expiredPage();
  for (const PhoneRoute& route : phoneUploadRoutes()) {
    if (req.method == route.method && req.path == withToken(route.path, upload.token)) {
      res = route.answer(upload, req);
      break;
    }
  }
  res.setHeader("Cache-Control", "no-store");
  return res;
}

OpenLocalUploadResult openLocalUpload(App& app) {
  closeLocalUpload(app);
  std::string address = app.lanAddress();
  if (address.empty()) {
    return {nullptr,
            "Este computador não está conectado à rede da loja. Conecte-o ao Wi-Fi ou ao cabo de "
            "rede e tente de novo."};
  }
  http::BindResult bound = http::bindListener("0.0.0.0", 0);
  if (!bound.error.empty()) {
    return {nullptr, "Não foi possível abrir o recebimento de arquivos. Tente de novo."};
  }
  auto upload = std::make_shared<PhoneUpload>();
  upload->app = &app;
  upload->token = randomToken();
  upload->URL =
      "http://" + address + ":" + std::to_string(bound.listener.port()) + "/u/" + upload->token;
  PhoneUpload* raw = upload.get();  // the server never outlives its PhoneUpload
  upload->server = std::make_unique<http::Server>(
      std::move(bound.listener), [raw](http::Request& req) { return handlePhoneUpload(*raw, req); },
      phoneServerOptions());
  std::shared_ptr<PhoneUpload> replaced;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    replaced = std::exchange(app.upload, upload);
  }
  // Only when two openings raced: the loser's server must not stay open unseen.
  app.itemsChanged.notify_all();
  if (replaced) replaced->server->close();
  return {upload, ""};
}

void closeLocalUpload(App& app) {
  std::shared_ptr<PhoneUpload> open;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    open.swap(app.upload);
  }
  // Uploads of this opening that wait for a conversion stop waiting, so the close below never
  // waits for a converter.
  app.itemsChanged.notify_all();
  if (open) open->server->close();
}

}  // namespace tamsel
