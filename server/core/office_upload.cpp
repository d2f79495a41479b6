/*
 * Streams one request body into its own randomly named folder and passes the stored file to an
 * office converter that writes document.pdf beside it. It then keeps the converter's outcome and
 * the PDF's path for the caller. The destructor removes the whole folder, PDF included.
 * failureStatus maps a conversion failure to an HTTP status.
 */
#include "office_upload.h"

#include <fstream>
#include <memory>
#include <system_error>

#include "secrets.h"

namespace tamsel::server {

OfficeUpload::~OfficeUpload() {
  if (folder_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(folder_, error);
}

std::string OfficeUpload::receive(convert::OfficeConverter& converter, http::Request& req,
                                  const std::string& extension,
                                  const std::filesystem::path& workDir, std::uint64_t maxBytes) {
  constexpr std::size_t kChunk = 256 * 1024;
  std::error_code error;
  folder_ = workDir / randomCode(16);
  std::filesystem::create_directories(folder_, error);
  if (error) return "create " + folder_.string() + ": " + error.message();
  std::filesystem::path document = folder_ / ("document." + extension);
  pdf_ = folder_ / "document.pdf";
  {
    std::ofstream out(document, std::ios::binary);
    if (!out) return "create " + document.string();
    std::unique_ptr<char[]> buf(new char[kChunk]);
    std::uint64_t total = 0;
    // Reading stops when the body ends or once more than maxBytes have arrived. The check after
    // the loop then refuses any body whose total does not equal its declared Content-Length.
    while (total <= maxBytes) {
      std::optional<std::size_t> got = req.readBody(buf.get(), kChunk);
      if (!got) return "body";
      if (*got == 0) break;
      out.write(buf.get(), std::streamsize(*got));
      total += *got;
    }
    out.close();
    if (!out) return "write " + document.string();
    if (!req.contentLength || total != *req.contentLength) return "body";
  }
  // Once the body is stored, a failed conversion still returns "", with the reason kept in
  // outcome_.
  outcome_ = converter.convert(document, extension, pdf_);
  std::filesystem::remove(document, error);
  return "";
}

int failureStatus(convert::Failure failure) {
  switch (failure) {
    case convert::Failure::unreadable:
    case convert::Failure::tooManyPages:
    case convert::Failure::timedOut:
      return 422;
    case convert::Failure::none:
      return 200;
    case convert::Failure::unavailable:
      return 503;
  }
  // Reached only for a value that the switch does not name.
  return 503;
}

}  // namespace tamsel::server
