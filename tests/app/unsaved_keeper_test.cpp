// The keeper of words typed and not yet saved: one file, rewritten as they
// change and removed once they land; taken back only from a file of this
// user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>

#include "app/unsaved_keeper.h"
#include "app_test_support.h"
#include "small_disk.h"

using namespace quorvel;
using namespace quorvel::app;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

const std::string kArchive = "/archive/catalog.db";

UnsavedEdits text(const std::string& words, const std::string& reason = "catalog.db is damaged") {
  UnsavedEdits edits;
  edits.text = words;
  edits.reason = reason;
  return edits;
}

// A kept file as a run writes it, holding `words` for item 7 of the archive.
std::string keptFile(const std::string& words, std::int64_t written = 1, const std::string& archive = kArchive) {
  const QJsonObject page{{"item", 7}, {"title", "letter"}, {"text", QString::fromStdString(words)}, {"reason", "x"}};
  const QJsonObject kept{{"archive", QString::fromStdString(archive)},
                         {"written", static_cast<qint64>(written)},
                         {"pages", QJsonArray{page}}};
  return QJsonDocument(kept).toJson().toStdString();
}

std::optional<std::string> offered(const std::vector<std::string>& files) {
  UnsavedKeeper keeper(files, kArchive);
  const std::optional<UnsavedEdits> edits = keeper.take(7);
  return edits ? edits->text : std::nullopt;
}

}  // namespace

TEST(UnsavedKeeperTest, OneFileHoldsTheWordsUntilTheCatalogHasThem) {
  TempDir dir;
  const std::vector<std::string> files{dir.file("data/unsaved-edits.json"), dir.file("state/QuorvelInk/kept.json")};
  fs::create_directory(dir.file("data"));
  {
    UnsavedKeeper keeper(files, kArchive);
    keeper.keep(7, "letter", text("Dear Anna"));
    keeper.flush();
    EXPECT_NE(readFile(files[0]).find("Dear Anna"), std::string::npos);
    EXPECT_EQ(modeOf(files[0]), 0600u);
    keeper.keep(7, "letter", text("Dear Anna, the roses"));
    // An older text landing does not let go of the newer one.
    keeper.landed(7, "Dear Anna", std::nullopt);
    keeper.flush();
    EXPECT_NE(readFile(files[0]).find("Dear Anna, the roses"), std::string::npos);
    keeper.landed(7, "Dear Anna, the roses", std::nullopt);
    keeper.flush();
    EXPECT_FALSE(fs::exists(files[0]));

    // Words on their way from a closed page: on the disk only if the program ends before they land.
    keeper.hold(8, "card", text("Happy birthday"));
    keeper.hold(9, "note", text("Milk"));
    keeper.landed(9, "Milk", std::nullopt);
    keeper.flush();
    EXPECT_FALSE(fs::exists(files[0]));
  }
  EXPECT_NE(readFile(files[0]).find("Happy birthday"), std::string::npos);
  EXPECT_EQ(readFile(files[0]).find("Milk"), std::string::npos);

  // Where the data folder takes nothing, the state folder does (made for this user alone).
  fs::remove(files[0]);
  fs::create_directory(files[0]);
  {
    UnsavedKeeper keeper(files, kArchive);
    keeper.keep(7, "letter", text("Dear Anna"));
    EXPECT_EQ(keeper.notOnDisk(), std::nullopt);
    EXPECT_NE(readFile(files[1]).find("Dear Anna"), std::string::npos);
    EXPECT_EQ(modeOf(dir.file("state/QuorvelInk")), 0700u);
    // Taken again by the data folder: the file in the state folder goes, or it would bring back words since changed.
    fs::remove(files[0]);
    keeper.keep(7, "letter", text("Dear Anna, the roses"));
    keeper.flush();
    EXPECT_NE(readFile(files[0]).find("Dear Anna, the roses"), std::string::npos);
    EXPECT_FALSE(fs::exists(files[1]));
    keeper.discard(7);
    keeper.flush();
    EXPECT_FALSE(fs::exists(files[0]));
  }

  // Two files left behind (the newer one where the data folder took nothing): the newer is the story.
  writeFile(files[0], keptFile("older words", 100));
  writeFile(files[1], keptFile("newer words", 200));
  EXPECT_EQ(offered(files), "newer words");
}

TEST(UnsavedKeeperTest, AFileThatIsNotThisUsersAloneIsNotTaken) {
  TempDir dir;
  const std::string file = dir.file("unsaved-edits.json");
  struct Case {
    const char* what;
    std::function<void()> make;
    bool taken;
  };
  const std::vector<Case> cases{
      {"a file of this user's", [&] { writeFile(file, keptFile("Dear Anna")); }, true},
      {"another archive's", [&] { writeFile(file, keptFile("Dear Anna", 1, "/other/catalog.db")); }, false},
      {"a file others may write",
       [&] {
         writeFile(file, keptFile("Dear Anna"));
         fs::permissions(file, fs::perms(0662));
       },
       false},
      {"a link to a file of this user's",
       [&] {
         writeFile(dir.file("elsewhere.json"), keptFile("Dear Anna"));
         fs::create_symlink(dir.file("elsewhere.json"), file);
       },
       false},
      // Opened without waiting for a writer that never comes.
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
      {"someone else's file",
       [&] {
         writeFile(file, keptFile("Dear Anna"));
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.make();
    EXPECT_EQ(offered({file}).has_value(), c.taken);
  }
}

// A disk that takes nothing more: the person is told why, and the words kept
// before stay in their file rather than going with the failed write.
TEST(UnsavedKeeperTest, AWriteThatFailsEverywhereSaysWhyAndLeavesTheOlderWords) {
  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::vector<std::string> files{disk.file("unsaved-edits.json"), disk.file("state/kept.json")};
  UnsavedKeeper keeper(files, kArchive);
  std::string told;
  keeper.setOnNotKept([&told](const std::string& why) { told = why; });
  keeper.keep(7, "letter", text("Dear Anna"));
  keeper.flush();
  disk.fill();
  keeper.keep(7, "letter", text("Dear Anna, " + std::string(200000, 'x')));
  EXPECT_EQ(keeper.notOnDisk(), "the disk that holds " + disk.path() + " is full");
  EXPECT_EQ(told, "the disk that holds " + disk.path() + " is full");
  EXPECT_NE(readFile(files[0]).find("Dear Anna"), std::string::npos);
  EXPECT_EQ(readFile(files[0]).find("xxxx"), std::string::npos);
}
