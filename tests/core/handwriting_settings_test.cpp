/*
 * Exercises HandwritingSettings, which holds a reader program path, model paths, GPU and tiling
 * values, and keeps them as JSON under the data root. Each test that touches disk first opens a
 * ScopedDataRoot, so filePath, load and save work in a fresh folder. load reads the file through
 * fromJson and yields the defaults when fromJson rejects it. The tests pin the strict reading
 * rules, and the sorted, pretty output that leaves absent optionals out. They also cover what save
 * does when its folder is gone or unwritable, the isComplete checks against files on disk and
 * recorded download sizes, and the clamping done by the tiling accessors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/handwriting_engine.h"
#include "core/paths.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// With no file in the fresh root, load must equal a default-constructed record. The field checks
// pin the default numbers themselves, so a changed default shows up here and not only through
// equality.
TEST(HandwritingSettings, MissingFileGivesDefaults) {
  testing::ScopedDataRoot root;
  EXPECT_EQ(HandwritingSettings::filePath(), root.path() + "/handwriting.json");
  HandwritingSettings s = HandwritingSettings::load();
  EXPECT_EQ(s, HandwritingSettings{});
  EXPECT_FALSE(s.serverPath || s.modelPath || s.mmprojPath);
  EXPECT_EQ(s.gpuLayers, 99);
  EXPECT_DOUBLE_EQ(s.maxSqueeze, 1.2);
  EXPECT_EQ(s.tileHeight, 850);
  EXPECT_EQ(s.overlap, 200);
  EXPECT_EQ(s.tileTimeoutSeconds, 900);
  EXPECT_FALSE(s.measuredSecondsPerTile || s.measuredLoadSeconds);
  EXPECT_TRUE(s.skipBlankTiles);
}

// One input file for the read test, and whether fromJson accepts it.
struct ReadCase {
  const char* name;
  const char* json;
  bool readable;  // false: the whole file is ignored
};

TEST(HandwritingSettings, ReadsEachFileOrFallsBackWhole) {
  // Each unreadable case carries a valid gpuLayers of 0 beside its one bad value. Since the
  // default is 99, getting the defaults back proves the whole file was dropped, not just the bad
  // key.
  const ReadCase cases[] = {
      {"onlyGpuLayers", R"({"gpuLayers": 0})", true},
      {"nullPath", R"({"modelPath": null, "tileHeight": 600})", true},
      {"unknownKeysIgnored", R"({"colour": "blue", "tileHeight": 600})", true},
      {"integralFloatForInteger", R"({"tileHeight": 600.0})", true},
      {"integerForDouble", R"({"maxSqueeze": 2, "tileHeight": 600})", true},
      {"textForInteger", R"({"gpuLayers": 0, "tileHeight": "850"})", false},
      {"fractionForInteger", R"({"gpuLayers": 0, "tileHeight": 850.5})", false},
      {"integerOutOfRange", R"({"gpuLayers": 0, "tileHeight": 9223372036854775808})", false},
      {"numberForText", R"({"gpuLayers": 0, "serverPath": 5})", false},
      {"numberForFlag", R"({"gpuLayers": 0, "skipBlankTiles": 1})", false},
      {"textForDouble", R"({"gpuLayers": 0, "maxSqueeze": "1.2"})", false},
      {"notAnObject", R"([{"gpuLayers": 0}])", false},
      {"notJson", R"({"gpuLayers": 0,)", false},
      {"empty", "", false},
  };
  for (const ReadCase& c : cases) {
    // A new root per case keeps one case's file from being seen by the next.
    testing::ScopedDataRoot root;
    testing::writeFile(HandwritingSettings::filePath(), c.json);
    HandwritingSettings s = HandwritingSettings::load();
    // load only shows its result after reading the file, so fromJson is asked directly whether the
    // same text is accepted.
    EXPECT_EQ(HandwritingSettings::fromJson(c.json).has_value(), c.readable) << c.name;
    if (!c.readable) {
      EXPECT_EQ(s, HandwritingSettings{}) << c.name;
      continue;
    }
    // No readable case sets these keys (a null modelPath counts as absent), so they must keep
    // their defaults.
    EXPECT_FALSE(s.modelPath) << c.name;
    EXPECT_TRUE(s.skipBlankTiles) << c.name;
    EXPECT_EQ(s.overlap, 200) << c.name;
  }
  // A file with one key must differ from the defaults in gpuLayers alone.
  auto only = HandwritingSettings::fromJson(R"({"gpuLayers": 0})");
  ASSERT_TRUE(only);
  HandwritingSettings want;
  want.gpuLayers = 0;
  EXPECT_EQ(*only, want);
  // 600.0 has no fraction, so it is taken as the integer 600; the integer 2 is accepted for the
  // double maxSqueeze.
  EXPECT_EQ(HandwritingSettings::fromJson(R"({"tileHeight": 600.0})")->tileHeight, 600);
  EXPECT_DOUBLE_EQ(HandwritingSettings::fromJson(R"({"maxSqueeze": 2})")->maxSqueeze, 2.0);
}

// A number no setting can be (a crafted backup's) keeps the default, and the rest of the file is read.
TEST(HandwritingSettings, NumbersBeyondTheirBoundsKeepTheirDefaults) {
  const HandwritingSettings defaults;
  for (const char* text : {
           R"({"gpuLayers": -9223372036854775808, "tileHeight": 0, "overlap": -5, "tileTimeoutSeconds": 0,
               "maxSqueeze": -1, "measuredSecondsPerTile": -1e300, "measuredLoadSeconds": 1e300})",
           R"({"gpuLayers": 9223372036854775807, "tileHeight": 9223372036854775807, "overlap": 9223372036854775807,
               "tileTimeoutSeconds": 9223372036854775807, "maxSqueeze": 1e308, "measuredSecondsPerTile": 1e19,
               "measuredLoadSeconds": -0.5})",
       }) {
    // Inserting after the opening brace adds a valid path to each case. A matching path with
    // default numbers then shows the out-of-bound numbers were dropped while the rest of the file
    // was kept.
    const std::string withPath = std::string(text).insert(1, R"("serverPath": "/opt/reader", )");
    const std::optional<HandwritingSettings> read = HandwritingSettings::fromJson(withPath);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->serverPath, "/opt/reader");
    HandwritingSettings want = defaults;
    want.serverPath = "/opt/reader";
    EXPECT_EQ(*read, want) << text;
  }
  // Large but accepted values (a day of 86400 s per tile, a one-second timeout) must be read
  // exactly as written.
  const auto edge = HandwritingSettings::fromJson(
      R"({"gpuLayers": 10000, "tileHeight": 100000, "measuredSecondsPerTile": 86400, "tileTimeoutSeconds": 1})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->gpuLayers, 10000);
  EXPECT_EQ(edge->tileHeight, 100000);
  EXPECT_EQ(edge->measuredSecondsPerTile, 86400);
  EXPECT_EQ(edge->tileTimeoutSeconds, 1);
}

TEST(HandwritingSettings, WritesOnlyPresentKeysSortedAndPretty) {
  testing::ScopedDataRoot root;
  // The defaults produce the six non-optional keys in alphabetical order, indented by two spaces,
  // with no trailing newline. The unset paths and measurements are left out.
  HandwritingSettings{}.save();
  EXPECT_EQ(testing::readFile(HandwritingSettings::filePath()),
            "{\n"
            "  \"gpuLayers\": 99,\n"
            "  \"maxSqueeze\": 1.2,\n"
            "  \"overlap\": 200,\n"
            "  \"skipBlankTiles\": true,\n"
            "  \"tileHeight\": 850,\n"
            "  \"tileTimeoutSeconds\": 900\n"
            "}");

  // A null path reads as absent, and the next save leaves the key out.
  testing::writeFile(HandwritingSettings::filePath(), R"({"modelPath": null, "gpuLayers": 0})");
  HandwritingSettings fromNull = HandwritingSettings::load();
  fromNull.save();
  // Searching the whole text for the key name shows it is gone, not written as null.
  EXPECT_EQ(testing::readFile(HandwritingSettings::filePath()).find("modelPath"), std::string::npos);
}

TEST(HandwritingSettings, FullRecordRoundTrips) {
  testing::ScopedDataRoot root;
  // Every field is moved off its default, including a non-ASCII path, a negative gpuLayers and
  // skipBlankTiles false. Equality after load therefore checks that each field survives the write.
  HandwritingSettings s;
  s.serverPath = "/data/runtime/llama-server";
  s.modelPath = "/data/models/reader ü.gguf";
  s.mmprojPath = "/data/models/mmproj.gguf";
  s.gpuLayers = -1;
  s.maxSqueeze = 1.35;
  s.tileHeight = 700;
  s.overlap = 150;
  s.tileTimeoutSeconds = 60;
  s.measuredSecondsPerTile = 12.3;
  s.measuredLoadSeconds = 4.5;
  s.skipBlankTiles = false;
  s.save();
  EXPECT_EQ(HandwritingSettings::load(), s);

  std::string text = testing::readFile(HandwritingSettings::filePath());
  // All eleven keys, in the alphabetical order save must keep.
  const char* order[] = {"gpuLayers", "maxSqueeze", "measuredLoadSeconds", "measuredSecondsPerTile",
                         "mmprojPath", "modelPath", "overlap", "serverPath", "skipBlankTiles",
                         "tileHeight", "tileTimeoutSeconds"};
  std::size_t last = 0;
  for (const char* key : order) {
    // Matching the newline, two-space indent and trailing colon ties each hit to a top-level key
    // line, so a key name inside a path value cannot match.
    std::size_t at = text.find(std::string("\n  \"") + key + "\": ");
    ASSERT_NE(at, std::string::npos) << key;
    // Each key must start after the one before it. last begins at 0, and no key can sit at 0
    // because the text opens with a brace.
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(root.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
}

TEST(HandwritingSettings, SaveIntoVanishedFolderChangesNothing) {
  testing::TempDir dir;
  // The root is pointed at a folder that is then removed, so save finds no directory to write
  // into.
  std::string gone = dir.file("gone");
  QuorvelPaths::useRoot(gone);
  fs::remove_all(gone);
  HandwritingSettings{}.save();  // nothing thrown, nothing made
  // save must not recreate the missing root.
  EXPECT_FALSE(fs::exists(gone));

  // An unwritable replacement keeps the old file whole.
  testing::ScopedDataRoot root;
  HandwritingSettings first;
  first.gpuLayers = 7;
  first.save();
  ::chmod(root.path().c_str(), 0500);
  // With the root made read-only (0500), this save of the defaults cannot create its file there.
  HandwritingSettings second;
  second.save();
  ::chmod(root.path().c_str(), 0700);
  // root ignores directory permissions, so the old value is only expected to survive for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_EQ(HandwritingSettings::load().gpuLayers, 7);
  }
}

TEST(HandwritingSettings, IsCompleteNeedsAnExecutableServerAndBothModelFiles) {
  testing::TempDir dir;
  const std::string server = dir.file("llama-server"), model = dir.file("m.gguf"),
                    proj = dir.file("p.gguf"), plain = dir.file("plain");
  // The server is a shell script made executable with 0755. plain is a regular file with no
  // execute bits, for the not-executable case.
  testing::writeFile(server, "#!/bin/sh\n");
  ::chmod(server.c_str(), 0755);
  testing::writeFile(model, "m");
  testing::writeFile(proj, "p");
  testing::writeFile(plain, "x");
  ::chmod(plain.c_str(), 0644);

  struct Case {
    const char* name;
    std::optional<std::string> server, model, proj;
    bool complete;
  };
  // Each failing case breaks exactly one of the three paths: absent, empty, not executable, a
  // folder, or a file that does not exist.
  const Case cases[] = {
      {"allThere", server, model, proj, true},
      {"noServer", std::nullopt, model, proj, false},
      {"noModel", server, std::nullopt, proj, false},
      {"noProjector", server, model, std::nullopt, false},
      {"emptyServer", std::string(), model, proj, false},
      {"emptyModel", server, std::string(), proj, false},
      {"emptyProjector", server, model, std::string(), false},
      {"serverNotExecutable", plain, model, proj, false},
      {"serverIsFolder", dir.path(), model, proj, false},
      {"modelMissing", server, dir.file("missing.gguf"), proj, false},
      {"projectorMissing", server, model, dir.file("missing.gguf"), false},
  };
  for (const Case& c : cases) {
    HandwritingSettings s;
    s.serverPath = c.server;
    s.modelPath = c.model;
    s.mmprojPath = c.proj;
    EXPECT_EQ(s.isComplete(), c.complete) << c.name;
  }

  // Checked anew: a model deleted after the install makes the settings incomplete.
  HandwritingSettings s;
  s.serverPath = server;
  s.modelPath = model;
  s.mmprojPath = proj;
  ASSERT_TRUE(s.isComplete());
  fs::remove(model);
  EXPECT_FALSE(s.isComplete());
}

// A reader in `dir`: its program, and the paths of its model "m.gguf" and
// projector "p.gguf", which the test writes.
HandwritingSettings readerIn(const testing::TempDir& dir) {
  HandwritingSettings s;
  s.serverPath = dir.file("llama-server");
  s.modelPath = dir.file("m.gguf");
  s.mmprojPath = dir.file("p.gguf");
  // Only the server is written here; each test writes the model and projector contents it needs.
  testing::writeFile(*s.serverPath, "#!/bin/sh\n");
  ::chmod(s.serverPath->c_str(), 0755);
  return s;
}

// Mended fault: a model file of 0 bytes, or one cut short, counted as
// installed ("Installed · about 0 s per piece") because only its existence
// was checked.
TEST(HandwritingSettings, AnEmptyOrCutShortModelIsNotInstalled) {
  // The fresh root gives modelDir a place for installed.json that this test alone controls.
  testing::ScopedDataRoot root;
  testing::TempDir dir;
  const HandwritingSettings s = readerIn(dir);
  const std::string model = *s.modelPath, proj = *s.mmprojPath;
  testing::writeFile(proj, "projector");
  testing::writeFile(model, "");
  EXPECT_FALSE(s.isComplete()) << "0 bytes";
  // The download recorded the sizes of what it installed.
  fs::create_directories(QuorvelPaths::modelDir());
  // The record gives the model 10 bytes and the projector 9, the lengths of GGUF_whole and
  // projector. GGUF_half, at 9 bytes, is one byte short.
  testing::writeFile(QuorvelPaths::modelDir() + "/installed.json",
                     nlohmann::json{{"modelPath", model}, {"modelBytes", 10}, {"mmprojPath", proj}, {"mmprojBytes", 9}}.dump());
  testing::writeFile(model, "GGUF_half");
  EXPECT_FALSE(s.isComplete()) << "cut short";
  testing::writeFile(model, "GGUF_whole");
  EXPECT_TRUE(s.isComplete()) << "whole";
  // Once sizes are recorded, a file larger than its record also fails, not only a shorter one.
  testing::writeFile(proj, "projector and more");
  EXPECT_FALSE(s.isComplete()) << "projector of another size";
}

// A recorded size no download makes is no record: the model is judged as if
// none were recorded, never "cut short" for good by a number out of range.
TEST(HandwritingSettings, RecordedSizesOutOfRangeAreNoRecord) {
  testing::ScopedDataRoot root;
  testing::TempDir dir;
  const HandwritingSettings s = readerIn(dir);
  const std::string model = *s.modelPath;
  // The model is 10 bytes, so a recorded 11 is the one case here that marks it cut short.
  testing::writeFile(model, "GGUF_whole");
  testing::writeFile(*s.mmprojPath, "projector");
  fs::create_directories(QuorvelPaths::modelDir());
  struct Case {
    const char* name;
    nlohmann::json size;
    bool complete;
  };
  // Negative, zero, 2^41, both 64-bit limits, 1e300 and text are all treated as no record, so the
  // 10-byte model passes on those rows.
  const Case cases[] = {
      {"the size it has", 10, true},
      {"a size it lacks", 11, false},
      {"negative", -1, true},
      {"none", 0, true},
      {"beyond a terabyte", std::int64_t{1} << 41, true},
      {"the 64-bit limit", std::numeric_limits<std::int64_t>::max(), true},
      {"beyond 64 bits", std::numeric_limits<std::uint64_t>::max(), true},
      {"1e300", 1e300, true},
      {"text", "10", true},
  };
  for (const Case& c : cases) {
    // The record names only the model, and the projector with no recorded size still passes in the
    // complete rows.
    testing::writeFile(QuorvelPaths::modelDir() + "/installed.json",
                       nlohmann::json{{"modelPath", model}, {"modelBytes", c.size}}.dump());
    EXPECT_EQ(s.isComplete(), c.complete) << c.name;
    // whyIncomplete must give no reason when the settings are complete. For a short model, the
    // reason names the file by its file name alone, not its full path.
    EXPECT_EQ(s.whyIncomplete(), c.complete ? std::nullopt
                                            : std::optional<std::string>("The handwriting model file m.gguf is cut short."))
        << c.name;
  }
}

TEST(HandwritingSettings, TilingValuesNeverExplodeTheTiler) {
  struct Case {
    const char* name;
    double squeeze;
    std::int64_t height, overlap;
    double wantSqueeze;
    std::int64_t wantHeight, wantOverlap;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A squeeze that is zero, negative, NaN or infinite falls back to 1.2, and a tiny positive one
  // is raised to 0.25. Heights of 10 and -850 become 850 while 60 is kept. An overlap at or above
  // the effective height becomes half of it (850 gives 425, 60 gives 30), and a negative overlap
  // becomes 0.
  const Case cases[] = {
      {"defaultsKept", 1.2, 850, 200, 1.2, 850, 200},
      {"ownValuesKept", 2.5, 1200, 300, 2.5, 1200, 300},
      {"zeroSqueeze", 0, 850, 200, 1.2, 850, 200},
      {"negativeSqueeze", -1, 850, 200, 1.2, 850, 200},
      {"nanSqueeze", std::nan(""), 850, 200, 1.2, 850, 200},
      {"infiniteSqueeze", inf, 850, 200, 1.2, 850, 200},
      {"tinySqueeze", 1e-9, 850, 200, 0.25, 850, 200},
      {"overlapEqualsHeight", 1.2, 850, 850, 1.2, 850, 425},
      {"overlapAboveHeight", 1.2, 850, 5000, 1.2, 850, 425},
      {"negativeOverlap", 1.2, 850, -10, 1.2, 850, 0},
      {"heightTooSmall", 1.2, 10, 5, 1.2, 850, 5},
      {"heightNegative", 1.2, -850, 200, 1.2, 850, 200},
      {"heightAtLeast", 1.2, 60, 200, 1.2, 60, 30},
  };
  for (const Case& c : cases) {
    HandwritingSettings s;
    s.maxSqueeze = c.squeeze;
    s.tileHeight = c.height;
    s.overlap = c.overlap;
    // The accessors derive their values from the stored fields on each call, and the clamped value
    // is what the tiler receives.
    EXPECT_DOUBLE_EQ(s.tilingMaxSqueeze(), c.wantSqueeze) << c.name;
    EXPECT_EQ(s.tilingTileHeight(), c.wantHeight) << c.name;
    EXPECT_EQ(s.tilingOverlap(), c.wantOverlap) << c.name;
    // The stored values stay as they are.
    EXPECT_EQ(s.tileHeight, c.height) << c.name;
    EXPECT_EQ(s.overlap, c.overlap) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
