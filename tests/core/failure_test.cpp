#include "core/failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "small_disk.h"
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

// A missing folder or a failing disk is told as what it is, never as a
// permission; permission only where the system really refuses it.
TEST(PlainWriteReason, AMissingFolderIsNotTakenForAPermission) {
  if (const char* subject = testing::testSubject()) {
    // A folder of root's that this user may enter but not change.
    const std::string file = std::string(subject) + "/catalog.db";
    EXPECT_EQ(plainWriteReason("Couldn't open " + file + ": unable to open database file", file),
              "you don't have permission to change " + file);
    return;
  }
  testing::TempDir dir;
  const std::string gone = dir.path() + "/Drive/QuorvelInk";
  const std::string file = gone + "/catalog.db";
  for (const std::string& message : {"Couldn't open " + file + ": unable to open database file",
                                     std::string("Permission denied"), std::string("disk I/O error")})
    EXPECT_EQ(plainWriteReason(message, file), "the folder " + gone + " isn't there") << message;
  for (const std::errc code : {std::errc::permission_denied, std::errc::io_error,
                               std::errc::no_such_file_or_directory})
    EXPECT_EQ(plainWriteReason(std::make_error_code(code), file), "the folder " + gone + " isn't there");
  EXPECT_EQ(placeProblem(dir.path() + "/catalog.db"), std::nullopt);
  EXPECT_TRUE(needsRestart("the folder " + gone + " isn't there"));
  EXPECT_FALSE(needsRestart("the disk that holds " + gone + " is full"));
  EXPECT_FALSE(needsRestart("you don't have permission to change " + file));

  if (::geteuid() == 0) {
    // Root may change anything: SQLite's refusal there has another cause.
    EXPECT_EQ(plainWriteReason("unable to open database file", dir.path() + "/catalog.db"), "catalog.db couldn't be opened");
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    EXPECT_TRUE(testing::runAsOrdinaryUser(dir.path()));
  }
}

// A disk that gives read errors makes SQLite report a sound catalog as
// damaged (a short read is taken for a file that ends there): the disk is
// told, whatever SQLite's words, also for a file whose pages were read
// before the disk went.
TEST(PlainWriteReason, ADiskThatGivesReadErrorsIsNotTakenForDamage) {
  testing::FailingDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::string folder = disk.path() + "/QuorvelInk";
  const std::string file = folder + "/catalog.db";
  std::filesystem::create_directories(folder);
  testing::writeFile(file, std::string(3 << 20, 'x'));
  EXPECT_EQ(plainWriteReason("database disk image is malformed", file), "catalog.db is damaged");
  EXPECT_EQ(placeProblem(file), std::nullopt);
  // Its pages held in the system's cache, as a catalog's are while it is read.
  const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  void* pages = ::mmap(nullptr, std::size_t{3} << 20, PROT_READ, MAP_SHARED, held, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mlock(pages, std::size_t{3} << 20), 0) << std::strerror(errno);
  disk.fail();
  const std::string told = "the disk that holds " + folder + " gives read errors";
  for (const char* message : {"database disk image is malformed", "file is not a database", "disk I/O error",
                              "database disk image is malformed in: SELECT * FROM items"})
    EXPECT_EQ(plainWriteReason(message, file), told) << message;
  EXPECT_EQ(plainWriteReason(std::make_error_code(std::errc::io_error), file), told);
  ::munmap(pages, std::size_t{3} << 20);
  ::close(held);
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
           {std::errc::invalid_argument, "invalid argument"},
       }) {
    EXPECT_EQ(plainSaveReason(std::make_error_code(c.error), to), c.expected);
  }
  // In a shared folder with the sticky bit, a name another user's file holds is theirs to replace.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  std::filesystem::create_directories(family);
  ::chmod(family.c_str(), 01777);
  testing::writeFile(to, "their tree");
  ASSERT_EQ(::chown(to.c_str(), 65534, 65534), 0);
  for (const std::errc error : {std::errc::operation_not_permitted, std::errc::permission_denied})
    EXPECT_EQ(plainSaveReason(std::make_error_code(error), to),
              "the name tree.ged in " + family + " is taken by another user's file");
}

}  // namespace
}  // namespace quorvel
