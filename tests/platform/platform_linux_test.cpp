#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "platform.h"
#include "support/temp_dir.h"

namespace tamsel::platform {
namespace {

// Sets or clears (nullptr) environment variables for one test, restoring them afterwards.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(writeFileSynced(deep + "/f.tmp", "content"), "");
  EXPECT_EQ(replaceFile(deep + "/f.tmp", deep + "/f"), "");
  EXPECT_EQ(test::readFile(deep + "/f"), "content");
  ASSERT_EQ(::stat((deep + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(writeFileSynced(tmp.file("missing/f"), "x"), "");
  test::writeFile(tmp.file("file"), "x");
  EXPECT_NE(createPrivateDirs(tmp.file("file/sub")), "");
}

}  // namespace
}  // namespace tamsel::platform
