/*
 * Serves the kiosk routes: sync, voucher redemption and refund, conversion of office documents
 * into PDFs, the page at a kiosk's dashboard address, and a sweep of unpaired kiosks. Requests
 * that name a kiosk go through a ProofAttempt over failures_ (by client address) and
 * storeFailures_ (by store code), so only failed proofs count. voucherGuesses_ and registrations_
 * limit unknown voucher codes and new store codes. Each route checks method and input, takes its
 * places, does the work, and only afterwards turns storage errors and statuses into answers.
 * convertDocument answers 503 until useConverter has set a converter.
 */
#include "dashboard_routes.h"

#include <cstdio>
#include <memory>

#include "accepted_files.h"
#include "kiosk_registry.h"
#include "office_upload.h"
#include "release_routes.h"
#include "report_bounds.h"
#include "secrets.h"
#include "service_http.h"
#include "sync_exchange.h"
#include "voucher_ledger.h"

namespace tamsel::server {
namespace {

constexpr std::size_t kSyncBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kVoucherBodyLimit = 65536;
// Both the dashboard URL that sync hands out and the path that kioskPage reads use this prefix.
// sizeof minus one leaves out its terminating null.
constexpr char kKioskPagePrefix[] = "/painel/";

http::Response invalidRequest() {
  return errorAnswer(400, "Pedido inválido.");
}

http::Response tooManyAttempts() {
  return errorAnswer(429, "Muitas tentativas. Aguarde alguns minutos e tente de novo.");
}

// Returns whether `storeCode` and `secret` name a registered kiosk (paired or not); an error
// in `error` when the storage failed.
bool kioskProves(Database& db, const std::string& storeCode, const std::string& secret,
                 std::string* error) {
  // Malformed codes fail before a connection is leased and leave error empty, so the caller counts
  // them as a failed proof with no database work.
  if (!isStoreCode(storeCode) || !isSyncSecret(secret)) return false;
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return false;
  }
  Transaction tx(*conn);
  if (!tx.error().empty()) {
    *error = tx.error();
    return false;
  }
  KioskIdentity who = identifyKiosk(*conn, storeCode, secret, false, nowMs());
  if (who.check == KioskCheck::failed) {
    *error = who.error;
    return false;
  }
  // An unknown store code or a wrong secret returns false with error empty. Only a known kiosk
  // reaches the commit.
  if (who.check != KioskCheck::known) return false;
  *error = tx.commit();
  return error->empty();
}

// Returns the page at a kiosk's dashboard address; `bodyHtml` is markup, already escaped.
http::Response kioskPageHtml(int status, const std::string& storeCode,
                             const std::string& bodyHtml) {
  // Only the store code is escaped here; bodyHtml goes in as given. The Content-Security-Policy
  // set below allows inline styles and nothing else.
  std::string html =
      "<!doctype html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Painel Dorvela</title>\n<style>body{margin:0;padding:32px;background:#f2f4f7;"
      "color:#18212b;font:18px/1.5 system-ui,sans-serif}h1{font-size:24px;margin:0 0 12px;"
      "overflow-wrap:anywhere}p{margin:0 0 16px}.acoes{display:flex;flex-wrap:wrap;gap:12px}"
      ".acoes a{display:inline-block;padding:10px 18px;border-radius:6px;min-height:44px;"
      "background:#0b5cad;color:#fff;text-decoration:none}.acoes a.secundario{background:#fff;"
      "color:#0b5cad;border:1px solid #0b5cad}</style>\n</head>\n<body>\n<main>\n<h1>Quiosque " +
      http::escapeHtml(storeCode) + "</h1>\n" + bodyHtml + "\n</main>\n</body>\n</html>\n";
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.body = std::move(html);
  return res;
}

}  // namespace

DashboardRoutes::DashboardRoutes(Database& db, DashboardOptions options)
    : db_(db),
      options_(std::move(options)),
      failures_(options_.failuresPerWindow, options_.window),
      storeFailures_(options_.failuresPerWindow, options_.window),
      voucherGuesses_(options_.failuresPerWindow, options_.window),
      registrations_(options_.registrationsPerWindow, options_.registrationWindow) {}

http::Response DashboardRoutes::sync(http::Request& req) {
  if (req.method != "POST") return errorAnswer(405, "Método não permitido.");
  std::string client = clientAddress(req, options_.trustProxy);
  // The body is read and typed before any limiter place is taken, so a malformed request is
  // answered without counting as a failure.
  JsonBody body = readJsonBody(req, kSyncBodyLimit);
  if (!body.value) return body.refusal;
  std::optional<SyncReport> read = readSyncReport(*body.value);
  if (!read) return invalidRequest();
  const SyncReport& report = *read;
  SyncOutcome out;
  {
    // The right secret always syncs: a neighbour's wrong secrets (same address, or guesses at
    // this store code) refuse only further wrong ones.
    ProofAttempt proof(failures_, client, storeFailures_, report.storeCode);
    // A first exchange registers a store code only while the address has registrations left.
    Attempt registration(registrations_, client);
    // registration.taken() tells exchangeSync whether this address may still register a new store
    // code. The place stays counted only when a store code was in fact registered.
    out = exchangeSync(db_, report, nowMs(), options_.keepJobsPerKiosk, registration.taken());
    if (out.registered) registration.failed();
    // Only a 401 without a storage error marks the proof failed, and it becomes 429 if a limit was
    // already reached. Any other outcome leaves both places to be given back when the block ends.
    if (out.storageError.empty() && out.status == 401 && !proof.failed()) {
      return tooManyAttempts();
    }
  }
  // Storage errors are answered after the block, once every place has been kept or given back.
  if (!out.storageError.empty()) return storageFailure(out.storageError);
  if (out.status != 200) return errorAnswer(out.status, out.error);
  SortedJson answer = {{"ok", true},
                       {"dashboardUrl", options_.publicURL + kKioskPagePrefix + report.storeCode}};
  if (out.config) {
    // config is carried over by writing it as JSON text and parsing that text back into a
    // SortedJson.
    answer["config"] = SortedJson::parse(dumpJSON(*out.config));
    answer["configVersion"] = out.configVersion;
  }
  if (out.update) {
    answer["update"] = {{"version", out.update->version},
                        {"url", options_.publicURL + kReleasePathPrefix + out.update->fileId},
                        {"sha256", out.update->sha256},
                        {"signature", out.update->signature},
                        {"size", out.update->size}};
  }
  return jsonAnswer(200, answer);
}

http::Response DashboardRoutes::voucher(http::Request& req) {
  if (req.method != "POST") return errorAnswer(405, "Método não permitido.");
  std::string client = clientAddress(req, options_.trustProxy);
  JsonBody body = readJsonBody(req, kVoucherBodyLimit);
  if (!body.value) return body.refusal;
  VoucherRequest request;
  std::string action;
  // amountCents is set only when boundedInteger, given the range 0 to kMaxReportedCents, returns a
  // value. Otherwise apply fails and the request is invalid.
  bool typed = JsonFields()
                   .text("action", &action)
                   .text("storeCode", &request.storeCode)
                   .text("secret", &request.secret)
                   .text("code", &request.code)
                   .custom("amountCents",
                           [&](const OrderedJson& v) {
                             std::optional<std::int64_t> cents =
                                 boundedInteger(v, 0, kMaxReportedCents);
                             if (cents) request.amountCents = *cents;
                             return cents.has_value();
                           })
                   .text("ref", &request.ref)
                   .apply(*body.value);
  if (!typed) return invalidRequest();
  // Any action other than redeem or refund is refused before a place is taken.
  if (action != "redeem" && action != "refund") return errorAnswer(400, "Ação desconhecida.");
  VoucherOutcome out;
  {
    ProofAttempt proof(failures_, client, storeFailures_, request.storeCode);
    // Unknown voucher codes count against the kiosk that sent them, known by its store code
    // and secret together: wrong secrets for the same store code count elsewhere.
    Attempt guess(voucherGuesses_, request.storeCode + " " + secretHash(request.secret));
    // A kiosk out of guesses is refused before the database is touched. The proof's places are
    // given back, since they were not marked failed.
    if (!guess.taken()) return tooManyAttempts();
    out = action == "redeem" ? redeemVoucher(db_, request, nowMs())
                             : refundVoucher(db_, request, nowMs());
    // Only an unknown code keeps its guess counted; any other outcome gives the guess back.
    if (out.storageError.empty() && out.unknownCode) guess.failed();
    if (out.storageError.empty() && out.status == 401 && !proof.failed()) {
      return tooManyAttempts();
    }
  }
  if (!out.storageError.empty()) return storageFailure(out.storageError);
  if (!out.ok) return errorAnswer(out.status, out.error);
  SortedJson answer = {{"ok", true}};
  if (out.balanceCents) answer["balanceCents"] = *out.balanceCents;
  return jsonAnswer(200, answer);
}

void DashboardRoutes::useConverter(convert::OfficeConverter* converter,
                                   std::filesystem::path workDir) {
  converter_ = converter;
  convertDir_ = std::move(workDir);
}

http::Response DashboardRoutes::convertDocument(http::Request& req) {
  if (req.method != "POST") return errorAnswer(405, "Método não permitido.");
  std::string client = clientAddress(req, options_.trustProxy);
  std::string storeCode = req.header("X-Store-Code").value_or("");
  std::string secret = req.header("X-Store-Secret").value_or("");
  {
    // The kiosk is proved before the body is read, so an unauthorised request never has its upload
    // stored or converted.
    ProofAttempt proof(failures_, client, storeFailures_, storeCode);
    std::string error;
    bool known = kioskProves(db_, storeCode, secret, &error);
    // A storage failure leaves the proof unmarked, so it counts against neither limit.
    if (!error.empty()) return storageFailure(error);
    if (!known) {
      if (!proof.failed()) return tooManyAttempts();
      return errorAnswer(401, "Quiosque não autorizado.");
    }
  }
  std::string name = req.query("name").value_or("");
  std::string extension = officeExtensionOf(name, req.header("Content-Type").value_or(""));
  // When officeExtensionOf yields no extension, the document is refused with 422 before its body
  // is read.
  if (extension.empty()) return errorAnswer(422, kRefusedKindText);
  if (!req.contentLength || *req.contentLength < 1) {
    return errorAnswer(411, "Envio inválido. Tente de novo.");
  }
  // The declared size is checked first, so an oversized body is refused unread. receive then stops
  // reading past the same limit.
  if (*req.contentLength > kMaxFileBytes) {
    return errorAnswer(413, "Arquivo grande demais. O limite é 50 MB.");
  }
  if (!converter_) return errorAnswer(503, convert::failureText(convert::Failure::unavailable));
  OfficeUpload upload;
  std::string problem = upload.receive(*converter_, req, extension, convertDir_, kMaxFileBytes);
  // A broken-off body, or one that does not match its declared length, answers 400. Any other
  // problem is a storage failure.
  if (problem == "body") return errorAnswer(400, "O envio foi interrompido. Tente de novo.");
  if (!problem.empty()) return storageFailure(problem);
  const convert::Outcome& outcome = upload.outcome();
  // Every conversion that ran is logged, whether it failed or not.
  logLine(dumpJSON(SortedJson{{"event", "convert"},
                              {"storeCode", storeCode},
                              {"failure", convert::failureName(outcome.failure)},
                              {"pages", outcome.pages},
                              {"detail", outcome.detail}}));
  if (outcome.failure != convert::Failure::none) {
    return errorAnswer(failureStatus(outcome.failure), convert::failureText(outcome.failure));
  }
  // The open file outlives the conversion's folder, removed when the upload ends.
  std::shared_ptr<std::FILE> pdf(std::fopen(upload.pdf().c_str(), "rb"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(upload.pdf(), error);
  // A failed open or an unreadable size both become a storage failure. The shared_ptr's deleter
  // still closes any file that did open.
  if (!pdf || error) return storageFailure("read " + upload.pdf().string());
  http::Response res;
  res.setHeader("Content-Type", "application/pdf");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = http::FileSlice{pdf, 0, std::uint64_t(size)};
  return res;
}

http::Response DashboardRoutes::kioskPage(http::Request& req) {
  std::string storeCode = req.path.substr(sizeof kKioskPagePrefix - 1);
  // A path that is not a store code gets the same page with status 404 and an empty name in the
  // heading.
  if (!isStoreCode(storeCode)) return kioskPageHtml(404, "", "<p>Quiosque não encontrado.</p>");
  return kioskPageHtml(200, storeCode,
                       "<p>Os trabalhos e as configurações deste quiosque ficam no painel da sua "
                       "loja. Entre na sua conta (ou crie uma) e vincule o quiosque com o código "
                       "da loja e o código de pareamento que aparecem nas configurações do "
                       "quiosque.</p>\n<p class=\"acoes\"><a href=\"/entrar\">Entrar</a> <a "
                       "class=\"secundario\" href=\"/cadastro\">Criar conta</a></p>");
}

std::int64_t DashboardRoutes::sweep() {
  constexpr std::int64_t kBatch = 1000;
  std::string error;
  std::int64_t forgotten = 0;
  for (;;) {
    // Forgets unpaired kiosks older than kUnpairedKioskLifeMs in batches of 1000, reading the
    // clock again for each batch.
    std::int64_t n = forgetUnpairedKiosks(db_, nowMs() - kUnpairedKioskLifeMs, kBatch, &error);
    // A negative count means a storage error: it is logged and the sweep returns -1, without
    // reporting what earlier batches forgot.
    if (n < 0) {
      logLine("{\"event\":\"kiosk_sweep_error\",\"error\":" + dumpJSON(SortedJson(error)) + "}");
      return -1;
    }
    forgotten += n;
    // A short batch means nothing is left. With 2500 old kiosks, the batches forget 1000, 1000 and
    // 500, and the sweep returns 2500. With exactly 1000, one more call forgets none.
    if (n < kBatch) return forgotten;
  }
}

}  // namespace tamsel::server
