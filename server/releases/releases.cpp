/*
 * Parses and compares dotted version numbers, maps a store code to a fixed rollout place, and
 * keeps the releases table: addRelease copies a file into the file store and records it at 0%,
 * setRollout changes its share, offerRelease picks what a kiosk gets, and releaseFileSize gates
 * the download. Both of the last two require rollout_percent above 0, so a release is offered and
 * downloadable together.
 */
#include "releases.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include "crypto.h"
#include "ecdsa_der.h"
#include "encoding.h"
#include "ids.h"

namespace tamsel::server {
namespace {

constexpr std::size_t kMaxVersionParts = 4;
constexpr std::size_t kMaxPartDigits = 9;

// Always returns at least one part, empty ones included: "" gives [""], "1..2" gives ["1", "",
// "2"] and "1." gives ["1", ""].
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::int64_t partValue(std::string_view part) {
  // Empty, over-long or non-digit parts count as 0, so comparing never fails; nine digits keep n
  // below 10^9, far from overflowing.
  if (part.empty() || part.size() > kMaxPartDigits) return 0;
  std::int64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Copies the file at `path` into `files` as `id`, digesting it on the way. Returns the digest
// and size, or nullopt with `error`.
std::optional<std::pair<std::string, std::int64_t>> storeFile(FileStore& files,
                                                              const std::string& id,
                                                              const std::string& path,
                                                              std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  std::unique_ptr<FileWriter> writer = files.create(id, error);
  if (!writer) return std::nullopt;
  crypto::Sha256Stream digest;
  std::vector<char> buf(1 << 16);
  std::int64_t size = 0;
  // The last read is short and sets eof, yet its gcount bytes are still digested, counted and
  // written before the loop ends.
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    auto n = std::size_t(in.gcount());
    digest.update(std::string_view(buf.data(), n));
    size += std::int64_t(n);
    if (std::string e = writer->write(buf.data(), n); !e.empty()) {
      *error = e;
      return std::nullopt;
    }
  }
  // Ending without eof, or with badbit set, means reading stopped on an error rather than at the
  // end, so the copy is incomplete.
  if (in.bad() || !in.eof()) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  if (std::string e = writer->finish(); !e.empty()) {
    *error = e;
    return std::nullopt;
  }
  return std::make_pair(hexLower(digest.finish()), size);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[512];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, std::size_t(in.gcount()));
    if (out.size() > 4096) return std::nullopt;  // no signature is this long
  }
  return out;
}

}  // namespace

bool isReleaseVersion(std::string_view version) {
  std::vector<std::string_view> parts = splitDots(version);
  // The count is checked first, so "1.2.3.4.5" fails here; "" and "1..2" then fail on their empty
  // parts.
  if (parts.size() > kMaxVersionParts) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return !p.empty() && p.size() <= kMaxPartDigits &&
           std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

int compareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = splitDots(a);
  std::vector<std::string_view> pb = splitDots(b);
  // Missing parts compare as 0: "1.2" against "1.2.0" returns 0, and "1.10" against "1.9" meets 10
  // > 9 in the second part and returns 1.
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int rolloutPlace(std::string_view storeCode) {
  std::string digest = crypto::sha256("tamsel rollout " + std::string(storeCode));
  std::uint32_t n = 0;
  // The first four digest bytes are read big-endian as an unsigned number and taken modulo 100;
  // with the fixed prefix, the place depends on the store code alone.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(digest[std::size_t(i)]);
  return int(n % 100);
}

bool isReleaseSystem(std::string_view system) {
  return system == "Windows" || system == "Linux";
}

std::string addRelease(Database& db, FileStore& files, const std::string& system,
                       const std::string& version, const std::string& path,
                       const std::string& signaturePath, std::int64_t now) {
  if (!isReleaseSystem(system)) return "the system must be Windows or Linux";
  if (!isReleaseVersion(version)) return "the version must be numbers separated by dots (1.2.3)";
  // The signature is read and checked before the duplicate query and the copy, so a bad one costs
  // neither a query nor a stored file.
  std::optional<std::string> signature = readSmallFile(signaturePath);
  if (!signature) return "cannot read the signature " + signaturePath;
  if (!crypto::rawP256Signature(*signature)) {
    return "the signature is not an ECDSA signature as `openssl dgst -sha256 -sign` writes it";
  }
  {
    // The braces end this lease before the possibly long copy below; a second lease is taken for
    // the insert.
    Database::Lease conn = db.lease();
    if (!conn) return conn.error();
    SqlResult known =
        conn->run("SELECT 1 FROM releases WHERE system = $1 AND version = $2", {system, version});
    if (!known.ok()) return known.error;
    if (!known.rows.empty()) return "release " + system + " " + version + " already exists";
  }
  std::string fileId = randomB64(24);
  std::string error;
  auto stored = storeFile(files, fileId, path, &error);
  if (!stored) {
    (void)files.remove(fileId);
    return error;
  }
  Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  SqlResult added = conn->run(
      "INSERT INTO releases (system, version, file_id, size, sha256, signature, rollout_percent,"
      " created_at) VALUES ($1, $2, $3, $4, $5, $6, 0, $7)",
      {system, version, fileId, stored->second, stored->first, base64Std(*signature), now});
  if (!added.ok()) {
    (void)files.remove(fileId);  // the row's error is the one worth telling
    return added.error;
  }
  return "";
}

std::string setRollout(Database& db, const std::string& system, const std::string& version,
                       std::int64_t percent) {
  if (percent < 0 || percent > 100) return "PERCENT must be from 0 to 100";
  Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  SqlResult r =
      conn->run("UPDATE releases SET rollout_percent = $3 WHERE system = $1 AND version = $2",
                {system, version, percent});
  if (!r.ok()) return r.error;
  // No matching row leaves changed at 0, which is reported as a missing release rather than as
  // success.
  if (r.changed == 0) return "no release " + system + " " + version;
  return "";
}

std::optional<std::string> listReleases(Database& db, std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult releases =
      conn->run("SELECT system, version, rollout_percent, size, sha256 FROM releases", {});
  SqlResult running = conn->run(
      "SELECT system, app_version, COUNT(*) FROM kiosks GROUP BY system, app_version", {});
  if (!releases.ok() || !running.ok()) {
    *error = releases.ok() ? running.error : releases.error;
    return std::nullopt;
  }
  // Kiosks by system and version; a kiosk that never named its system is counted as Windows,
  // the only system kiosks ran on before they did.
  std::map<std::pair<std::string, std::string>, std::int64_t> counts;
  for (const SqlRow& row : running.rows) {
    std::string system = row.text(0).empty() ? "Windows" : row.text(0);
    counts[{system, row.text(1)}] += row.integer(2);
  }
  std::vector<const SqlRow*> rows;
  for (const SqlRow& row : releases.rows) rows.push_back(&row);
  // Sorting here rather than in SQL orders versions by number: within a system, 1.9 comes before
  // 1.10.
  std::sort(rows.begin(), rows.end(), [](const SqlRow* a, const SqlRow* b) {
    if (a->text(0) != b->text(0)) return a->text(0) < b->text(0);
    return compareVersions(a->text(1), b->text(1)) < 0;
  });
  std::string text;
  for (const SqlRow* row : rows) {
    // Counts match only on exact text, so kiosks reporting "1.2.0" are not counted under release
    // "1.2".
    auto it = counts.find({row->text(0), row->text(1)});
    text += "release " + row->text(0) + " " + row->text(1) + " rollout " +
            std::to_string(row->integer(2)) + "% size " + std::to_string(row->integer(3)) +
            " sha256 " + row->text(4) + " kiosks " +
            std::to_string(it == counts.end() ? 0 : it->second) + "\n";
  }
  // Running lines come in the map's order, by system and then by version as text; an empty version
  // prints as "?".
  for (const auto& [key, count] : counts) {
    text += "running " + key.first + " " + (key.second.empty() ? "?" : key.second) + " kiosks " +
            std::to_string(count) + "\n";
  }
  return text;
}

std::optional<ReleaseOffer> offerRelease(SqlConnection& conn, const std::string& system,
                                         const std::string& storeCode, const std::string& running,
                                         std::string* error) {
  SqlResult r = conn.run(
      "SELECT version, file_id, sha256, signature, size FROM releases"
      " WHERE system = $1 AND rollout_percent > $2",
      {system, std::int64_t(rolloutPlace(storeCode))});
  if (!r.ok()) {
    *error = r.error;
    return std::nullopt;
  }
  std::optional<ReleaseOffer> best;
  for (const SqlRow& row : r.rows) {
    std::string version = row.text(0);
    // A row must be newer than both the running version and the best so far; of versions that
    // compare equal, the first row met stays.
    if (compareVersions(version, running) <= 0) continue;
    if (best && compareVersions(version, best->version) <= 0) continue;
    best = ReleaseOffer{version, row.text(1), row.text(2), row.text(3), row.integer(4)};
  }
  return best;
}

std::optional<std::int64_t> releaseFileSize(Database& db, const std::string& fileId,
                                            std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r =
      conn->run("SELECT size FROM releases WHERE file_id = $1 AND rollout_percent > 0", {fileId});
  if (!r.ok()) {
    *error = r.error;
    return std::nullopt;
  }
  if (r.rows.empty()) return std::nullopt;
  return r.rows[0].integer(0);
}

}  // namespace tamsel::server
