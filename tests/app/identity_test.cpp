/*
 * Tests the device-token store and the local identity helpers against private configuration
 * folders. The cases cover where the token path resolves, which file contents load as a token, how
 * saves write and how they fail, and what local_ip and local_hostname report. Cases that need root
 * or namespaces run in a child process and skip when the privilege is missing.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>

#include "relay/identity.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace veltrok {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_in_child;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Returns permission bits only, or 0 when stat fails, so a missing path fails any mode comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Every case runs against a private configuration home.
class TokenStore : public ::testing::Test {
 protected:
  TempDir home;
  // Members are built in declaration order, so home exists before XDG_CONFIG_HOME is pointed at
  // it.
  ScopedEnv xdg{"XDG_CONFIG_HOME", home.path().c_str()};
  fs::path dir = home.path() / "veltrok";
  fs::path file = dir / "device.token";
};

TEST_F(TokenStore, PathIsUnderXdgConfigHomeAndFolderIsPrivate) {
  // Just asking for the path creates the folder with mode 0700, as the next checks show.
  EXPECT_EQ(token_path(), file);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(TokenStore, LoadsTrimmedContentOrNothing) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> loaded;
  };
  // A loaded token is the content trimmed of white space at both ends. It is nullopt when nothing
  // remains or the bytes are not valid UTF-8.
  const Case cases[] = {
      {"plain", "abc123", "abc123"},
      {"trailing line feed", "abc123\n", "abc123"},
      {"surrounding unicode spaces", "\xC2\xA0\t tok\r\n\xE2\x80\x83", "tok"},
      {"inner spaces kept", " a b ", "a b"},
      {"only white space", "  \n\t\r\n ", std::nullopt},
      {"empty", "", std::nullopt},
      {"invalid utf-8", "tok\xff\xfe", std::nullopt},
      {"overlong encoding", "\xC0\xAF", std::nullopt},
      {"utf-8 surrogate", "\xED\xA0\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir);
    write_file(file, c.content);
    EXPECT_EQ(load_token(), c.loaded) << c.name;
  }
  // Removing the file last checks that a missing file loads nothing.
  fs::remove(file);
  EXPECT_EQ(load_token(), std::nullopt) << "missing file";
}

TEST_F(TokenStore, SaveWritesBytesUnchangedOwnerOnly) {
  fs::create_directories(dir);
  write_file(file, "\xff old, not utf-8");
  fs::permissions(file, fs::perms(0644));
  // Bytes reach the disk unchanged, surrounding spaces included; only loading trims.
  save_token(" new-token \n");
  EXPECT_EQ(read_file(file), " new-token \n");
  // The earlier 0644 mode is replaced by owner-only 0600.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load_token(), "new-token");

  // Saving empty content writes an empty file, which then loads as nothing.
  save_token("");
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(load_token(), std::nullopt);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(TokenStore, UnusableFolderGivesPathAndSilentNoOps) {
  // A plain file where the folder should be: nothing can be created there.
  fs::remove_all(dir);
  // A file sitting at the folder's path stops the folder from being made. token_path still returns
  // the usual path, the save does nothing, and the blocking file is left untouched.
  write_file(dir, "in the way");
  EXPECT_EQ(token_path(), file);
  save_token("tok");
  EXPECT_EQ(load_token(), std::nullopt);
  EXPECT_EQ(read_file(dir), "in the way");
}

// A save that fails half-way (here: the file-size limit) leaves the old token.
TEST_F(TokenStore, FailedSaveKeepsPreviousToken) {
  save_token("previous-token");
  auto outcome = run_in_child([] {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child, so the child can still report done.
    std::signal(SIGXFSZ, SIG_IGN);
    // A four-byte file-size limit makes the longer replacement fail partway through the write.
    rlimit lim{4, 4};
    setrlimit(RLIMIT_FSIZE, &lim);
    save_token("a-much-longer-replacement-token");
    return std::string("done");
  });
  ASSERT_EQ(outcome.output, "done");
  // The parent still reads the old token and finds a single entry in the folder.
  EXPECT_EQ(read_file(file), "previous-token");
  EXPECT_EQ(load_token(), "previous-token");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(ConfigDir, FollowsXdgThenHomeThenUserDatabase) {
  TempDir tmp;
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path().c_str());
    EXPECT_EQ(config_dir(), tmp.path());
  }
  {
    // A relative XDG_CONFIG_HOME is not trusted.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    ScopedEnv home("HOME", tmp.path().c_str());
    // With the relative XDG value ignored, HOME plus ".config" is used.
    EXPECT_EQ(config_dir(), tmp.path() / ".config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // An empty HOME counts as unset, so the home from the user database is used.
    ScopedEnv home("HOME", "");
    auto dir = config_dir();
    ASSERT_TRUE(dir.has_value()) << "the user database has a home for this user";
    EXPECT_EQ(dir->filename(), ".config");
  }
}

// With no HOME, no XDG folder and no user-database entry, the token lives in
// "veltrok" under the working directory.
TEST(ConfigDir, FallsBackToWorkingDirectory) {
  // Only root can switch to a user id that has no database entry, so other users skip.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a database entry";
  TempDir tmp;
  // Opening all permission bits lets the unprivileged child write into the folder.
  fs::permissions(tmp.path(), fs::perms::all);
  auto outcome = run_in_child([&] {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    // A setup failure returns a marker of its own, so the comparison below fails visibly.
    if (chdir(tmp.path().c_str()) != 0 || setgid(54321) != 0 || setuid(54321) != 0) return std::string("setup");
    save_token("tok");
    return token_path().string() + "|" + load_token().value_or("none");
  });
  // The fallback path is relative, so it is reported with a leading "./".
  EXPECT_EQ(outcome.output, "./veltrok/device.token|tok");
  EXPECT_EQ(read_file(tmp.path() / "veltrok" / "device.token"), "tok");
}

TEST(LocalIp, IsDottedQuad) {
  in_addr addr{};
  // inet_pton returns 1 only for a valid IPv4 dotted-quad string.
  EXPECT_EQ(inet_pton(AF_INET, local_ip().c_str(), &addr), 1);
}

TEST(LocalIp, NoRouteGivesLoopbackAtOnce) {
  auto outcome = run_in_child([] {
    // A fresh network namespace has no routes, so local_ip must answer with loopback without
    // waiting.
    if (unshare(CLONE_NEWNET) != 0) return std::string("skip");
    return local_ip();
  });
  if (outcome.output == "skip") GTEST_SKIP() << "cannot make a network namespace (needs root)";
  EXPECT_EQ(outcome.output, "127.0.0.1");
}

TEST(LocalHostname, ReportsSystemNameOrFallback) {
  char buf[256] = {};
  // Passing sizeof buf - 1 keeps a terminating zero even when the name fills the buffer.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(local_hostname(), buf);

  auto outcome = run_in_child([] {
    if (unshare(CLONE_NEWUTS) != 0) return std::string("skip");
    // A host name that is not valid UTF-8 must make local_hostname return its fallback name.
    const char bad[] = "host\xff\xfe";
    if (sethostname(bad, sizeof bad - 1) != 0) return std::string("skip");
    return local_hostname();
  });
  if (outcome.output == "skip") GTEST_SKIP() << "cannot set a host name (needs root)";
  EXPECT_EQ(outcome.output, "VELTROK-HOST");
}

}  // namespace
}  // namespace veltrok
