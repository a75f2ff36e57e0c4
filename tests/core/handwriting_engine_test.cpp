#include "core/handwriting_engine.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/paths.h"
#include "handwriting_fixture.h"
#include "small_disk.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::FakeReader;
using testing::GeneratedPage;

// Tile folders go to a temporary folder of the test's own, to see that
// every read removes its folder.
class ScopedTempFolder {
 public:
  // The old TMPDIR is saved before it is replaced, so the destructor can put back exactly what was
  // there, including its absence.
  ScopedTempFolder() {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so TMPDIR points back to the old place before this
  // folder is deleted; an unset old value is unset again rather than set to an empty string.
  ~ScopedTempFolder() { old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR"); }
  const std::string& path() const { return dir_.path(); }
  // The tile folders in it now.
  std::vector<fs::path> tileFolders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.is_directory() && entry.path().filename().string().starts_with("quorvel-tiles"))
        out.push_back(entry.path());
    return out;
  }

 private:
  // Declared before old_ and built before the constructor body runs, so its path exists when
  // TMPDIR is set to it.
  testing::TempDir dir_;
  std::optional<std::string> old_;
};

LlamaServer::Timing quick() {
  LlamaServer::Timing t;
  t.startTimeout = 20;
  return t;
}

// Rounding follows the table: 89 s gives 1 min and 90 s gives 2 min, so halves go up; up to 3599 s
// the text stays in minutes (60 min), and 7325 s is 2 h 2 min with the 5 s dropped.
TEST(HandwritingEngine, Pretty) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  } cases[] = {{-5, "-5 s"}, {0, "0 s"},      {59, "59 s"},       {60, "1 min"},      {89, "1 min"},
               {90, "2 min"}, {3599, "60 min"}, {3600, "1 h 0 min"}, {7325, "2 h 2 min"}};
  for (const Case& c : cases) EXPECT_EQ(HandwritingEngine::pretty(c.seconds), c.want) << c.seconds;
}

// With no measured time per tile there is no estimate at all; a zero width also gives none.
TEST(HandwritingEngine, EstimatesFromTheMeasuredTimePerTile) {
  testing::ScopedDataRoot root;
  HandwritingSettings s;
  HandwritingEngine engine(s);
  EXPECT_EQ(engine.estimateSeconds(1000, 500), std::nullopt);
  s.measuredSecondsPerTile = 5;
  engine.setSettings(s);
  // Read as 2000 x 1000: 2 columns, 2 rows, 20 s, and 10 s to load.
  EXPECT_EQ(engine.estimateSeconds(1000, 500), 30);
  EXPECT_EQ(engine.estimateSeconds(0, 500), std::nullopt);
  s.measuredLoadSeconds = 3.7;
  engine.setSettings(s);
  // 2000 x 2600 needs 2 columns and 4 rows, so 8 tiles at 5 s give 40 s; the measured 3.7 s load
  // replaces the unmeasured 10 s, and 43.7 comes back as 43, so the fraction is dropped rather
  // than rounded.
  EXPECT_EQ(engine.estimateSeconds(2000, 2600), 43);  // 8 tiles, 40 s + 3.7
}

TEST(HandwritingEngine, StatusAndInstall) {
  FakeReader reader;
  HandwritingEngine engine(HandwritingSettings{});
  EXPECT_EQ(engine.status(), "Not installed yet");
  EXPECT_FALSE(engine.isAvailable());

  HandwritingSettings want = reader.settings();
  // The 900 passed here becomes the tile height; maxSqueeze is not passed and keeps its default of
  // 1.2.
  engine.useInstalled(*want.serverPath, *want.modelPath, *want.mmprojPath, std::nullopt, 900);
  EXPECT_TRUE(engine.isAvailable());
  HandwritingSettings got = engine.settings();
  EXPECT_EQ(got.modelPath, want.modelPath);
  EXPECT_EQ(got.tileHeight, 900);
  EXPECT_EQ(got.maxSqueeze, 1.2);
  // Loading the settings from disk gives the same values, so useInstalled saves what it sets.
  EXPECT_EQ(HandwritingSettings::load(), got);  // saved
  // Where the model runs is known once the server has started.
  EXPECT_EQ(engine.status(), "model.gguf");

  engine.updateSettings([](HandwritingSettings& s) {
    s.gpuLayers = 0;
    s.measuredSecondsPerTile = 4.5;
  });
  // A measured 4.5 s per tile is shown as about 5 s, and gpuLayers of 0 is reported as processor
  // only without any offload figure.
  EXPECT_EQ(engine.status(), "model.gguf · processor only · about 5 s per piece on this computer");
}

TEST(HandwritingEngine, StatusSaysWhereTheModelRuns) {
  using Offload = LlamaServer::Offload;
  FakeReader reader;  // the files the settings name
  HandwritingSettings s = reader.settings();
  HandwritingSettings cpu = s;
  cpu.gpuLayers = 0;
  HandwritingSettings timed = s;
  timed.measuredSecondsPerTile = 4.5;
  struct Case {
    HandwritingSettings settings;
    std::optional<Offload> offload;
    std::string want;
  };
  // A zero gpuLayers setting wins over any reported offload, an offload of 0 layers reads as
  // processor only whatever the total, and a full offload (23 of 23) says just GPU while a partial
  // one gives both counts.
  const Case cases[] = {
      {HandwritingSettings{}, Offload{23, 23}, "Not installed yet"},
      {s, std::nullopt, "model.gguf"},
      {cpu, std::nullopt, "model.gguf · processor only"},
      {s, Offload{0, 23}, "model.gguf · processor only"},
      {s, Offload{0, 0}, "model.gguf · processor only"},
      {cpu, Offload{23, 23}, "model.gguf · processor only"},
      {s, Offload{23, 23}, "model.gguf · GPU"},
      {s, Offload{12, 23}, "model.gguf · GPU for 12 of 23 layers"},
      {timed, std::nullopt, "model.gguf · about 5 s per piece on this computer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HandwritingEngine::statusText(c.settings, c.offload), c.want) << c.want;
}

TEST(HandwritingEngine, StatusFollowsTheStartUpOutputOfTheServer) {
  FakeReader reader(json{{"stderr", "load_tensors: offloaded 0/23 layers to GPU\n"}});
  HandwritingEngine engine(reader.settings());
  engine.server().setTiming(quick());
  EXPECT_EQ(engine.status(), "model.gguf");
  // complete() starts the server, and its start-up output turns the status into processor only.
  engine.complete(std::nullopt, "hi", 10);
  EXPECT_EQ(engine.status(), "model.gguf · processor only");
  // Another server may run elsewhere: not known until it starts.
  engine.useInstalled(*reader.settings().serverPath, *reader.settings().modelPath,
                      *reader.settings().mmprojPath);
  EXPECT_EQ(engine.status(), "model.gguf");
}

// Per the three cases, greeting and assistant chatter, turn markers and lines holding only a quote
// sign are dropped; trailing spaces go while leading spaces and a quoted line stay.
TEST(HandwritingEngine, CleansTileAnswers) {
  EXPECT_EQ(HandwritingEngine::cleanTileAnswer("Hello\nsome words  \n  leading words"),
            (std::vector<std::string>{"some words", "  leading words"}));
  EXPECT_EQ(HandwritingEngine::cleanTileAnswer("Hello there\r\nHELLO\r\n  hi THERE \n\n"),
            (std::vector<std::string>{"Hello there"}));
  EXPECT_EQ(HandwritingEngine::cleanTileAnswer("a start_of_turn b\n  >  \n> quoted\nHow are you?\n"
                                               "I am a helpful assistant\nend"),
            (std::vector<std::string>{"> quoted", "end"}));
}

const std::vector<std::string> kLetter = {
    "Dear Sir I write to you from the harbour town of Wells today",
    "where the fishing boats came home very late again last night",
    "with fresh fish and plenty of news from the far northern isles",
    "we hope this letter finds you well and happy in the new house",
    "yours very truly and with warm regards from John Baker",
};

// Members are built in the order declared, so the page and the folder exist before path writes the
// scan into that folder, and TMPDIR already points at temp when a read starts.
struct PageRead {
  FakeReader reader;
  testing::TempDir dir;
  ScopedTempFolder temp;
  GeneratedPage page{kLetter, 2000, 2600};
  std::string path = page.write(dir.file("letter.png"));
};

TEST(HandwritingEngine, ReadsAPageTileByTile) {
  PageRead t;
  HandwritingSettings s = t.reader.settings();
  json replies = testing::repliesFor(t.page, t.path, s, t.dir.file("plan"));
  // A 2000 x 2600 page is cut into 2 x 4 tiles; the five lines fill only the top two rows, so 4 of
  // the 8 tiles are blank and get no reply.
  ASSERT_EQ(replies.size(), 4u);  // the text fills the top two rows; the other 4 cells are blank
  for (const json& r : replies) ASSERT_FALSE(r["content"].get<std::string>().empty());
  t.reader.setScenario({{"replies", replies}});
  HandwritingEngine engine(s);
  engine.server().setTiming(quick());

  std::vector<HandwritingProgress> reports;
  OcrResult result = engine.readPage(t.path, [&](const HandwritingProgress& p) { reports.push_back(p); });
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.lines, kLetter);
  EXPECT_EQ(result.engine, "handwriting-gemma");
  EXPECT_TRUE(result.uncertain.empty());
  EXPECT_EQ(engine.lastError(), std::nullopt);
  EXPECT_TRUE(t.temp.tileFolders().empty());

  ASSERT_GE(reports.size(), 6u);
  EXPECT_EQ(reports.front().message, "Cutting the page into pieces…");
  // The last report counts all 4 read tiles out of 4 and comes at the stitching step.
  EXPECT_EQ(reports.back(), (HandwritingProgress{4, 4, 0, 0, "Stitching the pieces together…"}));
  auto first = std::find_if(reports.begin(), reports.end(),
                            [](const HandwritingProgress& p) { return p.message.rfind("Reading", 0) == 0; });
  ASSERT_NE(first, reports.end());
  EXPECT_EQ(first->message, "Reading piece 1 of 4 (4 blank skipped)");  // no time measured yet
  EXPECT_EQ(first->total, 4);
  EXPECT_EQ(std::next(first)->message.rfind("Reading piece 2 of 4 (4 blank skipped)", 0), 0u);

  // The request carries the prompt and the tile as a JPEG.
  json request = json::parse(testing::readFile(t.reader.record("fake-request-1.json")));
  EXPECT_NE(request.dump().find("Transcribe every word"), std::string::npos);
  EXPECT_EQ(request["max_tokens"], 300);

  // A successful read stores its measured time per tile in the engine's settings.
  ASSERT_TRUE(engine.settings().measuredSecondsPerTile);
  std::string report = testing::readFile(HandwritingEngine::lastReadLogPath());
  // The whole seconds the tiles took: 0 here, more on a loaded machine.
  const std::string head = t.path + "\n2000x2600 → 2x4 tiles, squeeze 1.23, ";
  EXPECT_EQ(report.rfind(head, 0), 0u) << report;
  const std::size_t seconds = report.find(" s\n\n--- row 1 col 1\nDear", head.size());
  ASSERT_NE(seconds, std::string::npos) << report;
  EXPECT_EQ(report.substr(head.size(), seconds - head.size()).find_first_not_of("0123456789"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\n=== merged\n" + kLetter[0] + "\n"), std::string::npos);
  EXPECT_EQ(report.find("needs a look"), std::string::npos);
}

// Mended fault: the tiles went to one fixed folder in the shared temporary
// folder, so another account that made it first could read them, or make
// every page read as holding no handwriting.
TEST(HandwritingEngine, TilesGoToAFolderOfThisUsersOwn) {
  PageRead t;
  // A file with the fixed tile folder name is made first, so a read that relied on that name could
  // not write its tiles there.
  testing::writeFile(t.temp.path() + "/quorvel-tiles", "taken by another account");
  HandwritingSettings s = t.reader.settings();
  t.reader.setScenario({{"replies", testing::repliesFor(t.page, t.path, s, t.dir.file("plan"))}});
  HandwritingEngine engine(s);
  engine.server().setTiming(quick());
  std::vector<fs::perms> seen;  // of the tile folders while the first tile is read
  OcrResult result = engine.readPage(t.path, [&](const HandwritingProgress& p) {
    if (p.message.rfind("Reading piece 1 ", 0) == 0)
      for (const fs::path& folder : t.temp.tileFolders()) seen.push_back(fs::status(folder).permissions());
  });
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.lines, kLetter);
  // Exactly one tile folder exists during the read, and only its owner can read, write or enter
  // it.
  EXPECT_EQ(seen, std::vector<fs::perms>{fs::perms::owner_all});
  EXPECT_TRUE(t.temp.tileFolders().empty());
}

// A reading that was killed leaves its tile folder, pieces of a private page, in the temporary
// folder: the next reading removes it. Only a folder provably a reading's own goes, and only
// when no reading holds it.
TEST(HandwritingEngine, TheTileFoldersOfKilledReadingsGoAtTheNextReading) {
  PageRead t;
  // Each planted folder holds a tile-like file and, when marked, a marker file; mode 0700 matches
  // the folders a reading makes.
  auto plant = [&](const std::string& name, bool marked) {
    const std::string folder = t.temp.path() + "/" + name;
    testing::writeFile(folder + "/tile01_r1c1.jpg", "a piece of someone's letter");
    if (marked) testing::writeFile(folder + "/.quorvel-tiles", "");
    ::chmod(folder.c_str(), 0700);
    return folder;
  };
  const std::string dead = plant("quorvel-tiles-Dead01", true);
  const std::vector<std::string> kept = {
      plant("quorvel-tiles-Live01", true),  // a reading still running holds its lock
      plant("quorvel-tiles-NoMrk1", false),
      plant("quorvel-tiles-mine", true),  // not a name a reading makes
      plant("quorvel-tiles-Other1", true),
  };
  // An exclusive flock held on this folder for the whole read stands for a reading still running.
  const int held = ::open(kept[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Only root can give a folder to another owner, so the other-owner case is set up, and later
  // checked, only when running as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(kept[3]))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(kept[3].c_str(), 65534, 65534), 0);
  }
  const std::string elsewhere = plant("elsewhere", true);
  // A link whose name matches a reading's folder points to a folder elsewhere; the read must not
  // follow it and delete the target's contents.
  fs::create_directory_symlink(elsewhere, t.temp.path() + "/quorvel-tiles-Link01");

  HandwritingSettings s = t.reader.settings();
  t.reader.setScenario({{"replies", testing::repliesFor(t.page, t.path, s, t.dir.file("plan"))}});
  HandwritingEngine engine(s);
  engine.server().setTiming(quick());
  EXPECT_EQ(engine.readPage(t.path).error, std::nullopt);

  // Only the marked, unlocked, own, properly named folder is removed; every other planted folder
  // keeps its tile.
  EXPECT_FALSE(fs::exists(dead));
  for (const std::string& folder : kept) {
    if (folder == kept[3] && !root) continue;
    EXPECT_EQ(testing::readFile(folder + "/tile01_r1c1.jpg"), "a piece of someone's letter") << folder;
  }
  EXPECT_EQ(testing::readFile(elsewhere + "/tile01_r1c1.jpg"), "a piece of someone's letter");
  ::close(held);
}

// Mended fault: a tile that could not be written was left out silently, and
// the page read as holding no handwriting.
TEST(HandwritingEngine, ATileThatCannotBeWrittenFailsTheRead) {
  // A 4096 byte disk is too small for the tiles; where such a disk cannot be mounted the test is
  // skipped rather than failed.
  testing::SmallDisk small(4096);
  if (!small.mounted()) GTEST_SKIP() << small.whyNot();
  PageRead t;
  const std::string full = small.path();
  ::setenv("TMPDIR", full.c_str(), 1);  // ScopedTempFolder puts the old value back
  HandwritingEngine engine(t.reader.settings());
  engine.server().setTiming(quick());
  OcrResult result = engine.readPage(t.path);
  EXPECT_TRUE(result.lines.empty());
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("Couldn't write the pieces of the page for reading: "
                                        "the disk that holds " + full))
      << *result.error;
  EXPECT_TRUE(result.error->ends_with(" is full.")) << *result.error;
  // The failure comes before the reader is launched, and the full disk is left empty, so no
  // partial tiles remain.
  EXPECT_EQ(t.reader.launches(), 0);
  EXPECT_TRUE(fs::is_empty(full));
}

TEST(HandwritingEngine, OutcomesWithoutText) {
  PageRead t;
  HandwritingEngine unset(HandwritingSettings{});
  // Without settings the read ends with a plain error before the scan is opened.
  EXPECT_EQ(unset.readPage(t.path).error, "The handwriting reader isn't set up.");

  HandwritingEngine engine(t.reader.settings());
  engine.server().setTiming(quick());
  testing::writeFile(t.dir.file("broken.jpg"), "not a picture");
  EXPECT_EQ(engine.readPage(t.dir.file("broken.jpg")).error, "Couldn't open the scan.");

  // A blank page: no tiles, no error, and the server is not started.
  GeneratedPage blank({}, 2000, 2600);
  // A blank page yields no tiles, so the reader is never launched and no error is set.
  OcrResult result = engine.readPage(blank.write(t.dir.file("blank.png")));
  EXPECT_TRUE(result.lines.empty());
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(t.reader.launches(), 0);
  EXPECT_EQ(engine.lastError(), std::nullopt);
  EXPECT_TRUE(t.temp.tileFolders().empty());

  // Only chatter comes back.
  t.reader.setScenario({{"replies", {{{"content", "Hello\n```\n```"}}}}});
  result = engine.readPage(t.path);
  EXPECT_TRUE(result.lines.empty());
  EXPECT_EQ(result.error, std::nullopt);
  // Answers that clean down to nothing leave the result without error but set lastError, so the
  // page is not reported as failed.
  EXPECT_EQ(engine.lastError(), "The model returned nothing.");
}

TEST(HandwritingEngine, ServerDyingDuringATile) {
  PageRead t;
  HandwritingSettings s = t.reader.settings();
  json replies = testing::repliesFor(t.page, t.path, s, t.dir.file("plan"));
  // Tile 2 kills the server, which then refuses to start again.
  t.reader.setScenario({{"onceOnly", true}, {"replies", {replies[0], {{"crash", true}}}}});
  HandwritingEngine engine(s);
  engine.server().setTiming(quick());
  OcrResult result = engine.readPage(t.path);
  EXPECT_EQ(result.error, std::nullopt);
  // The first tile's lines, merged alone.
  EXPECT_EQ(result.lines, HandwritingEngine::cleanTileAnswer(replies[0]["content"].get<std::string>()));
  EXPECT_FALSE(result.lines.empty());
  // One restart at most, refused (the controller may notice the death only
  // after the remaining tiles failed).
  EXPECT_LE(t.reader.launches(), 2);

  // Nothing read before the failure: the tile's failure is the error.
  FakeReader again(json{{"onceOnly", true}, {"replies", {{{"crash", true}}}}});
  HandwritingEngine second(again.settings());
  second.server().setTiming(quick());
  result = second.readPage(t.path);
  EXPECT_TRUE(result.lines.empty());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(second.lastError(), result.error);
}

TEST(HandwritingEngine, CancelledDuringATile) {
  PageRead t;
  // Each tile would take 30 s, so only the stop request can end the read within the 20 s bound
  // checked below.
  t.reader.setScenario({{"replies", {{{"content", "slow words here"}, {"delaySeconds", 30}}}}});
  HandwritingEngine engine(t.reader.settings());
  engine.server().setTiming(quick());
  std::stop_source stop;
  std::atomic<bool> reading{false};
  // The stop is requested only after the first tile is being read and the server has been
  // launched, so it lands inside a request rather than before one.
  std::jthread canceller([&] {
    eventually([&] { return reading.load() && t.reader.launches() > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(engine.readPage(
                   t.path,
                   [&](const HandwritingProgress& p) {
                     if (p.message.rfind("Reading piece 1", 0) == 0) reading = true;
                   },
                   stop.get_token()),
               Cancelled);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20);
  EXPECT_TRUE(t.temp.tileFolders().empty());
  // A cancelled read stores no timing and writes no last-read log.
  EXPECT_FALSE(engine.settings().measuredSecondsPerTile);
  EXPECT_FALSE(fs::exists(HandwritingEngine::lastReadLogPath()));
}

// Mended fault: a settings change made while a page is read (the reader
// installed anew) was lost when the read stored its timing from a copy.
TEST(HandwritingEngine, ChangeDuringAReadIsKept) {
  PageRead t;
  HandwritingSettings s = t.reader.settings();
  json replies = testing::repliesFor(t.page, t.path, s, t.dir.file("plan"));
  // Each reply is delayed 0.3 s so the read is still under way when the settings change.
  for (json& r : replies) r["delaySeconds"] = 0.3;
  t.reader.setScenario({{"replies", replies}});
  testing::writeFile(t.dir.file("other-model.gguf"), "{}");
  HandwritingEngine engine(s);
  engine.server().setTiming(quick());
  std::atomic<bool> changed{false};
  OcrResult result = engine.readPage(t.path, [&](const HandwritingProgress& p) {
    // exchange makes the change run once, on the first report of piece 2.
    if (p.message.rfind("Reading piece 2", 0) == 0 && !changed.exchange(true)) {
      // The update runs on another thread and is joined inside the progress callback, so it would
      // hang if the engine held a lock that updateSettings needs while reporting progress.
      std::thread([&] {
        engine.updateSettings([&](HandwritingSettings& live) { live.modelPath = t.dir.file("other-model.gguf"); });
      }).join();
    }
  });
  EXPECT_EQ(result.lines, kLetter);
  HandwritingSettings after = engine.settings();
  // The new model path survives, and the read's timing is added to it rather than written over it
  // from an older copy.
  EXPECT_EQ(after.modelPath, t.dir.file("other-model.gguf"));
  EXPECT_TRUE(after.measuredSecondsPerTile);
  EXPECT_EQ(HandwritingSettings::load(), after);
}

TEST(HandwritingEngine, CompleteNeedsTheReader) {
  testing::ScopedDataRoot root;
  HandwritingEngine engine(HandwritingSettings{});
  try {
    // With nothing installed, complete() throws a Failure with a plain message instead of starting
    // a server.
    engine.complete(std::nullopt, "hi", 10);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "The reader that runs on this computer isn't installed yet.");
  }
  FakeReader reader(json{{"replies", {{{"content", "an answer"}}}}});
  HandwritingEngine ready(reader.settings());
  ready.server().setTiming(quick());
  EXPECT_EQ(ready.complete("system", "question", 320), "an answer");
  json request = json::parse(testing::readFile(reader.record("fake-request-1.json")));
  // The token limit passed to complete() is sent as max_tokens, and the temperature is always 0.
  EXPECT_EQ(request["max_tokens"], 320);
  EXPECT_EQ(request["temperature"], 0);
}

}  // namespace
}  // namespace quorvel
