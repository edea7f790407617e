/*
 * Checks directory creation and bounded file reading against the real filesystem, in temp paths
 * that carry the process id so concurrent runs do not collide. WriteFileAtomic supplies the files,
 * and ModeOf reads back the permission bits to compare. Cleanup comes last in each test, so a
 * failed ASSERT leaves files behind.
 */
#include "pkg/util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace qov {
namespace {

// The mask drops the file-type bits of st_mode. If stat fails, the zeroed struct makes this return
// 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MakeDirs, CreatesEveryLevelWithTheModeWhateverTheUmask) {
  auto root = std::filesystem::temp_directory_path() / ("qov-mkdirs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // This umask would cut a plain mkdir's 0755 to 0700. It is process-wide, so it is restored
  // before any ASSERT can return early.
  mode_t old = ::umask(077);
  auto made = MakeDirs((root / "a" / "b").string(), 0755);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  for (auto p : {root, root / "a", root / "a" / "b"}) EXPECT_EQ(ModeOf(p.string()), 0755u) << p;

  // An existing directory keeps its mode; a file in the way is an error.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  EXPECT_TRUE(MakeDirs(root.string(), 0755));
  EXPECT_EQ(ModeOf(root.string()), 0700u);
  ASSERT_TRUE(WriteFileAtomic((root / "f").string(), "x", 0600));
  auto blocked = MakeDirs((root / "f" / "g").string(), 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (root / "f").string() + ": not a directory");
  std::filesystem::remove_all(root);
}

TEST(ReadFile, RefusesAFileOverTheBoundAndReadsOneAtIt) {
  auto path = (std::filesystem::temp_directory_path() /
               ("qov-readfile-" + std::to_string(::getpid()))).string();
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100, 'x'), 0600));
  auto at = ReadFile(path, 100);
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at.value().size(), 100u);
  auto over = ReadFile(path, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::kLimit);
  EXPECT_EQ(over.error().message(), path + " is 100 bytes, over 99");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qov
