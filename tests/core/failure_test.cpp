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

// A file saved into a folder the person chose: the folder is what they know.
TEST(PlainSaveReason, NamesTheChosenFolder) {
  testing::TempDir dir;
  const std::string to = dir.file("family/tree.ged");
  const std::string family = dir.file("family");
  struct Case {
    std::errc error;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {std::errc::no_space_on_device, "the disk that holds " + dir.path() + " is full"},
           {std::errc::permission_denied, "you don't have permission to save in " + family},
           {std::errc::no_such_file_or_directory, "the folder " + family + " isn't there"},
           {std::errc::file_too_large, "tree.ged is too large for the disk that holds " + dir.path()},
           {std::errc::read_only_file_system, "the disk that holds " + dir.path() + " is read-only"},
           {std::errc::no_such_device, "no such device"},
       }) {
    EXPECT_EQ(plainSaveReason(std::make_error_code(c.error), to), c.expected);
  }
}

}  // namespace
}  // namespace quorvel
