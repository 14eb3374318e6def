#include "own_fix_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "path_text.h"
#include "temp_dir.h"

namespace tarvik::map {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

OwnFix fix_at(double lat, double lon, double t) { return OwnFix{lat, lon, 3500.0, 120.0, 271.5, t}; }

void write_fix(const fs::path& folder, long long pid, const OwnFix& fix) {
  fs::create_directories(folder);
  std::ofstream(own_fix_share_file(folder, pid), std::ios::binary) << own_fix_share_text(fix);
}

TEST(OwnFixShare, FolderIsBesideTheProgramLogs) {
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "LOCALAPPDATA") return "/home/pilot/local";
    return std::nullopt;
  };
  EXPECT_EQ(own_fix_share_folder(env), fs::path("/home/pilot/local") / "Tarvik" / "own_fix");
  EXPECT_EQ(own_fix_share_file("/f", 4242), fs::path("/f") / "own_fix.4242.json");
}

TEST(OwnFixShare, TextReadsBackAndAnythingElseIsNoFix) {
  const OwnFix fix{47.26, -11.39, 35000.0, 451.5, 359.9, 1767225600.25};
  EXPECT_EQ(read_own_fix_share_text(own_fix_share_text(fix)), fix);
  const OwnFix tower{48.35, 11.79, 1487.0, 0.0, 260.0, 5.0, true};
  EXPECT_EQ(read_own_fix_share_text(own_fix_share_text(tower)), tower);
  EXPECT_EQ(read_own_fix_share_text(R"({"latitude": 1, "longitude": 2, "time": 3})"), (OwnFix{1, 2, 0, 0, 0, 3}));
  const char* bad[] = {
      "",
      "{",
      "[]",
      "null",
      R"({"latitude": 1, "longitude": 2})",                      // no time
      R"({"latitude": 91, "longitude": 2, "time": 3})",          // out of range
      R"({"latitude": 1, "longitude": -180.5, "time": 3})",      // out of range
      R"({"latitude": "1", "longitude": 2, "time": 3})",         // a text
      R"({"latitude": 1e999, "longitude": 2, "time": 3})",       // past a double: no JSON
      R"({"latitude": 1, "longitude": 2, "time": 3} trailing)",  // not one value
  };
  for (const char* text : bad) EXPECT_FALSE(read_own_fix_share_text(text)) << text;
}

TEST(OwnFixShare, WriterPublishesWithdrawsAndTakesItsFileAlong) {
  TempDir dir;
  // Made on the first write; a profile named outside the ANSI code page works too.
  const fs::path folder = dir.path() / path_from_utf8("Jos\u00e9 \u0141\u00f3d\u017a \u6771\u4eac") / "Tarvik" / "own_fix";
  OwnFixReader reader(folder);
  EXPECT_FALSE(reader.read(1000.0));  // no folder: no client
  fs::path file;
  {
    OwnFixWriter writer(folder);
    file = writer.file();
    writer.publish(fix_at(47.0, 11.0, 999.0));
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(writer.last_error(), "");
    EXPECT_EQ(reader.read(1000.0), fix_at(47.0, 11.0, 999.0));
    writer.publish(fix_at(47.1, 11.0, 1000.0));
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(reader.read(1001.0), fix_at(47.1, 11.0, 1000.0));
    writer.withdraw();
    ASSERT_TRUE(writer.flush());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(reader.read(1001.0));
    writer.publish(fix_at(47.2, 11.0, 1002.0));
    ASSERT_TRUE(writer.flush());
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(folder));  // no temporary file left either
}

TEST(OwnFixShare, ReaderKeepsToOneClientWhileItIsFreshAndSkipsWhatIsNoFix) {
  TempDir dir;
  const fs::path folder = dir.path();
  OwnFixReader reader(folder);
  write_fix(folder, 1, fix_at(10.0, 10.0, 100.0));
  write_fix(folder, 2, fix_at(20.0, 20.0, 103.0));
  EXPECT_EQ(reader.read(104.0)->latitude, 20.0);  // the freshest
  write_fix(folder, 1, fix_at(10.0, 10.0, 105.0));
  EXPECT_EQ(reader.read(106.0)->latitude, 20.0);  // no jump while the one followed is fresh
  EXPECT_EQ(reader.read(113.5)->latitude, 10.0);  // 2 is stale now: the other client
  EXPECT_FALSE(reader.read(115.5));               // both stale

  // Files that give no fix, or too much of one, are passed over.
  TempDir other;
  OwnFixReader second(other.path());
  other.write("own_fix.3.json", "{");
  other.write("own_fix.4.json", own_fix_share_text(fix_at(1.0, 1.0, 500.0)));  // from the future
  other.write("own_fix.5.json", own_fix_share_text(fix_at(2.0, 2.0, 99.0)) + std::string(SHARED_FIX_MAX_BYTES, ' '));
  other.write("own_fix.6.json.6-1.tmp", own_fix_share_text(fix_at(3.0, 3.0, 99.0)));  // a write under way
  other.write("fix.7.json", own_fix_share_text(fix_at(4.0, 4.0, 99.0)));
  fs::create_directory(other.path() / "own_fix.8.json");
  EXPECT_FALSE(second.read(100.0));
  other.write("own_fix.9.json", own_fix_share_text(fix_at(5.0, 5.0, 99.0)));
  EXPECT_EQ(second.read(100.0)->latitude, 5.0);
}

TEST(OwnFixShare, AMomentWithoutAReadableFileKeepsTheFixUntilItGoes) {
  TempDir dir;
  OwnFixReader reader(dir.path());
  write_fix(dir.path(), 1, fix_at(10.0, 10.0, 100.0));
  ASSERT_TRUE(reader.read(101.0));
  // As while the writer renames its next file into place on Windows: the file gives nothing.
  std::ofstream(own_fix_share_file(dir.path(), 1), std::ios::binary) << "{";
  EXPECT_EQ(reader.read(102.0), fix_at(10.0, 10.0, 100.0));
  EXPECT_FALSE(reader.read(111.0));  // no longer fresh
  write_fix(dir.path(), 1, fix_at(10.0, 10.0, 112.0));
  ASSERT_TRUE(reader.read(112.5));
  fs::remove(own_fix_share_file(dir.path(), 1));  // withdrawn: gone at once
  EXPECT_FALSE(reader.read(113.0));
}

TEST(OwnFixShare, AReaderThatReadsAllTheTimeNeverLosesTheFixWhileItIsRewritten) {
  TempDir dir;
  OwnFixWriter writer(dir.path());
  writer.publish(fix_at(1.0, 1.0, 1000.0));
  ASSERT_TRUE(writer.flush());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, lost{0};
  std::thread reader_thread([&] {
    OwnFixReader reader(dir.path());
    while (!done) {
      const auto fix = reader.read(1000.5);
      ++reads;
      if (!fix || fix->latitude != 1.0) ++lost;
    }
  });
  for (int i = 1; i <= 200; ++i) {
    writer.publish(fix_at(1.0, 1.0, 1000.0 + i * 1e-4));
    ASSERT_TRUE(writer.flush());
  }
  done = true;
  reader_thread.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  // A write the reader's opens refused (Windows) is made good by the next one.
  writer.publish(fix_at(2.0, 2.0, 1000.1));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(writer.last_error(), "");
  EXPECT_EQ(OwnFixReader(dir.path()).read(1000.5), fix_at(2.0, 2.0, 1000.1));
}

TEST(OwnFixShare, WriterRemovesFilesThatCrashedClientsLeft) {
  TempDir dir;
  write_fix(dir.path(), 11, fix_at(1.0, 1.0, 1.0));
  write_fix(dir.path(), 12, fix_at(1.0, 1.0, 1.0));
  const fs::path old_temp = dir.write("own_fix.13.json.13-2.tmp", "{");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(own_fix_share_file(dir.path(), 11), long_ago);
  fs::last_write_time(old_temp, long_ago);
  const fs::path unrelated = dir.write("notes.txt", "x");
  fs::last_write_time(unrelated, long_ago);
  OwnFixWriter writer(dir.path());
  writer.publish(fix_at(2.0, 2.0, 2.0));
  ASSERT_TRUE(writer.flush());
  EXPECT_FALSE(fs::exists(own_fix_share_file(dir.path(), 11)));
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(own_fix_share_file(dir.path(), 12)));  // another client's, still running
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(writer.file()));
}

}  // namespace
}  // namespace tarvik::map
