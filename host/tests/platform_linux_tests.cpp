// Tests of platform_linux.cpp (the X11 window list is checked against a real display by tests/host/window_tests.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "platform/platform.hpp"

using namespace tagarel;

namespace {
// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(PlatformLinux, Identity) {
  EXPECT_EQ(platform::name(), "linux");
  // The user's id is part of the key, so two users of one machine get different keys.
  EXPECT_EQ(platform::instanceKey("app.x.Y"), "app.x.Y." + std::to_string(::getuid()));
  EXPECT_EQ(platform::instanceChannel("/run/user/7", "k"), "/run/user/7/k.sock");
  EXPECT_EQ(platform::runningAsAdministrator(), ::geteuid() == 0);
  EXPECT_EQ(platform::browserProcessId(), static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(platform::setBorderColour(0, 59, 165, 93));
}

TEST(PlatformLinux, InstallReplacesTheExecutableWhole) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tagarel-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string exe = (dir / "tagarel").string();
  // The unnamed stream closes at the end of this statement, so "old" is on disk before the first
  // install.
  std::ofstream(exe) << "old";

  // Only a Linux executable is installed; anything else leaves the old file as it was.
  for (const std::string other : {"MZ\x90 windows", "#!/bin/sh\n", ""}) {
    try {
      platform::installUpdate(other, exe);
      // Records the failure without leaving the loop, so the file's content is still checked
      // below.
      ADD_FAILURE() << "installed " << other;
    } catch (const CommandError& e) {
      EXPECT_STREQ(e.what(), "the update is not a Linux executable");
    }
    EXPECT_EQ(readFile(exe), "old");
  }

  // The literal is split because a hex escape takes every hex digit after it: the E of ELF would
  // otherwise join \x7F.
  EXPECT_EQ(platform::installUpdate("\x7F"
                                    "ELF new",
                                    exe),
            AfterInstall::Restart);
  EXPECT_EQ(readFile(exe),
            "\x7F"
            "ELF new");
  // The old file was created by a plain stream, without the execute bit, so the bit must come from
  // the install.
  EXPECT_TRUE((std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file is left";
  std::filesystem::remove_all(dir);
  // The bytes begin as an ELF file does, so the refusal comes from the absent folder and not from
  // the check of the file's kind.
  EXPECT_THROW(platform::installUpdate("\x7F"
                                       "ELF",
                                       exe),
               CommandError);  // folder gone: a clear error
}
