#include "converter_choice.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "accepted_files.h"
#include "document_conversion.h"
#include "http_client.h"
#include "json_codec.h"
#include "office_converter.h"
#include "platform.h"
#include "store_codes.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

constexpr char kConvertPath[] = "/api/kiosk/convert";
// The local converter's folder in the data folder.
constexpr char kWorkFolder[] = "conversao";
// The service answers a PDF of at most the file limit; one byte more shows it too long.
constexpr std::uint64_t kConvertAnswerLimit = kMaxFileBytes + 1;
// A refusal is a small JSON object: only its start is read back.
constexpr std::size_t kRefusalReadLimit = 65536;
// Sending up to 50 MB, waiting for the service's queue and its 60 s conversion, and reading
// the PDF back: generous, as a slow shop line must not fail a document that converts.
constexpr std::chrono::milliseconds kServiceConversionTimeout{300000};

// Returns the first `limit` bytes of the file at `path` ("" when it cannot be read).
std::string readStart(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), std::streamsize(limit));
  text.resize(std::size_t(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// Reads the whole document to send; nullopt when it cannot be read or is above the limit.
std::optional<std::string> readDocument(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return std::nullopt;
  std::string bytes = readStart(path, std::size_t(size));
  if (bytes.size() != size) return std::nullopt;
  return bytes;
}

// Returns the "error" text of the service's refusal body when it is one of the converter's
// own texts, or "": anything else (an older service without the route, a proxy's page) is no
// text for the customer.
std::string refusalOf(const std::string& body) {
  std::optional<OrderedJson> value = parseJSON(body, false);
  std::string error;
  if (value) JsonFields().text("error", &error).apply(*value);
  for (convert::Failure failure :
       {convert::Failure::unreadable, convert::Failure::tooManyPages, convert::Failure::timedOut}) {
    if (error == convert::failureText(failure)) return error;
  }
  return "";
}

// Returns the name a document is sent to the service under: the stored file's random name
// with the extension that tells the format; the customer's own name stays in the shop.
std::string serviceName(const std::string& input, const std::string& extension) {
  std::string name = std::filesystem::path(input).filename().string();
  return name.substr(0, extensionDot(name)) + "." + extension;
}

// The kiosk's LibreOffice pool, started at the first document so that a kiosk that never
// gets one never runs LibreOffice.
class LocalConverter {
 public:
  LocalConverter(std::filesystem::path office, std::filesystem::path workDir)
      : office_(std::move(office)), workDir_(std::move(workDir)) {}

  std::string convert(const std::string& input, const std::string& extension,
                      const std::string& output) {
    convert::Outcome outcome = pool().convert(input, extension, output);
    if (outcome.failure == convert::Failure::none) return "";
    return convert::failureText(outcome.failure);
  }

 private:
  convert::OfficeConverter& pool() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pool_) {
      convert::ConverterOptions options;
      options.office = office_;
      options.workDir = workDir_;
      // One process on a small computer, two where the cores allow: the kiosk prints too.
      options.processes = std::thread::hardware_concurrency() >= 4 ? 2 : 1;
      pool_ = std::make_unique<convert::OfficeConverter>(options);
    }
    return *pool_;
  }

  std::filesystem::path office_;
  std::filesystem::path workDir_;
  std::mutex mu_;
  std::unique_ptr<convert::OfficeConverter> pool_;  // guarded by mu_
};

}  // namespace

ConverterMode converterMode(bool officeFound) {
  std::string forced = platform::getEnv("TAMSEL_CONVERTER");
  if (forced == "local") return ConverterMode::local;
  if (forced == "service") return ConverterMode::service;
  if (forced == "off") return ConverterMode::off;
  return officeFound ? ConverterMode::local : ConverterMode::service;
}

DocumentConverter chooseDocumentConverter(App& app) {
  std::optional<std::filesystem::path> office = convert::findOffice();
  switch (converterMode(office.has_value())) {
    case ConverterMode::local: {
      if (!office) return nullptr;  // forced without LibreOffice: every document fails
      std::filesystem::path workDir = std::filesystem::path(app.dir) / kWorkFolder;
      // Customer documents never outlive the process that received them.
      std::error_code ignored;
      std::filesystem::remove_all(workDir, ignored);
      auto local = std::make_shared<LocalConverter>(*office, workDir);
      return
          [local](const std::string& input, const std::string& extension,
                  const std::string& output) { return local->convert(input, extension, output); };
    }
    case ConverterMode::service:
      return [&app](const std::string& input, const std::string& extension,
                    const std::string& output) {
        return convertThroughService(app, input, serviceName(input, extension), output);
      };
    case ConverterMode::off:
      break;
  }
  return nullptr;
}

std::string convertThroughService(App& app, const std::string& input, const std::string& name,
                                  const std::string& output) {
  std::optional<std::string> document = readDocument(input);
  if (!document) return kCannotConvertText;
  std::FILE* out = platform::createNewPrivateFile(output);
  if (!out) return kCannotConvertText;
  http::ClientRequest call;
  call.method = "POST";
  call.url = dashboardBase() + kConvertPath + "?name=" + http::formEncode(name);
  call.headers = {{"Content-Type", "application/octet-stream"},
                  {"X-Store-Code", storeCode(app.store.storeID())},
                  {"X-Store-Secret", app.store.Read().SyncSecret}};
  call.body = std::move(*document);
  call.timeout = kServiceConversionTimeout;
  call.maxBody = kConvertAnswerLimit;
  call.bodyFile = out;
  http::ClientResponse res = http::send(call);
  bool closed = std::fclose(out) == 0;
  if (!res.answered) return kCannotConvertText;
  std::string type = mediaTypeOf(http::findHeader(res.headers, "Content-Type").value_or(""));
  if (res.status == 200 && type == "application/pdf" && closed && res.bodyComplete &&
      res.bodyBytes > 0 && res.bodyBytes <= kMaxFileBytes) {
    return "";
  }
  std::string refusal = refusalOf(readStart(output, kRefusalReadLimit));
  return refusal.empty() ? std::string(kCannotConvertText) : refusal;
}

}  // namespace tamsel
