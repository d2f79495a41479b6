// The release a sync answer offers: read, downloaded with resumption after a cut, and checked
// against its digest and the vendor's signature before anything may install it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_codec.h"

namespace tamsel {

// The largest release the kiosk takes (the Windows installer and the Linux archive are far
// smaller).
inline constexpr std::uint64_t kMaxReleaseBytes = 512ull << 20;

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;     // lower-case hex
  std::string signature;  // DER in standard base64
  std::uint64_t size = 0;
};

// Returns the public key (DER) that releases must be signed with, as built in; "" when this
// build has none (then no release verifies).
std::string updatePublicKey();

// Returns the "update" of a sync answer when it is an object whose version, url, sha256 and
// signature are texts and whose size is a whole number from 1 to kMaxReleaseBytes; else nullopt.
std::optional<UpdateOffer> readUpdateOffer(const OrderedJson& answer);

struct DownloadOutcome {
  bool complete = false;  // the file at the path holds offer.size bytes
  std::string error;      // why not, when !complete
};

// Downloads the offer into `path`. A file already there is continued with a byte range from
// its end (one longer than the offer starts over); no more than offer.size bytes are ever
// written. Blocks for up to `timeout` per request.
DownloadOutcome downloadRelease(const UpdateOffer& offer, const std::string& path,
                                std::chrono::milliseconds timeout);

// Returns "" when the file at `path` has the offer's size and SHA-256 and the offer's signature
// of that digest verifies under `publicKey` (DER); else why not, for staff.
std::string verifyRelease(const UpdateOffer& offer, const std::string& path,
                          std::string_view publicKey);

}  // namespace tamsel
