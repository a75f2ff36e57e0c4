/*
 * Exercises the static helpers of ImageTools on pictures built in memory with libvips and on files
 * written into a per-test temporary folder, after the fixture has started the image library. Each
 * helper is checked on good input: digests, sizes, decoded and shrunk images, thumbnails, JPEG
 * bytes, resizes, crops and brightness figures. Each is also checked for its failure value on
 * missing, non-regular, damaged or oversized input: an empty digest, a zero size, an empty
 * optional, or a thumbnail with no path. Tests on pipes and oversized headers also bound the time
 * taken, so a helper that blocked or decoded would fail rather than pass slowly.
 */
#include "core/image_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "crafted_png.h"
#include "small_disk.h"
#include "test_support.h"

namespace quorvel {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// gtest builds a new fixture object for each test, so every test gets its own TempDir, removed
// with the fixture; the ASSERT in SetUp stops a test before its body when the library cannot be
// started.
class ImageToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ImageTools::ensureStarted()); }
  TempDir dir;
};

// An sRGB picture of one colour with a red block in its stored top-left corner,
// so a test can tell which way it came out.
vips::VImage picture(int width, int height, std::vector<double> rgb = {40, 90, 200}) {
  // new_from_image turns the one-band black image into a constant image with one band per value in
  // rgb; copy_memory renders it into memory so that draw_rect below can paint into it in place.
  vips::VImage image = vips::VImage::black(width, height)
                           .new_from_image(rgb)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation",
                                                             VIPS_INTERPRETATION_sRGB))
                           .copy_memory();
  // The block spans a quarter of each edge from the stored origin: at 64 by 48 it is 16 by 12,
  // which loading at a long edge of 32 halves to 8 by 6, so pixel (2, 2) lies inside it.
  image.draw_rect({255, 0, 0}, 0, 0, width / 4, height / 4,
                  vips::VImage::option()->set("fill", true));
  return image;
}

// Only the first want.size() values are compared, so an extra band in got (an alpha, say) is
// ignored, while a got with fewer values than want fails.
bool near(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  if (got.size() < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  }
  return true;
}

// The cases fix the rule: case does not matter (JPG, HeIc), and only the part after the last dot
// of the file name counts, so archive.jpg.zip is refused. A folder named scans.jpg does not make
// README a scan, a name with no dot is refused, and a name that is only ".png" is taken.
TEST_F(ImageToolsTest, IsSupportedLooksAtTheLastExtensionOnly) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/scans/Letter.JPG", true},       {"/scans/notes.txt", false},
      {"/scans/photo.HeIc", true},       {"/scans/page.tiff", true},
      {"/scans/archive.jpg.zip", false}, {"/scans.jpg/README", false},
      {"/scans/jpg", false},             {"/scans/.png", true},
      {"back.heif", true},               {"/scans/card.bmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageTools::isSupported(c.path), c.want) << c.path;
  // Ten, the same count as the table of savers in EverySupportedTypeLoads, which asserts that it
  // covers every extension.
  EXPECT_EQ(ImageTools::supportedExtensions().size(), 10u);
}

// 2,500,000 bytes read in chunks of 1,048,576 make two full chunks and a third of 402,848 bytes,
// so a digest that dropped or repeated a chunk would differ; the empty file checks that reading no
// bytes still yields a digest.
TEST_F(ImageToolsTest, Sha256OfKnownContents) {
  writeFile(dir.file("empty"), "");
  writeFile(dir.file("abc"), "abc");
  // Longer than two 1 MiB chunks, so the digest spans chunk boundaries.
  writeFile(dir.file("long"), std::string(2'500'000, 'a'));
  EXPECT_EQ(ImageTools::sha256(dir.file("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ImageTools::sha256(dir.file("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ImageTools::sha256(dir.file("long")),
            "38a637965059125eeb67f54c30e7f48a61859a467a800ba09740ba48a924f2b9");
}

// A folder, a named pipe and a missing path all give the empty string; the pipe has no writer, so
// a plain blocking open for reading would wait on it forever.
TEST_F(ImageToolsTest, Sha256OfWhatIsNoRegularFileIsEmpty) {
  std::filesystem::create_directory(dir.file("x.jpg"));
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);
  EXPECT_EQ(ImageTools::sha256(dir.file("missing.jpg")), "");
  EXPECT_EQ(ImageTools::sha256(dir.file("x.jpg")), "");
  EXPECT_EQ(ImageTools::sha256(dir.file("pipe.jpg")), "");  // and returns at once
  // A regular file whose read fails (EIO at offset 0): not the digest of no bytes.
  EXPECT_EQ(ImageTools::sha256("/proc/self/mem"), "");
}

// Runs `read` and says whether it came back within a few seconds. When it
// did not, it is waiting in open() for a writer of the pipe at `fifo`: a
// writer is opened and closed (an end of file at once) until it returns, so
// that the test fails rather than hangs.
bool returnsAtOnce(const std::string& fifo, const std::function<void()>& read) {
  // done is written by the reader thread and polled here without a lock, which the atomic allows;
  // the lambda captures by reference, which holds because the thread is joined before the function
  // returns.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    read();
    done = true;
  });
  // Up to five seconds in 10 ms steps; atOnce records whether read had finished in that window,
  // before any writer was opened to release it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool atOnce = done;
  // Once read is stuck it can only be released from outside: each pass opens and closes a writer,
  // which lets a reader waiting in open() return and then meet end of file.
  while (!done) {
    // With O_NONBLOCK a write-only open of a pipe that no one reads fails at once instead of
    // waiting, so this loop itself never blocks; it retries every 10 ms until the reader has the
    // pipe open.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joined only after done is set, so whatever read wrote through its captures is complete when
  // the caller looks at it.
  reader.join();
  return atOnce;
}

// A named pipe where a scan was (a restored catalog's path, a file swapped in a
// watched folder) is refused at once by every reading of a scan, never waited on.
TEST_F(ImageToolsTest, NamedPipeIsRefusedAtOnceByEveryReading) {
  // The pipe is named letter.jpg so that the extension test passes and only the kind of file can
  // cause the refusal.
  const std::string fifo = dir.file("letter.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string thumbs = dir.file("thumbs");
  struct Case {
    const char* name;
    // True when the helper gave its failure value: an empty digest, a zero PixelSize, an empty
    // image, or a thumbnail without a path.
    std::function<bool()> refused;
  } cases[] = {
      {"sha256", [&] { return ImageTools::sha256(fifo).empty(); }},
      {"dimensions", [&] { return ImageTools::dimensions(fifo) == ImageTools::PixelSize{}; }},
      {"load", [&] { return !ImageTools::load(fifo, 512); }},
      {"makeThumbnail", [&] { return !ImageTools::makeThumbnail(fifo, thumbs, "k", 512).path; }},
  };
  for (const Case& c : cases) {
    bool refused = false;
    // refused is set inside the reader thread and read only after returnsAtOnce has joined it; a
    // helper that waited fails the first expectation and, once released by the writer loop, still
    // has its result checked.
    EXPECT_TRUE(returnsAtOnce(fifo, [&] { refused = c.refused(); })) << c.name << " waited for a writer";
    EXPECT_TRUE(refused) << c.name;
  }
}

// What opening a scan found is told apart: missing, not a file (which kind),
// refused by the system; a regular file opens, and its reopening name reads
// that file even after another is put at the path.
TEST_F(ImageToolsTest, ScanFileTellsWhyItCouldNotOpen) {
  // A missing file and a path through a regular file (file/inside.jpg) are both reported as
  // missing; a pipe, a folder and a device are not regular files, each with its own reason; the
  // empty path counts as missing.
  ASSERT_EQ(::mkfifo(dir.file("pipe.jpg").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder.jpg"));
  writeFile(dir.file("plain.jpg"), "first");
  writeFile(dir.file("file"), "");
  struct Case {
    std::string path;
    ImageTools::ScanProblem problem;
    std::string reason;
  } cases[] = {
      {dir.file("missing.jpg"), ImageTools::ScanProblem::missing, "there is no file at that place"},
      {dir.file("file/inside.jpg"), ImageTools::ScanProblem::missing, "there is no file at that place"},
      {dir.file("pipe.jpg"), ImageTools::ScanProblem::notRegularFile, "it is a named pipe, not a file"},
      {dir.file("folder.jpg"), ImageTools::ScanProblem::notRegularFile, "it is a folder, not a file"},
      {"/dev/null", ImageTools::ScanProblem::notRegularFile, "it is a device, not a file"},
      {"", ImageTools::ScanProblem::missing, "there is no file at that place"},
  };
  for (const Case& c : cases) {
    // A ScanFile that failed is not open and has an empty reopenName, so no later read can follow
    // it to whatever appears at the path.
    const ImageTools::ScanFile file(c.path);
    EXPECT_FALSE(file.isOpen()) << c.path;
    EXPECT_EQ(file.problem(), c.problem) << c.path;
    EXPECT_EQ(file.reason(), c.reason) << c.path;
    EXPECT_EQ(file.reopenName(), "") << c.path;
  }
  // A regular file opens with no reason; after it is renamed away and another file is written at
  // its path, reopenName still reads "first", not "second", so it names the opened file itself
  // rather than the path.
  const ImageTools::ScanFile plain(dir.file("plain.jpg"));
  ASSERT_TRUE(plain.isOpen());
  EXPECT_EQ(plain.reason(), "");
  std::filesystem::rename(dir.file("plain.jpg"), dir.file("moved.jpg"));
  writeFile(dir.file("plain.jpg"), "second");
  EXPECT_EQ(readFile(plain.reopenName()), "first");
}

TEST_F(ImageToolsTest, EverySupportedTypeLoads) {
  const vips::VImage source = picture(64, 48);
  using Save = std::function<void(const std::string&)>;
  // Returns a saver for one compression; source is captured by reference, which holds because
  // every saver runs within this test while source is alive. HEVC is used for heic and AV1 for
  // heif, so both kinds of HEIF file are loaded.
  auto heif = [&](VipsForeignHeifCompression compression) {
    return [&source, compression](const std::string& p) {
      source.heifsave(p.c_str(), vips::VImage::option()->set("compression", compression));
    };
  };
  const std::vector<std::pair<std::string, Save>> types = {
      {"jpg", [&](const std::string& p) { source.jpegsave(p.c_str()); }},
      {"jpeg", [&](const std::string& p) { source.jpegsave(p.c_str()); }},
      {"png", [&](const std::string& p) { source.pngsave(p.c_str()); }},
      {"tif", [&](const std::string& p) { source.tiffsave(p.c_str()); }},
      {"tiff", [&](const std::string& p) { source.tiffsave(p.c_str()); }},
      {"webp", [&](const std::string& p) { source.webpsave(p.c_str()); }},
      {"gif", [&](const std::string& p) { source.gifsave(p.c_str()); }},
      {"heic", heif(VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)},
      {"heif", heif(VIPS_FOREIGN_HEIF_COMPRESSION_AV1)},
      {"bmp",
       [&](const std::string& p) {
         source.magicksave(p.c_str(), vips::VImage::option()->set("format", "bmp"));
       }},
  };
  // With the membership check below, the size equality makes this table and supportedExtensions
  // the same set: an extension added without a saver here fails this assert.
  ASSERT_EQ(types.size(), ImageTools::supportedExtensions().size());
  for (const auto& [ext, save] : types) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(ImageTools::supportedExtensions().count(ext));
    const std::string path = dir.file("scan." + ext);
    ASSERT_NO_THROW(save(path));
    // dimensions gives the stored size, 64 by 48, whatever the format.
    EXPECT_EQ(ImageTools::dimensions(path), (ImageTools::PixelSize{64, 48}));
    // A long edge of 64 asked down to 32 gives a scale of 0.5, so 32 by 24; the tolerance of 40 in
    // the colour checks leaves room for lossy coding, such as JPEG or a GIF palette.
    const auto image = ImageTools::load(path, 32);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 32);
    EXPECT_EQ(image->height(), 24);
    EXPECT_EQ(image->format(), VIPS_FORMAT_UCHAR);
    EXPECT_TRUE(near(image->getpoint(2, 2), {255, 0, 0}, 40));
    // (24, 18) lies outside the red block, which is 8 by 6 at this size, so the base colour must
    // come through.
    EXPECT_TRUE(near(image->getpoint(24, 18), {40, 90, 200}, 40));
  }
}

// Worked cases: 4000 by 3000 at 512 gives a scale of 0.128 and a height of 384. 300 by 200 stays
// as it is at 512 and at 300, its own long edge. For 1000 by 3001 at 1000 the height is the long
// edge, and the width 1000 × 1000 / 3001 = 333.2 comes out as 333.
TEST_F(ImageToolsTest, LoadShrinksToTheLongEdgeAndNeverEnlarges) {
  picture(4000, 3000).jpegsave(dir.file("big.jpg").c_str());
  picture(300, 200).pngsave(dir.file("small.png").c_str());
  picture(1000, 3001).pngsave(dir.file("tall.png").c_str());
  struct Case {
    const char* file;
    int maxLongEdge, width, height;
  } cases[] = {
      {"big.jpg", 512, 512, 384},
      {"small.png", 512, 300, 200},
      {"small.png", 300, 300, 200},
      {"tall.png", 1000, 333, 1000},
  };
  for (const auto& c : cases) {
    const auto image = ImageTools::load(dir.file(c.file), c.maxLongEdge);
    ASSERT_TRUE(image) << c.file;
    EXPECT_EQ(image->width(), c.width) << c.file << " at " << c.maxLongEdge;
    EXPECT_EQ(image->height(), c.height) << c.file << " at " << c.maxLongEdge;
  }
}

TEST_F(ImageToolsTest, QuarterTurnOrientationIsAppliedAndSwapsDimensions) {
  // Stored portrait, 3000 wide and 4000 high, to be shown turned a quarter
  // clockwise: the stored top-left corner ends up at the top right.
  vips::VImage stored = picture(3000, 4000);
  // Orientation 6 is set on the stored image and kept by jpegsave in the file's metadata.
  stored.set(VIPS_META_ORIENTATION, 6);
  stored.jpegsave(dir.file("turned.jpg").c_str());

  // dimensions already reports the shown size, with width and height swapped against the stored
  // 3000 by 4000.
  EXPECT_EQ(ImageTools::dimensions(dir.file("turned.jpg")), (ImageTools::PixelSize{4000, 3000}));
  const auto image = ImageTools::load(dir.file("turned.jpg"), 800);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 800);
  EXPECT_EQ(image->height(), 600);
  // The stored top-left block now sits at the top right, so (790, 10) is red and (10, 10) keeps
  // the base colour.
  EXPECT_TRUE(near(image->getpoint(790, 10), {255, 0, 0}, 40));
  EXPECT_TRUE(near(image->getpoint(10, 10), {40, 90, 200}, 40));
  // A thumbnail written from it stays upright, with no orientation left to re-apply.
  ASSERT_TRUE(ImageTools::saveJpeg(*image, dir.file("thumb.jpg"), 0.8));
  // Had an orientation tag been written along with the turned pixels, dimensions would apply it
  // again and report 600 by 800.
  EXPECT_EQ(ImageTools::dimensions(dir.file("thumb.jpg")), (ImageTools::PixelSize{800, 600}));
}

// A text file named .jpg, a folder named .png and a missing file each give every helper's failure
// value.
TEST_F(ImageToolsTest, UnreadableFilesGiveTheFailureValues) {
  writeFile(dir.file("notes.jpg"), "not an image at all");
  std::filesystem::create_directory(dir.file("folder.png"));
  for (const char* name : {"notes.jpg", "folder.png", "missing.png"}) {
    EXPECT_EQ(ImageTools::dimensions(dir.file(name)), (ImageTools::PixelSize{0, 0})) << name;
    EXPECT_FALSE(ImageTools::load(dir.file(name), 512)) << name;
    const auto thumb = ImageTools::makeThumbnail(dir.file(name), dir.file("thumbs"), "k", 512);
    EXPECT_FALSE(thumb.path) << name;
    // Unlike an oversized image, an unreadable one has no header size to report, so the width is 0
    // too.
    EXPECT_EQ(thumb.width, 0) << name;
  }
}

// 17320² = 299,982,400 pixels is within the budget and 17321² = 300,017,041 is over it, so the
// budget lies between those two products.
TEST_F(ImageToolsTest, HeaderClaimingMorePixelsThanAnyScanIsRefusedBeforeDecoding) {
  // The same kind of file at a small size decodes: only the claimed size is refused.
  testing::writeHeaderBombPng(dir.file("small.png"), 40, 30);
  ASSERT_TRUE(ImageTools::load(dir.file("small.png"), 512));
  EXPECT_FALSE(ImageTools::exceedsPixelBudget({17320, 17320}));
  // The three refused files must take under two seconds together, which a decode of any of them
  // would not allow.
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t edge : {1'000'000u, 100'000u, 17'321u}) {
    const std::string path = dir.file("bomb" + std::to_string(edge) + ".png");
    testing::writeHeaderBombPng(path, edge, edge);
    const ImageTools::PixelSize claimed{static_cast<int>(edge), static_cast<int>(edge)};
    EXPECT_TRUE(ImageTools::exceedsPixelBudget(claimed)) << edge;
    // The header is still read when decoding is refused, so a caller can store the claimed size.
    EXPECT_EQ(ImageTools::dimensions(path), claimed) << "the header is still read";
    EXPECT_FALSE(ImageTools::load(path, 512)) << edge;
    // A limit of 12000 asks for less shrinking while loading, and the refusal must hold there as
    // well.
    EXPECT_FALSE(ImageTools::load(path, 12000)) << edge;
    const auto thumb = ImageTools::makeThumbnail(path, dir.file("thumbs"), "k", 512);
    EXPECT_FALSE(thumb.path) << edge;
    // No thumbnail file, yet the result still carries the width claimed by the header.
    EXPECT_EQ(thumb.width, claimed.width);
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
}

TEST_F(ImageToolsTest, AJpegWhoseShrunkDecodeIsStillOverTheBudgetIsRefused) {
  // A small JPEG whose frame header claims 65000 x 65000. Asked for 12000 px,
  // libvips shrinks it only by 2 while decoding (it leaves a factor of two
  // to its own resize): 1.06 billion pixels, over the budget. Taken as a
  // shrink by 4 it would have looked like 264 million and been decoded.
  picture(64, 64).jpegsave(dir.file("claims.jpg").c_str());
  // The JPEG's bytes are edited in place: the first frame-header marker is found, and the two
  // 16-bit size fields after its length and precision bytes are set to 65000.
  std::string bytes = readFile(dir.file("claims.jpg"));
  const std::size_t frame = bytes.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  for (const std::size_t at : {frame + 5, frame + 7}) {  // height, then width, big-endian
    bytes[at] = static_cast<char>(65000 >> 8);
    bytes[at + 1] = static_cast<char>(65000 & 0xFF);
  }
  writeFile(dir.file("claims.jpg"), bytes);
  // The file still holds only 64 by 64 pixels of data; only the header claims more.
  ASSERT_EQ(ImageTools::dimensions(dir.file("claims.jpg")), (ImageTools::PixelSize{65000, 65000}));
  const auto started = std::chrono::steady_clock::now();
  // Refused within two seconds, which decoding at the claimed size would not allow.
  EXPECT_FALSE(ImageTools::load(dir.file("claims.jpg"), 12000));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.0);
}

TEST_F(ImageToolsTest, ThumbnailIsWrittenIntoNewFolderWithTheSourceSize) {
  // data/thumbs does not exist yet, so makeThumbnail has to create it and its parent.
  picture(2000, 1000).jpegsave(dir.file("letter.jpg").c_str());
  const std::string thumbs = dir.file("data/thumbs");
  const auto thumb = ImageTools::makeThumbnail(dir.file("letter.jpg"), thumbs, "0123abcd", 512);
  ASSERT_TRUE(thumb.path);
  // The file is named by the key given plus .jpg; width and height are the source's 2000 by 1000,
  // while the thumbnail itself is 512 by 256.
  EXPECT_EQ(*thumb.path, thumbs + "/0123abcd.jpg");
  EXPECT_EQ(thumb.width, 2000);
  EXPECT_EQ(thumb.height, 1000);
  EXPECT_EQ(ImageTools::dimensions(*thumb.path), (ImageTools::PixelSize{512, 256}));

  // The folder cannot be made (a file is in the way): no path, the size all the same.
  writeFile(dir.file("blocked"), "");
  const auto blocked = ImageTools::makeThumbnail(dir.file("letter.jpg"), dir.file("blocked/t"),
                                                 "k", 512);
  EXPECT_FALSE(blocked.path);
  EXPECT_EQ(blocked.width, 2000);
}

TEST_F(ImageToolsTest, AThumbnailThatDoesNotFitLeavesNoCutOffFileAndKeepsTheOldOne) {
  // A 256 KiB file system; the test is skipped where SmallDisk cannot mount one.
  testing::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  // Noise does not compress: its thumbnail needs some 100 KB.
  vips::VImage noise = (vips::VImage::gaussnoise(1024, 1024, vips::VImage::option()->set("sigma", 80.0)) + 128)
                           .cast(VIPS_FORMAT_UCHAR);
  // Three bands from the noise and its turns by 90 and 180 degrees, so the bands differ and the
  // colour JPEG stays large.
  noise.bandjoin({noise.rot90(), noise.rot180()}).jpegsave(dir.file("noise.jpg").c_str());
  picture(600, 400).jpegsave(dir.file("small.jpg").c_str());
  const std::string thumbs = disk.file("thumbs");
  // The old thumbnail is written while there is room; its bytes are kept to compare after the
  // failed replacement.
  ASSERT_TRUE(ImageTools::makeThumbnail(dir.file("small.jpg"), thumbs, "old", 512).path);
  const std::string before = readFile(thumbs + "/old.jpg");
  // After this fill the noise thumbnail no longer fits, so every write of it below fails part way.
  disk.fill(8 * 1024);

  EXPECT_FALSE(ImageTools::makeThumbnail(dir.file("noise.jpg"), thumbs, "new", 512).path);
  EXPECT_FALSE(std::filesystem::exists(thumbs + "/new.jpg")) << "no empty or cut-off file stays";
  // Same key as the existing file: the failed write must leave old.jpg's bytes as they were.
  EXPECT_FALSE(ImageTools::makeThumbnail(dir.file("noise.jpg"), thumbs, "old", 512).path);
  EXPECT_TRUE(readFile(thumbs + "/old.jpg") == before) << "the thumbnail there is replaced whole or not at all";
  // One entry, old.jpg: a failed write must also remove any temporary name it used.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(thumbs), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left";
}

// Four files that are not whole: an empty one, the first half of a real JPEG, plain text, and a
// missing path; only the untouched file passes.
TEST_F(ImageToolsTest, AJpegIsWholeOnlyFromItsStartToItsEndMarker) {
  picture(300, 200).jpegsave(dir.file("whole.jpg").c_str());
  const std::string bytes = readFile(dir.file("whole.jpg"));
  writeFile(dir.file("empty.jpg"), "");
  writeFile(dir.file("cut.jpg"), bytes.substr(0, bytes.size() / 2));
  writeFile(dir.file("text.jpg"), "not a picture at all");
  EXPECT_TRUE(ImageTools::isWholeJpeg(dir.file("whole.jpg")));
  for (const char* name : {"empty.jpg", "cut.jpg", "text.jpg", "missing.jpg"}) {
    EXPECT_FALSE(ImageTools::isWholeJpeg(dir.file(name))) << name;
  }
}

TEST_F(ImageToolsTest, ResizeRoundsHalfAwayFromZeroAndKeepsAtLeastOnePixel) {
  struct Case {
    int width, height;
    double scale;
    int wantWidth, wantHeight;
  } cases[] = {
      {3, 3, 0.5, 2, 2},     {3, 3, 0.1, 1, 1},       {5, 3, 0.5, 3, 2},
      {4000, 3000, 0.128, 512, 384}, {100, 10, 2.5, 250, 25}, {7, 7, 1.0, 7, 7},
  };
  for (const auto& c : cases) {
    const vips::VImage out = ImageTools::resize(picture(c.width, c.height), c.scale);
    EXPECT_EQ(out.width(), c.wantWidth) << c.width << "x" << c.height << " by " << c.scale;
    EXPECT_EQ(out.height(), c.wantHeight) << c.width << "x" << c.height << " by " << c.scale;
    // Every result has three bands, whatever came in.
    EXPECT_EQ(out.bands(), 3);
  }
  // A transparent image is scaled over white; a grey one comes back as sRGB.
  const vips::VImage clear = vips::VImage::black(10, 10, vips::VImage::option()->set("bands", 4))
                                 .copy(vips::VImage::option()->set("interpretation",
                                                                   VIPS_INTERPRETATION_sRGB));
  // All four bands are zero, so the alpha makes every pixel clear; a white result shows the image
  // was laid over white rather than having its alpha dropped, which would leave black.
  EXPECT_TRUE(near(ImageTools::resize(clear, 0.5).getpoint(2, 2), {255, 255, 255}, 1));
  // A one-band image comes back with three bands.
  EXPECT_EQ(ImageTools::resize(vips::VImage::black(10, 10), 0.5).bands(), 3);
}

// Clipping worked: (90, 70, 30, 30) keeps the 10 by 10 that lies inside 100 by 80, and (−5, −5,
// 20, 20) keeps 15 by 15. No image comes back for (100, 0), which starts just past the right edge,
// for (−50, 0, 10, 10), which ends at x = −40, or for a width of 0.
TEST_F(ImageToolsTest, CropClipsToTheImage) {
  const vips::VImage image = picture(100, 80);
  struct Case {
    int x, y, width, height;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {10, 20, 30, 40, std::pair{30, 40}}, {90, 70, 30, 30, std::pair{10, 10}},
      {-5, -5, 20, 20, std::pair{15, 15}}, {100, 0, 10, 10, std::nullopt},
      {0, 0, 0, 10, std::nullopt},         {-50, 0, 10, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = ImageTools::crop(image, c.x, c.y, c.width, c.height);
    ASSERT_EQ(out.has_value(), c.want.has_value()) << c.x << "," << c.y;
    if (out) {
      EXPECT_EQ(std::pair(out->width(), out->height()), *c.want) << c.x << "," << c.y;
    }
  }
  // The crop's origin is the image's top-left corner: the red block is there.
  EXPECT_TRUE(near(ImageTools::crop(image, 0, 0, 5, 5)->getpoint(0, 0), {255, 0, 0}, 0));
}

// A 40 by 30 image of four bands, all zero, so fully transparent.
TEST_F(ImageToolsTest, TransparentImagesBecomeWhiteInJpeg) {
  vips::VImage clear = vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 4))
                           .copy(vips::VImage::option()->set("interpretation",
                                                             VIPS_INTERPRETATION_sRGB));
  clear.pngsave(dir.file("clear.png").c_str());
  const auto loaded = ImageTools::load(dir.file("clear.png"), 100);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(ImageTools::saveJpeg(*loaded, dir.file("clear.jpg"), 0.9));
  const vips::VImage written = vips::VImage::new_from_file(dir.file("clear.jpg").c_str());
  EXPECT_EQ(written.bands(), 3);
  // An average of 255 within 1 over all three bands means every clear pixel became white.
  EXPECT_NEAR(written.avg(), 255, 1);

  const auto bytes = ImageTools::jpegData(*loaded, 0.9);
  ASSERT_TRUE(bytes);
  ASSERT_GT(bytes->size(), 2u);
  // 0xFF 0xD8 is the start-of-image marker that begins every JPEG stream.
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
  const vips::VImage decoded = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
  EXPECT_NEAR(decoded.avg(), 255, 1);

  // Unlike makeThumbnail, saveJpeg does not create folders: a missing folder gives false.
  EXPECT_FALSE(ImageTools::saveJpeg(*loaded, dir.file("no/such/folder/x.jpg"), 0.9));
}

// Quality is a fraction from 0 to 1; the bytes at 0.1 must be fewer than half of those at 0.95.
TEST_F(ImageToolsTest, JpegQualityIsUsed) {
  // Noise compresses badly, so the quality shows in the size.
  const vips::VImage noise =
      vips::VImage::gaussnoise(200, 200).cast(VIPS_FORMAT_UCHAR).copy_memory();
  const auto low = ImageTools::jpegData(noise, 0.1);
  const auto high = ImageTools::jpegData(noise, 0.95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size() * 2, high->size());
}

TEST_F(ImageToolsTest, LuminanceStats) {
  // A one-band uchar image of a single value.
  auto grey = [](int w, int h, double v) {
    return vips::VImage::black(w, h).new_from_image({v}).cast(VIPS_FORMAT_UCHAR);
  };
  // One value everywhere gives a deviation of 0, for 500 by 300 pixels as for one pixel.
  const auto flat = ImageTools::luminanceStats(grey(500, 300, 128));
  EXPECT_DOUBLE_EQ(flat.mean, 128);
  EXPECT_DOUBLE_EQ(flat.stddev, 0);
  const auto one = ImageTools::luminanceStats(grey(1, 1, 77));
  EXPECT_DOUBLE_EQ(one.mean, 77);
  EXPECT_DOUBLE_EQ(one.stddev, 0);
  // Half black, half white: mean and deviation both half the scale.
  const vips::VImage halves = grey(80, 320, 0).join(grey(80, 320, 255), VIPS_DIRECTION_HORIZONTAL);
  const auto split = ImageTools::luminanceStats(halves);
  EXPECT_NEAR(split.mean, 127.5, 1);
  EXPECT_NEAR(split.stddev, 127.5, 1);
  // Colour is measured as its grey value.
  const auto white = ImageTools::luminanceStats(picture(10, 10, {255, 255, 255}).extract_area(5, 5, 5, 5));
  EXPECT_NEAR(white.mean, 255, 0.5);
}

}  // namespace
}  // namespace quorvel
