// Installing a verified release on Linux: versions side by side under the data folder, and the
// link the launcher starts through switched in one step, with the way back to the version
// before.
//
//   <data>/versions/<version>/   an unpacked release: its `tamsel` program
//   <data>/current               link to the version the launcher starts (current/tamsel)
//   <data>/previous              link to the version before the last switch
#pragma once

#include <string>

namespace tamsel {

// Unpacks the release archive (.tar.gz) at `archive` into <dataDir>/versions/<version>, replacing
// a partial unpacking left before. Returns "" or the error.
std::string unpackRelease(const std::string& archive, const std::string& dataDir,
                          const std::string& version);

// Points <dataDir>/current at versions/<version> in one rename (a launcher starting at that
// moment finds the old or the new link, never none); the old target becomes
// <dataDir>/previous. Returns "" or the error.
std::string switchToVersion(const std::string& dataDir, const std::string& version);

// Points <dataDir>/current back at <dataDir>/previous's target. Returns "" or the error (no
// version to go back to).
std::string switchBack(const std::string& dataDir);

// Removes every entry of <dataDir>/versions but those <dataDir>/current and <dataDir>/previous
// point at (the running version and the way back), when current points at `running`; else
// removes nothing. Returns "" or the first error.
std::string removeOldVersions(const std::string& dataDir, const std::string& running);

// Returns the version <dataDir>/current points at, or "" when there is no link.
std::string currentVersion(const std::string& dataDir);

}  // namespace tamsel
