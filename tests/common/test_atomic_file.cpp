#include "atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "temp_dir.h"

namespace fs = std::filesystem;
using tarvik::testing::TempDir;

TEST(AtomicFile, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.write("state.json", "old");
  EXPECT_EQ(tarvik::write_file_atomically(target, "{\"new\": true}\n"), "");
  EXPECT_EQ(tarvik::testing::read_file(target), "{\"new\": true}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AFailureNamesTheFileAndKeepsTheOldContent) {
  TempDir dir;
  // A folder where the file should go cannot be replaced by a file.
  fs::create_directory(dir.path() / "taken");
  const std::string failure = tarvik::write_file_atomically(dir.path() / "taken", "x");
  EXPECT_NE(failure.find("taken"), std::string::npos) << failure;
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A missing folder fails at the open.
  EXPECT_NE(tarvik::write_file_atomically(dir.path() / "missing" / "f.json", "x"), "");
}

TEST(AtomicFile, TemporaryNamesAreUniqueWithinTheProcess) {
  std::set<fs::path> names;
  for (int i = 0; i < 100; ++i) names.insert(tarvik::unique_temp_path("simAPI_input.json"));
  EXPECT_EQ(names.size(), 100u);
}
