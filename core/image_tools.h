#pragma once
// The image and file helpers the core shares: which files count as scans,
// SHA-256 of a file, the displayed pixel size of an image file, decoding at a
// bounded size with the stored orientation applied, scaling, cropping, JPEG
// writing (flattened onto white) and brightness statistics.
//
// Images are libvips images (vips::VImage: reference-counted, immutable,
// cheap to copy). Every function may be called from any thread at the same
// time; none throws. Each returns its failure value instead: "" (sha256),
// (0, 0) (dimensions), none (load, crop, jpegData, a thumbnail path), false
// (saveJpeg), the given image (resize), (0, 255) (luminanceStats).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include <vips/vips8>

namespace quorvel::ImageTools {

// Starts libvips once per process (thread-safe; later calls return at once)
// and turns its operation cache off, since the process runs for a long time;
// also fixes malloc's mmap threshold at 1 MiB for the whole process, so that
// the memory of large images goes back to the system when they are freed.
// Every function below calls it; code that makes vips::VImage values itself
// calls it first. Returns false when libvips could not start.
bool ensureStarted();

// The lower-case extensions that count as scan files: jpg, jpeg, png, tif,
// tiff, bmp, webp, gif, heic, heif.
const std::set<std::string>& supportedExtensions();

// True when the extension of the path's last component (the text after its
// last "."), lower-cased, is supported: "Letter.JPG" is, "notes.txt" is not.
bool isSupported(const std::string& path);

// Why a scan's file could not be opened for reading.
enum class ScanProblem {
  none,            // opened: a regular file
  missing,         // nothing at the path (or a folder on the way is missing)
  notRegularFile,  // a folder, named pipe, device or socket: no scan's bytes
  unreadable,      // there, but the system refuses or fails to open it (permission, a read error)
};

// A scan's file held open for reading. Every reading of a scan's bytes goes
// through one: the file is opened with O_NONBLOCK, so that a named pipe (put
// where a scan was, or restored from a backup) never waits for a writer, and
// is refused unless fstat of that descriptor says regular file. What is then
// read is that file, whatever is put at the path meanwhile. Not copyable;
// closes its descriptor when destroyed.
class ScanFile {
 public:
  explicit ScanFile(const std::string& path);
  ~ScanFile();
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;

  bool isOpen() const { return problem_ == ScanProblem::none; }
  ScanProblem problem() const { return problem_; }
  // The system's error number for missing and unreadable; 0 otherwise.
  int error() const { return error_; }
  int fd() const { return fd_; }
  // A name that opens exactly this file again ("/proc/self/fd/<n>"), for
  // libraries that take a file name; "" when not open. Good while this object
  // lives; a later ScanFile may get the same name for another file, which is
  // safe because ensureStarted() turns libvips's operation cache off.
  std::string reopenName() const;
  // Why it could not be opened, in a few words for a sentence: "there is no
  // file at that place", "it is a named pipe, not a file", "permission
  // denied" …; "" when open.
  std::string reason() const;

 private:
  int fd_ = -1;
  ScanProblem problem_ = ScanProblem::none;
  int error_ = 0;
  mode_t type_ = 0;
};

// 64 lower-case hexadecimal digits of the SHA-256 of the file's bytes, read
// in 1 MiB chunks. "" when the path is not a regular file, cannot be opened,
// or a read fails part-way.
std::string sha256(const std::string& of);

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The pixel size as displayed (width and height swapped for the quarter-turn
// orientations 5 to 8), read from the header without decoding the pixels.
// (0, 0) when the file is not a readable image. Read through a ScanFile, as
// load() and makeThumbnail() read theirs: a named pipe or device gives (0, 0)
// or none at once.
PixelSize dimensions(const std::string& path);

// The most pixels an image may declare and still be decoded: 300 million,
// four times a 600-dpi A3 page and twice a 1200-dpi A4 page. A header that
// claims more belongs to no scan (a crafted or damaged file); decoding it
// would take minutes and gigabytes whatever size is asked for.
inline constexpr std::int64_t kPixelBudget = 300'000'000;

// True when the size is over kPixelBudget.
bool exceedsPixelBudget(PixelSize size);

// The first image of the file, upright as displayed, decoded at reduced size
// so that neither edge exceeds maxLongEdge; an image already within the limit
// comes back at its own size, never enlarged. 8 bits a channel, sRGB (or grey
// for a grey file), with an alpha band when the file has one. Pixels are
// decoded at once (the file is not read again later). None when the file
// cannot be decoded, and at once, before decoding, when what would be
// decoded is over kPixelBudget pixels (a JPEG shrinks by up to 8 while it is
// decoded, so a 20000 x 20000 photograph still gives a bounded picture).
std::optional<vips::VImage> load(const std::string& path, int maxLongEdge);

struct Thumbnail {
  std::optional<std::string> path;  // none when it could not be written
  int width = 0;                    // the source's displayed pixel size
  int height = 0;
};

// Writes thumbDir + "/" + key + ".jpg": the source decoded at longEdge,
// JPEG quality 0.82. Creates thumbDir with missing parents first. The file is
// written under a temporary name and renamed, so a full disk or a crash never
// leaves an empty or cut-off thumbnail, and one already there stays whole.
Thumbnail makeThumbnail(const std::string& source, const std::string& thumbDir,
                        const std::string& key, int longEdge);

// True when the file holds a JPEG from its start marker to its end marker: an
// empty file, or one cut off while it was written, is not whole. Reads only
// the first and last bytes, so it is cheap enough for every thumbnail.
bool isWholeJpeg(const std::string& path);

// The image scaled by the factor: each edge times scale, rounded half away
// from zero, at least 1; 8-bit sRGB without alpha, drawn over white. The
// given image unchanged when scaling fails. scale must be finite and positive.
vips::VImage resize(const vips::VImage& image, double scale);

// The part inside the rectangle (origin top-left), clipped to the image;
// none when the rectangle lies wholly outside or is empty.
std::optional<vips::VImage> crop(const vips::VImage& image, int x, int y, int width, int height);

// Writes the image, flattened onto opaque white in 8-bit sRGB, as a JPEG at
// quality 0 to 1, replacing any file at the path. True when written.
bool saveJpeg(const vips::VImage& image, const std::string& to, double quality);

// The same JPEG bytes in memory; none on failure.
std::optional<std::vector<std::uint8_t>> jpegData(const vips::VImage& image, double quality);

struct Luminance {
  double mean = 0;
  double stddev = 0;
};

// Mean and standard deviation on the 0-255 grey scale, sampled at the image's
// size limited to 160 by 160 (each edge limited on its own). (0, 255) for an
// empty image or when the sample cannot be made.
Luminance luminanceStats(const vips::VImage& image);

}  // namespace quorvel::ImageTools
