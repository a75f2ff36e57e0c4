/*
 * Cuts a page image into overlapping JPEG tiles on disk and removes them again. plan derives the
 * grid (columns from maxSqueeze and encoderEdge, a tile width that covers the page with the
 * overlaps, rows from tileHeight), and cut loads the page, enlarges it when its long edge is under
 * minLongEdge, walks that grid, and writes each kept tile into workDir. With skipBlank, tiles that
 * isBlank judges empty on a gray copy of the page are not written. Callers pass the returned tiles
 * to cleanup when done.
 */
#include "core/page_tiler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/failure.h"
#include "core/image_tools.h"

namespace quorvel::PageTiler {

namespace {

// Rounds the quotient up, e.g. 3200 / 3 = 1066.67 gives 1067.
std::int64_t ceilDiv(double numerator, double denominator) {
  return static_cast<std::int64_t>(std::ceil(numerator / denominator));
}

// The long-edge bound handed to ImageTools::load.
constexpr int kMaxLoadEdge = 12000;
// Tiles with either edge below this are skipped.
constexpr std::int64_t kLeastTileEdge = 60;
constexpr double kTileQuality = 0.92;

// Releases the buffer returned by write_to_memory with std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// 8-bit gray pixels of the whole image, one byte a pixel, rows top first,
// stride = width; transparent parts count as white. None when they cannot be made.
std::unique_ptr<std::uint8_t, FreeDeleter> grayBytes(const vips::VImage& image) {
  try {
    vips::VImage img = image;
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    // Flattens onto white: one 255 for each band except the alpha band.
    if (img.has_alpha()) {
      img = img.flatten(vips::VImage::option()->set(
          "background", std::vector<double>(static_cast<std::size_t>(img.bands() - 1), 255.0)));
    }
    if (img.bands() >= 3) img = img.colourspace(VIPS_INTERPRETATION_B_W);
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    if (img.bands() > 1) img = img.extract_band(0);
    std::size_t size = 0;
    auto* bytes = static_cast<std::uint8_t*>(img.write_to_memory(&size));
    std::unique_ptr<std::uint8_t, FreeDeleter> out(bytes);
    // isBlank indexes these bytes with the page width as stride, so anything but exactly one byte
    // per pixel is refused.
    if (!bytes || size != static_cast<std::size_t>(image.width()) *
                              static_cast<std::size_t>(image.height()))
      return nullptr;
    return out;
  } catch (const vips::VError&) {
    return nullptr;
  }
}

std::string tileName(std::size_t number, std::int64_t row, std::int64_t col) {
  char name[96];
  // E.g. number 3, row 2, column 1 gives "tile03_r2c1.jpg"; numbers above 99 print in full.
  std::snprintf(name, sizeof name, "tile%02zu_r%lldc%lld.jpg", number, static_cast<long long>(row),
                static_cast<long long>(col));
  return name;
}

// Writes the bytes to a new file of this user's only; the reason it failed, or none.
std::optional<std::error_code> writeTile(const std::string& file, const std::vector<std::uint8_t>& bytes) {
  // O_NOFOLLOW makes the open fail on a symbolic link; mode 0600 applies only when the file is
  // created, and O_TRUNC empties an existing one.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code error(errno, std::generic_category());
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  // A close interrupted by a signal counts as success.
  if (::close(fd) != 0 && errno != EINTR) return std::error_code(errno, std::generic_category());
  return std::nullopt;
}

}  // namespace

TileLayout plan(std::int64_t width, std::int64_t height, double maxSqueeze,
                std::int64_t tileHeight, std::int64_t overlap, std::int64_t columns) {
  TileLayout layout;
  layout.width = width;
  layout.height = height;
  layout.tileHeight = tileHeight;
  layout.overlap = overlap;
  // Without a given column count: ceil(width / (maxSqueeze * encoderEdge)), at least 1.
  layout.columns = columns >= 1 ? columns
                                : std::max<std::int64_t>(
                                      1, ceilDiv(static_cast<double>(width),
                                                 maxSqueeze * static_cast<double>(encoderEdge)));
  // Each inner seam is covered twice, e.g. width 3000, 3 columns, overlap 100: (3000 + 200) / 3
  // rounds up to 1067.
  layout.tileWidth = ceilDiv(static_cast<double>(width + (layout.columns - 1) * overlap),
                             static_cast<double>(layout.columns));
  // E.g. height 4000, tileHeight 1000, overlap 100: 3900 / 900 rounds up to 5 rows; the divisor
  // stays at least 1 when overlap reaches tileHeight.
  layout.rows = std::max<std::int64_t>(
      1, ceilDiv(static_cast<double>(height - overlap),
                 static_cast<double>(std::max<std::int64_t>(tileHeight - overlap, 1))));
  // std::round rounds halves away from zero.
  layout.squeeze =
      std::round(static_cast<double>(layout.tileWidth) / static_cast<double>(encoderEdge) * 100) /
      100;
  return layout;
}

std::optional<TileCut> cut(const std::string& source, const std::string& workDir,
                           double maxSqueeze, std::int64_t tileHeight, std::int64_t overlap,
                           std::int64_t minLongEdge, bool skipBlank) {
  {
    std::error_code ignored;  // a missing folder makes the first tile write fail
    std::filesystem::create_directories(workDir, ignored);
  }
  std::optional<vips::VImage> loaded = ImageTools::load(source, kMaxLoadEdge);
  // A page that cannot be loaded gives no result rather than a failure.
  if (!loaded) return std::nullopt;
  vips::VImage page = *loaded;
  const std::int64_t longEdge = std::max(page.width(), page.height());
  if (longEdge > 0 && longEdge < minLongEdge)
    page = ImageTools::resize(page, static_cast<double>(minLongEdge) / static_cast<double>(longEdge));

  const std::int64_t width = page.width(), height = page.height();
  TileCut result;
  result.layout = plan(width, height, maxSqueeze, tileHeight, overlap);
  const TileLayout& layout = result.layout;
  const std::int64_t stepX = std::max<std::int64_t>(layout.tileWidth - overlap, 1);
  const std::int64_t stepY = std::max<std::int64_t>(tileHeight - overlap, 1);

  std::unique_ptr<std::uint8_t, FreeDeleter> gray;
  if (skipBlank) gray = grayBytes(page);

  for (std::int64_t r = 0; r < layout.rows; ++r) {
    // The last row is pulled up to end at the bottom edge, so it overlaps its neighbour more: with
    // the numbers above, row 5 starts at 3000, not 3600.
    const std::int64_t y = std::min(r * stepY, std::max<std::int64_t>(height - tileHeight, 0));
    const std::int64_t th = std::min(height - y, tileHeight);
    for (std::int64_t c = 0; c < layout.columns; ++c) {
      const std::int64_t x =
          std::min(c * stepX, std::max<std::int64_t>(width - layout.tileWidth, 0));
      const std::int64_t tw = std::min(width - x, layout.tileWidth);
      // Only happens when the page itself is narrower or shorter than the limit.
      if (tw < kLeastTileEdge || th < kLeastTileEdge) continue;
      // Without gray bytes (skipBlank off or conversion failed) every tile is kept.
      if (gray && isBlank(gray.get(), static_cast<std::size_t>(width), x, y, tw, th)) continue;
      std::optional<vips::VImage> piece = ImageTools::crop(
          page, static_cast<int>(x), static_cast<int>(y), static_cast<int>(tw), static_cast<int>(th));
      // A tile that cannot be cropped or encoded is dropped silently, unlike a failed write.
      if (!piece) continue;
      std::optional<std::vector<std::uint8_t>> jpeg = ImageTools::jpegData(*piece, kTileQuality);
      if (!jpeg) continue;
      // The file number counts kept tiles, so it has no gaps, while row and column keep the grid
      // position, from 1.
      std::string file = workDir + "/" + tileName(result.tiles.size() + 1, r + 1, c + 1);
      // A tile that cannot be written would leave its words unread without a trace.
      if (std::optional<std::error_code> error = writeTile(file, *jpeg))
        throw Failure("Couldn't write the pieces of the page for reading: " +
                      plainWriteReason(*error, file) + ".");
      result.tiles.push_back(PageTile{file, r + 1, c + 1, x, y, tw, th});
    }
  }
  return result;
}

bool isBlank(const std::uint8_t* gray, std::size_t stride, std::int64_t x0, std::int64_t y0,
             std::int64_t tw, std::int64_t th) {
  // The scan stays 2 pixels inside each edge and looks up to 2 pixels around each sample, so
  // smaller tiles are not examined.
  if (tw < 20 || th < 20) return true;
  auto at = [&](std::int64_t x, std::int64_t y) -> int {
    return gray[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
  };
  double sum = 0, squares = 0;
  std::int64_t n = 0;
  // Samples every second pixel of every second row.
  for (std::int64_t y = y0 + 2; y < y0 + th - 2; y += 2) {
    for (std::int64_t x = x0 + 2; x < x0 + tw - 2; x += 2) {
      double p = at(x, y);
      sum += p;
      squares += p * p;
      ++n;
    }
  }
  if (n == 0) return true;
  double mean = sum / static_cast<double>(n);
  double variance = squares / static_cast<double>(n) - mean * mean;
  double deviation = variance > 0 ? std::sqrt(variance) : 0;
  // A nearly uniform tile is blank without the edge scan.
  if (deviation < 4) return true;

  std::int64_t edges = 0, dark = 0;
  for (std::int64_t y = y0 + 2; y < y0 + th - 2; y += 2) {
    for (std::int64_t x = x0 + 2; x < x0 + tw - 2; x += 2) {
      int p = at(x, y);
      // Contrast across neighbours one pixel apart horizontally plus two apart vertically.
      int strength = std::abs(at(x + 1, y) - at(x - 1, y)) + std::abs(at(x, y + 2) - at(x, y - 2));
      if (strength > 21) {
        ++edges;
        if (p < mean - 22) ++dark;
      } else if (p < mean - 35) {
        ++dark;
      }
    }
  }
  double count = static_cast<double>(n);
  // Blank only when both counts are tiny, e.g. of 10000 samples under 20 edges and under 10 dark
  // ones.
  return static_cast<double>(edges) / count < 0.002 && static_cast<double>(dark) / count < 0.001;
}

void cleanup(const std::vector<PageTile>& tiles) {
  for (const PageTile& tile : tiles) {
    std::error_code ignored;  // a tile already gone is fine
    // Removal errors are ignored for every tile.
    std::filesystem::remove(tile.file, ignored);
  }
}

}  // namespace quorvel::PageTiler
