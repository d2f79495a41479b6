// The sign-in autostart entry, written to a temporary XDG config folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform.h"
#include "support/temp_dir.h"

namespace tamsel::platform {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  // Pointing XDG_CONFIG_HOME at a fresh temporary folder keeps setAutostart out of the real user's
  // config; the entry is expected under its autostart subfolder.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1); }
  // Unsetting rather than restoring drops any value the variable had before the test.
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  std::string entryFile() const { return config_.file("autostart/tamsel.desktop"); }

  test::TempDir config_;
};

// An empty string from setAutostart means success; turning it off again when no entry exists must
// still succeed.
TEST_F(AutostartTest, OnWritesTheEntryAndOffRemovesItTwice) {
  EXPECT_FALSE(autostartOn());
  ASSERT_EQ(setAutostart(true), "");
  EXPECT_TRUE(autostartOn());
  // The file must hold exactly the text autostartEntry builds for this test binary's own path.
  EXPECT_EQ(test::readFile(entryFile()), autostartEntry(executablePath()));

  EXPECT_EQ(setAutostart(false), "");
  EXPECT_FALSE(autostartOn());
  EXPECT_EQ(setAutostart(false), "");
  EXPECT_FALSE(autostartOn());
}

// A second enable rewrites the file rather than appending, so it still equals a single entry.
TEST_F(AutostartTest, OnTwiceKeepsOneEntry) {
  ASSERT_EQ(setAutostart(true), "");
  ASSERT_EQ(setAutostart(true), "");
  EXPECT_TRUE(autostartOn());
  EXPECT_EQ(test::readFile(entryFile()), autostartEntry(executablePath()));
}

TEST_F(AutostartTest, ExecutablePathIsThisProgram) {
  std::string exe = executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  // The path must be absolute, shown by its leading slash, and name the running test binary.
  EXPECT_NE(exe.find("platform_autostart_test"), std::string::npos) << exe;
}

TEST(AutostartEntry, IsTheExactDesktopEntry) {
  EXPECT_EQ(autostartEntry("/opt/Tamsel Kiosk/bin/tamsel"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tamsel\n"
            "Exec=\"/opt/Tamsel Kiosk/bin/tamsel\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

struct QuoteCase {
  const char* path;
  const char* exec;  // the Exec line as it must appear in the file
};

class ExecQuoting : public ::testing::TestWithParam<QuoteCase> {};

// Example: for /opt/a"b the quote gets one backslash under the Exec rules, and the key file
// doubles that backslash, so the written line reads "/opt/a\\"b/tamsel".
TEST_P(ExecQuoting, KeepsEveryCharacterOfThePath) {
  std::string entry = autostartEntry(GetParam().path);
  // Matching with the leading and trailing newline makes sure the Exec value is neither cut short
  // nor padded.
  std::string line = std::string("\nExec=") + GetParam().exec + "\n";
  EXPECT_NE(entry.find(line), std::string::npos) << entry;
}

// Inside quotes the desktop-entry rules escape " ` $ \ with a backslash, the key file doubles
// every backslash once more, and % starts a field code unless doubled.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExecQuoting,
    ::testing::Values(QuoteCase{"/usr/bin/tamsel", R"("/usr/bin/tamsel")"},
                      QuoteCase{"/home/ana/Meus Programas/tamsel",
                                R"("/home/ana/Meus Programas/tamsel")"},
                      QuoteCase{"/opt/a\"b/tamsel", R"("/opt/a\\"b/tamsel")"},
                      QuoteCase{"/opt/$HOME/tamsel", R"("/opt/\\$HOME/tamsel")"},
                      QuoteCase{"/opt/`id`/tamsel", R"("/opt/\\`id\\`/tamsel")"},
                      QuoteCase{"/opt/a\\b/tamsel", R"("/opt/a\\\\b/tamsel")"},
                      QuoteCase{"/opt/100%/tamsel", R"("/opt/100%%/tamsel")"},
                      QuoteCase{"/opt/preço/tamsel", R"("/opt/preço/tamsel")"}));

}  // namespace
}  // namespace tamsel::platform
