/*
 * Exercises the Linux platform layer against real temporary folders: dataDir lookup, private
 * folders and files, write-then-replace, reading, non-replacing moves, file listing and the lock
 * file. Most calls report failure as a string that is empty on success; the others return structs
 * with flags such as found, taken and busy that separate kinds of failure. EnvScope saves each
 * environment variable the first time a test sets it and puts it back when the scope ends, so the
 * dataDir rows do not leak into one another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "platform.h"
#include "support/temp_dir.h"

namespace tamsel::platform {
namespace {

// Sets or clears (nullptr) environment variables for one test, restoring them afterwards.
class EnvScope {
 public:
  // Only the first set of a name records its old value, so several sets in one scope still restore
  // what was there before the scope.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt marks a variable that was absent, which the destructor turns back into unsetenv
      // instead of an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct DirCase {
  const char* local;
  const char* roaming;
  const char* xdg;
  const char* home;
  const char* expected;
};

// Read from the rows: LOCALAPPDATA, then APPDATA, then XDG_DATA_HOME, then HOME plus .local/share,
// each with Tamsel appended. An empty value counts as unset, and with all four empty the result is
// the bare relative Tamsel.
TEST(PlatformLinuxTest, DataDirFollowsTheWindowsVariablesThenXdg) {
  const DirCase cases[] = {
      {"/l", "/r", "/x", "/h", "/l/Tamsel"},
      {"", "/r", "/x", "/h", "/r/Tamsel"},
      {nullptr, "/r", nullptr, "/h", "/r/Tamsel"},
      {"", "", "/x", "/h", "/x/Tamsel"},
      {nullptr, nullptr, nullptr, "/h", "/h/.local/share/Tamsel"},
      {"", "", "", "", "Tamsel"},
  };
  for (const DirCase& c : cases) {
    // A fresh EnvScope per row restores the variables before the next row sets them.
    EnvScope env;
    env.set("LOCALAPPDATA", c.local);
    env.set("APPDATA", c.roaming);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(dataDir(), c.expected);
  }
}

TEST(PlatformLinuxTest, PrivateFoldersAndSyncedFiles) {
  test::TempDir tmp;
  std::string deep = tmp.file("a/b/c");
  EXPECT_EQ(createPrivateDirs(deep), "");
  EXPECT_EQ(createPrivateDirs(deep), "");  // exists already: fine
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("a").c_str(), &st), 0);
  // The parent folder a is checked for 0700, so the levels created above the deepest one are
  // private too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(writeFileSynced(deep + "/f.tmp", "content"), "");
  EXPECT_EQ(replaceFile(deep + "/f.tmp", deep + "/f"), "");
  EXPECT_EQ(test::readFile(deep + "/f"), "content");
  ASSERT_EQ(::stat((deep + "/f").c_str(), &st), 0);
  // The file made by writing to a temporary name and replacing ends with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing into a folder that does not exist fails instead of creating it.
  EXPECT_NE(writeFileSynced(tmp.file("missing/f"), "x"), "");
  test::writeFile(tmp.file("file"), "x");
  // A regular file in the middle of the path makes folder creation fail.
  EXPECT_NE(createPrivateDirs(tmp.file("file/sub")), "");
}

TEST(PlatformLinuxTest, ReadingTellsMissingFromUnreadable) {
  test::TempDir tmp;
  // The embedded NUL byte checks that reading keeps all three bytes instead of stopping at the
  // zero.
  test::writeFile(tmp.file("f"), std::string("a\0b", 3));
  FileRead read = readWholeFile(tmp.file("f"));
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.bytes, std::string("a\0b", 3));

  FileRead missing = readWholeFile(tmp.file("missing"));
  EXPECT_FALSE(missing.found);
  // A missing file is not an error: found is false and error stays empty.
  EXPECT_EQ(missing.error, "");

  std::filesystem::create_directory(tmp.file("folder"));
  // A folder exists but cannot be read as a file, so found stays true, the error names the path
  // and bytes stay empty.
  FileRead unreadable = readWholeFile(tmp.file("folder"));
  EXPECT_TRUE(unreadable.found);
  EXPECT_NE(unreadable.error.find(tmp.file("folder")), std::string::npos) << unreadable.error;
  EXPECT_EQ(unreadable.bytes, "");
}

TEST(PlatformLinuxTest, MoveToNewNameNeverReplaces) {
  test::TempDir tmp;
  test::writeFile(tmp.file("a"), "first");
  test::writeFile(tmp.file("b"), "taken");
  MoveResult refused = moveToNewName(tmp.file("a"), tmp.file("b"));
  EXPECT_TRUE(refused.taken);
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(test::readFile(tmp.file("a")), "first");
  EXPECT_EQ(test::readFile(tmp.file("b")), "taken");

  MoveResult moved = moveToNewName(tmp.file("a"), tmp.file("c"));
  EXPECT_FALSE(moved.taken);
  EXPECT_EQ(moved.error, "");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("a")));
  EXPECT_EQ(test::readFile(tmp.file("c")), "first");

  // A source that no longer exists fails with taken false, so callers can tell this apart from a
  // taken target.
  MoveResult gone = moveToNewName(tmp.file("a"), tmp.file("d"));
  EXPECT_FALSE(gone.taken);
  EXPECT_NE(gone.error, "");
}

TEST(PlatformLinuxTest, ListPlainFilesLeavesFoldersOut) {
  test::TempDir tmp;
  test::writeFile(tmp.file("one"), "1");
  test::writeFile(tmp.file(".two"), "2");
  std::filesystem::create_directory(tmp.file("folder"));
  // The symlink to a folder is left out along with the folder itself, while the hidden dot file is
  // listed.
  std::filesystem::create_symlink(tmp.file("folder"), tmp.file("link"));
  std::vector<std::string> names = listPlainFiles(tmp.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".two", "one"}));
  EXPECT_TRUE(listPlainFiles(tmp.file("missing")).empty());
}

TEST(PlatformLinuxTest, FileLockIsExclusiveUntilReleased) {
  test::TempDir tmp;
  std::string path = tmp.file("tamsel.lock");
  LockResult first = lockFile(path);
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(first.lock.held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second lock on the same file from this same process is refused as busy, with the path in its
  // error.
  LockResult second = lockFile(path);
  EXPECT_TRUE(second.busy);
  EXPECT_NE(second.error.find(path), std::string::npos) << second.error;
  EXPECT_FALSE(second.lock.held());

  // Moving the FileLock empties the source but keeps the lock; assigning an empty FileLock
  // releases it, and only then does a new lockFile succeed.
  FileLock moved = std::move(first.lock);
  EXPECT_FALSE(first.lock.held());
  EXPECT_TRUE(lockFile(path).busy) << "moving the handle keeps the lock";
  moved = FileLock();
  LockResult third = lockFile(path);
  EXPECT_EQ(third.error, "");
  EXPECT_TRUE(third.lock.held());
}

TEST(PlatformLinuxTest, ChildProcessesDoNotInheritTheLock) {
  test::TempDir tmp;
  std::string path = tmp.file("tamsel.lock");
  std::optional<LockResult> held = lockFile(path);
  ASSERT_EQ(held->error, "");
  // The child starts while the lock is held; if it kept a copy of the lock, the lock would outlive
  // held.reset() and the next lockFile would report busy.
  StartResult child = startProcess({"/bin/sleep", {"60"}});
  ASSERT_EQ(child.error, "");
  held.reset();  // the child lives on; the lock must still end with this process's handle
  LockResult again = lockFile(path);
  EXPECT_EQ(again.error, "");
  killProcess(*child.child);
  // Killing and waiting on the sleeping child ends it before the test returns.
  waitProcess(*child.child);
}

TEST(PlatformLinuxTest, LockFileFailsWhereNoFileCanBeMade) {
  test::TempDir tmp;
  // A lock path whose folder is missing fails with busy false, telling a setup failure apart from
  // another holder.
  LockResult r = lockFile(tmp.file("missing/tamsel.lock"));
  EXPECT_FALSE(r.busy);
  EXPECT_NE(r.error, "");
  EXPECT_FALSE(r.lock.held());
}

}  // namespace
}  // namespace tamsel::platform
