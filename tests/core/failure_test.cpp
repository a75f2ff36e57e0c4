#include "core/failure.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvel {
namespace {

TEST(PlainWriteReason, SaysWhyAWriteFailedInPlainWords) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/catalog.db";
  const std::string missing = dir.path() + "/thumbs/ab/cd.jpg";
  struct Case {
    std::string message;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"database or disk is full", file, "the disk that holds " + dir.path() + " is full"},
      {"database or disk is full in: VACUUM INTO ?", file, "the disk that holds " + dir.path() + " is full"},
      // The nearest folder that exists names the disk.
      {"No space left on device", missing, "the disk that holds " + dir.path() + " is full"},
      {"attempt to write a readonly database", file, "catalog.db is write-protected, so nothing can be saved to it"},
      {"Read-only file system", file, "the disk that holds " + dir.path() + " is read-only"},
      {"database disk image is malformed", file, "catalog.db is damaged"},
      {"file is not a database", file, "catalog.db is damaged"},
      {"database is locked", file, "another program is using catalog.db"},
      {"disk I/O error", file, "the disk that holds " + dir.path() + " couldn't be written to"},
      {"something unheard of", file, "something unheard of"},
  };
  for (const Case& c : cases) EXPECT_EQ(plainWriteReason(c.message, c.path), c.expected) << c.message;

  EXPECT_EQ(plainWriteReason(std::make_error_code(std::errc::no_space_on_device), file),
            "the disk that holds " + dir.path() + " is full");
  EXPECT_EQ(plainWriteReason(std::make_error_code(std::errc::read_only_file_system), file),
            "the disk that holds " + dir.path() + " is read-only");
  EXPECT_EQ(plainWriteReason(std::make_error_code(std::errc::permission_denied), file),
            "you don't have permission to change " + file);
}

}  // namespace
}  // namespace quorvel
