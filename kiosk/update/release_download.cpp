/*
 * Reads the update offer out of a sync answer, downloads the release to a file with resumption,
 * and verifies it. downloadRelease measures the file already present and asks fetchFrom for the
 * rest with a Range header. If the server sends the whole file instead of a part, it empties the
 * file and tries once more. verifyRelease then checks the size, the file's SHA-256 against the
 * offer's hex, and the base64 signature of the raw digest.
 */
#include "release_download.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "crypto.h"
#include "encoding.h"
#include "http_client.h"
#include "version.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

std::string textField(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or unreadable file counts as 0 bytes, so the download starts from the beginning.
std::uint64_t sizeOf(const std::string& path) {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(fs::u8path(path), ec);
  return ec ? 0 : std::uint64_t(n);
}

// Returns the first byte position of a Content-Range "bytes A-B/N", or nullopt.
std::optional<std::uint64_t> rangeStart(const http::Headers& headers) {
  std::optional<std::string> value = http::findHeader(headers, "Content-Range");
  if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
  std::uint64_t n = 0;
  // Position 6 is just past "bytes ", and only the digits up to the first non-digit are read; for
  // example, "bytes 1000-4999/5000" gives 1000.
  std::size_t i = 6;
  if (i >= value->size() || (*value)[i] < '0' || (*value)[i] > '9') return std::nullopt;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    n = n * 10 + std::uint64_t((*value)[i] - '0');
  }
  return n;
}

// One request for the bytes from `have` on, appended to `path`. Returns "" or the error.
std::string fetchFrom(const UpdateOffer& offer, const std::string& path, std::uint64_t have,
                      std::chrono::milliseconds timeout, bool* ignoredRange) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) return "cannot write " + path;
  http::ClientRequest req;
  req.url = offer.url;
  if (have > 0) req.headers = {{"Range", "bytes=" + std::to_string(have) + "-"}};
  req.timeout = timeout;
  // downloadRelease calls this only with `have` below offer.size, and maxBody caps the answer at
  // the bytes still missing. For example, size 5000 with 1200 bytes present allows 3800 more.
  req.maxBody = offer.size - have;
  req.bodyFile = file;
  http::ClientResponse res = http::send(req);
  // The file is closed before any check, so no return path leaves it open; a failed close is
  // reported only after the status checks pass.
  bool closed = std::fclose(file) == 0;
  if (!res.answered) return "no answer: " + res.error;
  if (have > 0 && res.status == 200) {
    *ignoredRange = true;  // the whole file came after the part: start over
    return "";
  }
  if (res.status != 200 && res.status != 206)
    return "download answered " + std::to_string(res.status);
  // A 206 that starts anywhere other than `have` would join the wrong bytes onto the part already
  // saved.
  if (res.status == 206 && rangeStart(res.headers) != have) return "download: wrong range";
  if (!closed) return "cannot write " + path;
  // An incomplete body with an empty error is passed on here and left to downloadRelease's final
  // size check.
  if (!res.bodyComplete && !res.error.empty()) return "download cut: " + res.error;
  return "";
}

}  // namespace

std::string updatePublicKey() {
  return decodeBase64Std(kUpdatePublicKeyBase64).value_or("");
}

std::optional<UpdateOffer> readUpdateOffer(const OrderedJson& answer) {
  auto it = answer.find("update");
  if (it == answer.end() || !it->is_object()) return std::nullopt;
  const OrderedJson& u = *it;
  UpdateOffer offer{textField(u, "version"), textField(u, "url"), textField(u, "sha256"),
                    textField(u, "signature"), 0};
  auto size = u.find("size");
  if (size == u.end() || !size->is_number_unsigned()) return std::nullopt;
  offer.size = size->get<std::uint64_t>();
  if (offer.version.empty() || offer.url.empty() || offer.sha256.empty() ||
      offer.signature.empty() || offer.size == 0 || offer.size > kMaxReleaseBytes) {
    return std::nullopt;
  }
  return offer;
}

DownloadOutcome downloadRelease(const UpdateOffer& offer, const std::string& path,
                                std::chrono::milliseconds timeout) {
  DownloadOutcome out;
  // At most one restart: a server that ignores ranges gets one whole download.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint64_t have = sizeOf(path);
    std::error_code ec;
    // A file longer than the offer cannot be a prefix of it, so it is emptied and fetched whole.
    if (have > offer.size) {
      fs::resize_file(fs::u8path(path), 0, ec);
      have = 0;
    }
    if (have == offer.size) {
      out.complete = true;
      return out;
    }
    bool ignoredRange = false;
    out.error = fetchFrom(offer, path, have, timeout, &ignoredRange);
    if (!ignoredRange) break;
    fs::resize_file(fs::u8path(path), 0, ec);
  }
  // Success needs both an empty error and the exact size. For example, a 200 that brought 3000 of
  // 5000 bytes gives "download incomplete: 3000 of 5000 bytes".
  out.complete = out.error.empty() && sizeOf(path) == offer.size;
  if (!out.complete && out.error.empty()) {
    out.error = "download incomplete: " + std::to_string(sizeOf(path)) + " of " +
                std::to_string(offer.size) + " bytes";
  }
  return out;
}

std::string verifyRelease(const UpdateOffer& offer, const std::string& path,
                          std::string_view publicKey) {
  if (sizeOf(path) != offer.size) return "tamanho diferente do anunciado";
  std::string error;
  std::optional<std::string> digest = crypto::sha256File(path, &error);
  if (!digest) return error;
  if (hexLower(*digest) != offer.sha256) return "SHA-256 diferente do anunciado";
  std::optional<std::string> signature = decodeBase64Std(offer.signature);
  // The signature is checked over the raw digest bytes, not over its hex text.
  if (!signature || !crypto::verifyP256Sha256(publicKey, *digest, *signature)) {
    return "assinatura inválida";
  }
  return "";
}

}  // namespace tamsel
