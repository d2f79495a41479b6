// An office document received as a request's body and converted into a PDF, for the routes
// that take office documents from kiosks and phones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "http_types.h"
#include "office_converter.h"

namespace tamsel::server {

// A conversion of one request body; its folder (the document and the PDF) is removed when it
// ends.
class OfficeUpload {
 public:
  OfficeUpload() = default;
  ~OfficeUpload();
  OfficeUpload(const OfficeUpload&) = delete;
  OfficeUpload& operator=(const OfficeUpload&) = delete;

  // Reads the body of `req` (at most `maxBytes`, exactly its declared length) into a fresh
  // folder under `workDir` and converts it as an office document of `extension` with
  // `converter`. Returns "" when the conversion ran (see outcome()), else why the body or the
  // folder failed: "body" for a body broken off or of the wrong length, else the storage error.
  std::string receive(convert::OfficeConverter& converter, http::Request& req,
                      const std::string& extension, const std::filesystem::path& workDir,
                      std::uint64_t maxBytes);

  // Returns what the conversion came to.
  const convert::Outcome& outcome() const { return outcome_; }
  // Returns the PDF's path (a file only when outcome().failure is none).
  const std::filesystem::path& pdf() const { return pdf_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path pdf_;
  convert::Outcome outcome_;
};

// Returns the status that refuses a document whose conversion failed: 422 for a document that
// cannot be printed (unreadable, too many pages, over the time limit), 503 when the converter
// could not take it now.
int failureStatus(convert::Failure failure);

}  // namespace tamsel::server
