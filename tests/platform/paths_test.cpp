/*
 * Checks how the data directory, the downloads folder and the preferred languages are derived from
 * environment variables and, for downloads, from a user-dirs.dirs file in the configuration
 * directory. The tests run tables of inputs: a row sets its variables or writes its file first,
 * then calls the function and compares the whole result. Rows with unset, empty or malformed input
 * pin down the fallbacks, which are paths under HOME or an empty language list.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace {

using kelvaro_test::ScopedEnv;

}  // namespace

TEST(PathsTest, AppDataDirFollowsXdgDataHome) {
  // HOME must be set in the test environment, since a path cannot be built from a null pointer.
  const fs::path home = std::getenv("HOME");
  struct Case {
    const char* data_home;
    fs::path expected;
  } cases[] = {
      {"/srv/data", "/srv/data/org.ostrel.kelvaro"},
      {nullptr, home / ".local/share/org.ostrel.kelvaro"},
      {"", home / ".local/share/org.ostrel.kelvaro"},
      {"relative/data", home / ".local/share/org.ostrel.kelvaro"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // A null value stands for an unset variable. Unset, empty and relative values all fall back to
    // .local/share under HOME; only an absolute path is used.
    env.set("XDG_DATA_HOME", c.data_home);
    auto dir = platform::paths::app_data_dir();
    ASSERT_TRUE(dir.ok()) << (c.data_home ? c.data_home : "(unset)");
    EXPECT_EQ(*dir, c.expected);
    EXPECT_FALSE(fs::exists(*dir)) << "nothing is created here";
  }
}

TEST(PathsTest, DownloadsFolderFromUserDirs) {
  const fs::path home = std::getenv("HOME");
  const fs::path config = kelvaro_test::fresh_dir("config");
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.c_str());
  // A value counts only if it is absolute or starts with $HOME as a whole word, so "dl" and
  // "$HOMER/x" give the default. Quotes are optional and a backslash escapes the next character:
  // my \"dl\" in the file becomes my "dl".
  struct Case {
    const char* name;
    std::optional<std::string> file;
    fs::path expected;
  } cases[] = {
      {"no file", std::nullopt, home / "Downloads"},
      {"relative to home",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home / "Téléchargements"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"", "/srv/downloads"},
      {"blanks around =", "  XDG_DOWNLOAD_DIR = \"$HOME/dl\"\n", home / "dl"},
      {"escaped quote and blank", "XDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\"\"\n", home / "my \"dl\""},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/raw\n", home / "raw"},
      {"relative path ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", home / "Downloads"},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"/srv/x\"\n", home / "Downloads"},
      {"other entries only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Downloads"},
      {"$HOMER is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMER/x\"\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so that the row without one really finds none; removing a
    // missing file is no error.
    fs::remove(config / "user-dirs.dirs");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before downloads_dir reads it.
    if (c.file) std::ofstream(config / "user-dirs.dirs") << *c.file;
    EXPECT_EQ(platform::paths::downloads_dir(), c.expected) << c.name;
  }
}

// The locale is the first non-empty one of LC_ALL, LC_MESSAGES and LANG, cut before its "." or
// "@". Entries of LANGUAGE go in front of it: zh_TW:en with en_US.UTF-8 gives zh_TW, en, en_US. If
// the locale is C, POSIX or not set at all, LANGUAGE is ignored and the list is empty.
TEST(PathsTest, PreferredLanguagesFollowGettext) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", {"zh_CN"}},
      {"zh_TW:en", nullptr, nullptr, "en_US.UTF-8", {"zh_TW", "en", "en_US"}},
      {"zh_TW::fr", nullptr, nullptr, "de_DE", {"zh_TW", "fr", "de_DE"}},
      {nullptr, "ja_JP.UTF-8", "fr_FR", "de_DE", {"ja_JP"}},
      {nullptr, "", "fr_FR@euro", "de_DE", {"fr_FR"}},
      {"zh_CN", "C", nullptr, "zh_CN.UTF-8", {}},
      {"zh_CN", nullptr, nullptr, "C.UTF-8", {}},
      {"zh_CN", nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // All four are set in every row, nulls included, so that the locale of whoever runs the tests
    // cannot leak into a result.
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(platform::paths::preferred_languages(), c.expected)
        << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
}
