/*
 * Installs an unpacked Linux release next to earlier ones and moves the `current` and `previous`
 * symlinks under the data folder. unpackRelease extracts with tar into a `.unpacking` folder and
 * renames it into place only when it holds a `tamsel` program. switchToVersion points previous at
 * the old current target, then repoints current; switchBack repoints current at previous's target.
 * Each link change goes through replaceLink, which builds the new link beside the old one and
 * renames it over.
 */
#include "release_install.h"

#include <filesystem>
#include <system_error>

#include "platform.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Makes `link` point at `target` (relative to the data folder) by renaming a fresh link over
// it. Returns "" or the error.
std::string replaceLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::path fresh = link;
  fresh += ".new";
  // A leftover .new link from an interrupted switch would make create_directory_symlink fail, so
  // it is removed first.
  fs::remove(fresh, ec);
  fs::create_directory_symlink(target, fresh, ec);
  if (ec) return "link " + fresh.string() + ": " + ec.message();
  fs::rename(fresh, link, ec);  // rename(2): atomic over an existing link
  if (ec) return "switch " + link.string() + ": " + ec.message();
  return "";
}

}  // namespace

std::string unpackRelease(const std::string& archive, const std::string& dataDir,
                          const std::string& version) {
  fs::path versions = fs::u8path(dataDir) / "versions";
  fs::path target = versions / version;
  fs::path partial = versions / (version + ".unpacking");
  std::error_code ec;
  // Extracting into a separate folder means a half-extracted release never sits under its version
  // name.
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  if (ec) return "create " + partial.string() + ": " + ec.message();
  platform::Command tar{"/bin/tar", {"-xzf", archive, "-C", partial.string()}};
  platform::StartResult started = platform::startProcess(tar);
  if (!started.error.empty()) return "tar: " + started.error;
  if (std::string e = platform::waitProcess(*started.child); !e.empty()) {
    fs::remove_all(partial, ec);
    return "unpack " + archive + ": tar " + e;
  }
  // This is checked before `target` is touched, so a bad archive leaves any earlier unpacking of
  // the same version in place.
  if (!fs::exists(partial / "tamsel", ec)) {
    fs::remove_all(partial, ec);
    return "the release holds no tamsel program";
  }
  fs::remove_all(target, ec);
  fs::rename(partial, target, ec);
  if (ec) return "rename " + partial.string() + ": " + ec.message();
  return "";
}

std::string switchToVersion(const std::string& dataDir, const std::string& version) {
  fs::path dir = fs::u8path(dataDir);
  std::error_code ec;
  if (!fs::exists(dir / "versions" / version / "tamsel", ec)) {
    return "version " + version + " is not unpacked";
  }
  // With no current link, for example on a first install, previous is left as it was and only
  // current is made.
  fs::path old = fs::read_symlink(dir / "current", ec);
  if (!ec) {
    if (std::string e = replaceLink(dir / "previous", old); !e.empty()) return e;
  }
  return replaceLink(dir / "current", fs::path("versions") / version);
}

std::string switchBack(const std::string& dataDir) {
  fs::path dir = fs::u8path(dataDir);
  std::error_code ec;
  fs::path previous = fs::read_symlink(dir / "previous", ec);
  if (ec) return "no version to go back to";
  return replaceLink(dir / "current", previous);
}

std::string removeOldVersions(const std::string& dataDir, const std::string& running) {
  fs::path dir = fs::u8path(dataDir);
  // Nothing is removed unless current already points at the running version, so a switch that has
  // not yet taken effect never loses its target.
  if (running.empty() || currentVersion(dataDir) != running) return "";
  std::error_code ec;
  fs::path previous = fs::read_symlink(dir / "previous", ec);
  // Only the last path component of previous's target is compared; for example, "versions/1.4.2"
  // keeps the entry "1.4.2".
  std::string kept = ec ? "" : previous.filename().u8string();
  std::string error;
  fs::directory_iterator it(dir / "versions", ec);
  // Removal continues past a failed entry; only the first error is returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().u8string();
    if (name == running || name == kept) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed && error.empty())
      error = "remove " + it->path().string() + ": " + removed.message();
  }
  if (ec && error.empty()) error = "list " + (dir / "versions").string() + ": " + ec.message();
  return error;
}

std::string currentVersion(const std::string& dataDir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(fs::u8path(dataDir) / "current", ec);
  return ec ? "" : target.filename().u8string();
}

}  // namespace tamsel
