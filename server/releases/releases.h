// Releases of the kiosk program: a signed file per system and version, offered to the share of
// kiosks its rollout allows. The vendor signs offline; the service only stores and hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "file_store.h"

namespace tamsel::server {

// What a kiosk is offered: the release and where its bytes are.
struct ReleaseOffer {
  std::string version;
  std::string fileId;     // the download's unguessable name
  std::string sha256;     // lower-case hex
  std::string signature;  // the DER signature in standard base64
  std::int64_t size = 0;
};

// Returns true when `version` is 1 to 4 dot-separated numbers of 1 to 9 digits each.
bool isReleaseVersion(std::string_view version);

// Returns <0, 0 or >0 as version `a` is older than, the same as or newer than `b`, number by
// number ("1.10" is newer than "1.9"; a missing part counts as 0). Parts that are not numbers
// count as 0.
int compareVersions(std::string_view a, std::string_view b);

// Returns the rollout place of `storeCode` in 0..99, the same on every call: a release at N%
// goes to the kiosks whose place is below N, so raising N only adds kiosks.
int rolloutPlace(std::string_view storeCode);

// Returns true for the systems a release is made for: "Windows", "Linux".
bool isReleaseSystem(std::string_view system);

// Stores the file at `path` as release `version` for `system`, with the DER signature read
// from `signaturePath`, at 0% rollout. Returns "" or the error (a malformed signature, a
// version already published, the files or database failing).
std::string addRelease(Database& db, FileStore& files, const std::string& system,
                       const std::string& version, const std::string& path,
                       const std::string& signaturePath, std::int64_t now);

// Sets the share of kiosks (0..100) that release `version` of `system` is offered to; 0 stops
// it. Returns "" or the error.
std::string setRollout(Database& db, const std::string& system, const std::string& version,
                       std::int64_t percent);

// Returns one line per release (system, version, rollout, size, digest) and one per version
// kiosks report running, with how many run it; nullopt with `error`.
std::optional<std::string> listReleases(Database& db, std::string* error);

// Returns the newest release for `system` newer than `running` whose rollout includes
// `storeCode`, nullopt when there is none or with `error` set.
std::optional<ReleaseOffer> offerRelease(SqlConnection& conn, const std::string& system,
                                         const std::string& storeCode, const std::string& running,
                                         std::string* error);

// Returns the size of the release file `fileId` while its rollout is above 0, nullopt when
// there is none (or with `error` set).
std::optional<std::int64_t> releaseFileSize(Database& db, const std::string& fileId,
                                            std::string* error);

}  // namespace tamsel::server
