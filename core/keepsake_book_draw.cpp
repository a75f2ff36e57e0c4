// Drawing the pages of the keepsake book into cairo's PDF surface.
#include <cairo-pdf.h>
#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/date_extractor.h"
#include "core/image_tools.h"
#include "core/import_pipeline.h"
#include "core/keepsake_book_text.h"
#include "core/models.h"

namespace quorvel::KeepsakeBook {

namespace {

// Shown centred in a scan page's image area whenever picture() gives no image, whether the file is
// missing or cannot be decoded.
constexpr const char* kMissingScan = "The scan couldn't be found when this book was made.";
// The colophon's two paragraphs, split at the newline and set in the colophon style inside a
// 40-point frame at the bottom margin.
constexpr const char* kColophon =
    "Each letter appears as it was written, with the words typed out on the facing page.\n"
    "Made with Quorvel Ink.";

// The month and year in the user's locale ("December 2026").
std::string monthAndYear() {
  // ICU takes an in-out status that must start at U_ZERO_ERROR; on failure the cover's date line
  // is simply drawn empty.
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString("MMMM yyyy"), icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString out;
  // UDate counts milliseconds since the epoch, hence microseconds divided by 1000.
  format.format(static_cast<UDate>(nowMicros() / 1000), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

// The destroy callback cairo calls when it drops the JPEG mime data, freeing the heap vector that
// owned those bytes.
void freeBytes(void* data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

// 8-bit sRGB pixels of the image copied into a cairo surface.
cairo_surface_t* surfaceOf(const vips::VImage& source) {
  // Normalises to exactly three 8-bit sRGB bands: alpha flattened onto white, grey or other spaces
  // converted, extra bands dropped, then cast to bytes.
  vips::VImage image = source;
  if (image.has_alpha()) image = image.flatten(vips::VImage::option()->set("background", 255));
  if (image.bands() < 3) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  const int width = image.width(), height = image.height();
  std::size_t size = 0;
  // The pixels come back tightly packed, width × 3 bytes per row, in memory that must be released
  // with g_free.
  auto* pixels = static_cast<std::uint8_t*>(image.write_to_memory(&size));
  // RGB24 keeps each pixel in a 32-bit word whose top byte cairo ignores.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    // Flush before touching the data directly and mark it dirty after, so cairo neither works from
    // stale pixels nor misses the new ones.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
      // Cairo rows are `stride` bytes apart, which may exceed width × 4, so each row is addressed
      // from the stride and not from the width.
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
      const std::uint8_t* in = pixels + static_cast<std::size_t>(y) * width * 3;
      for (int x = 0; x < width; ++x, in += 3) {
        // Packs R, G and B into bits 16–23, 8–15 and 0–7 of the native word, the layout RGB24
        // expects; the top byte is set to 0xFF.
        row[x] = (0xFFu << 24) | (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
      }
    }
    cairo_surface_mark_dirty(surface);
  }
  // Freed whether or not the surface was made; a failed surface is still returned and its status
  // is checked by the caller.
  g_free(pixels);
  return surface;
}

}  // namespace

std::optional<BookImage> bookImage(const std::string& path, int longestEdge) {
  // Decoded straight at the book's size: a 600-dpi page is some 35 million
  // pixels, and shrink-on-load keeps both the time and the memory small.
  auto loaded = ImageTools::load(path, longestEdge);
  // Shrink-on-load may still leave the image larger than asked, so the exact resize below follows.
  if (!loaded) return std::nullopt;
  try {
    vips::VImage image = *loaded;
    const int longer = std::max(image.width(), image.height());
    // For example longestEdge 2400 and a 3000 × 2000 result: scale 0.8, giving 2400 × 1600.
    if (longer > longestEdge) image = ImageTools::resize(image, static_cast<double>(longestEdge) / longer);
    // The PDF embeds these JPEG bytes as they are (cairo's JPEG passthrough);
    // the pixels serve cairo only where it cannot use them.
    std::optional<std::vector<std::uint8_t>> jpeg = ImageTools::jpegData(image, 0.86);
    // The surface is built even when JPEG encoding gave nothing; the PDF then embeds its pixels.
    cairo_surface_t* surface = surfaceOf(image);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return std::nullopt;
    }
    if (jpeg) {
      // Ownership of the bytes passes to cairo on success (freed through freeBytes); on failure
      // they are deleted here.
      auto* bytes = new std::vector<std::uint8_t>(std::move(*jpeg));
      if (cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG, bytes->data(), bytes->size(), freeBytes,
                                      bytes) != CAIRO_STATUS_SUCCESS) {
        delete bytes;
      }
    }
    BookImage result;
    result.width = cairo_image_surface_get_width(surface);
    result.height = cairo_image_surface_get_height(surface);
    // The shared pointer destroys the surface once the last holder, a prefetch slot, a caller or a
    // canvas page list, lets go.
    result.surface = std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy);
    return result;
  } catch (const vips::VError& error) {
    Log::append("book.log", path + ": " + error.what());
    return std::nullopt;
  }
}

const Entry* coverPhoto(const std::vector<Entry>& entries) {
  auto photo = std::find_if(entries.begin(), entries.end(),
                            [](const Entry& e) { return e.item.kind == ItemKind::photo; });
  return photo == entries.end() ? nullptr : &*photo;
}

// The order and sizes must match the picture() calls made while drawing: drawCover asks only when
// coverPhoto is non-null, and each scan page asks once, so take() finds each request as the next
// one.
std::vector<ImageRequest> imageRequests(const std::vector<Page>& pages, const std::vector<Entry>& entries) {
  std::vector<ImageRequest> requests;
  for (const Page& page : pages) {
    if (page.kind == Page::Kind::cover) {
      if (const Entry* photo = coverPhoto(entries)) requests.push_back({photo->item.path, kCoverImageEdge});
    } else if (page.kind == Page::Kind::scan) {
      requests.push_back({entries.at(page.entry).item.path, kScanImageEdge});
    }
  }
  return requests;
}

// ---- ImagePrefetch ----

ImagePrefetch::ImagePrefetch(std::vector<ImageRequest> requests, std::size_t workers, std::size_t ahead)
    : requests_(std::move(requests)), ahead_(std::max<std::size_t>(ahead, 1)), slots_(requests_.size()) {
  // At least one worker and no more than there are requests; with no requests no thread starts and
  // take() always decodes on the spot.
  workers = std::min(std::max<std::size_t>(workers, 1), requests_.size());
  workers_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  } catch (...) {
    // Threads already started must be stopped and joined before the exception leaves, because
    // their lambda captures `this`.
    for (auto& worker : workers_) worker.request_stop();
    workers_.clear();  // joins the ones started
    throw;
  }
}

ImagePrefetch::~ImagePrefetch() {
  // Stop them all before joining any, so that none takes up more work
  // while another is being joined.
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();
}

void ImagePrefetch::work(std::stop_token stop) {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      // A worker may claim request claimed_ only while fewer than ahead_ images are claimed and
      // not yet taken; with ahead_ 3 and taken_ 0 it claims 0, 1 and 2, and 3 waits for the first
      // take().
      const bool go = changed_.wait(lock, stop, [this] {
        return claimed_ >= requests_.size() || claimed_ < taken_ + ahead_;
      });
      // The stop-token wait returns false once a stop is requested, which lets the destructor end
      // a worker that is waiting for room.
      if (!go || claimed_ >= requests_.size()) return;
      index = claimed_++;
    }
    Slot done;
    try {
      // Decoding runs without the lock, so several workers decode at once and take() is never
      // blocked behind them.
      done.image = bookImage(requests_[index].path, requests_[index].longestEdge);
    } catch (...) {
      // Storing the exception still marks the slot ready, so take() does not wait forever on a
      // failed request.
      done.error = std::current_exception();  // rethrown on the drawing thread
    }
    done.ready = true;
    {
      std::lock_guard lock(mutex_);
      slots_[index] = std::move(done);
    }
    // Wakes take() waiting on this slot, and workers waiting to claim more.
    changed_.notify_all();
  }
}

std::optional<BookImage> ImagePrefetch::take(const std::string& path, int longestEdge) {
  std::unique_lock lock(mutex_);
  // Any call that is not the next request, or one made with no workers, decodes directly and
  // leaves taken_ alone, so the request sequence stays aligned.
  if (workers_.empty() || taken_ >= requests_.size() || requests_[taken_].path != path ||
      requests_[taken_].longestEdge != longestEdge) {
    lock.unlock();
    return bookImage(path, longestEdge);
  }
  const std::size_t index = taken_;
  changed_.wait(lock, [&] { return slots_[index].ready; });
  Slot slot = std::move(slots_[index]);
  // Resetting the slot lets go of the moved-from image's memory at once instead of at destruction.
  slots_[index] = Slot{};
  ++taken_;
  lock.unlock();
  // Advancing taken_ opens room for one more claim, so the waiting workers are woken.
  changed_.notify_all();
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(slot.image);
}

// ---- Canvas ----

std::optional<BookImage> Canvas::picture(const std::string& path, int longestEdge) {
  return prefetch_ ? prefetch_->take(path, longestEdge) : bookImage(path, longestEdge);
}

void Canvas::setColor(Color color) { cairo_set_source_rgba(cr_, color.red, color.green, color.blue, color.alpha); }

double Canvas::line(const std::string& text, Font font, Color color, double x, double baseline, Align align,
                    std::optional<double> fitWidth) {
  // Only the layout's first line is shown; singleLine is expected to give exactly one, cut to
  // fitWidth.
  LayoutPtr layout = type_.singleLine(text, font, fitWidth);
  const double width = Typesetter::width(layout.get());
  double left = x;
  // Centre and right alignment shift the start left by half or all of the measured width; the
  // returned width lets callers place what follows.
  if (align == Align::centre) left = x - width / 2;
  if (align == Align::right) left = x - width;
  setColor(color);
  // cy() turns the PDF-style y (up from the bottom) into cairo's y (down from the top).
  cairo_move_to(cr_, left, cy(baseline));
  pango_cairo_show_layout_line(cr_, pango_layout_get_line_readonly(layout.get(), 0));
  return width;
}

void Canvas::frame(const StyledText& text, std::size_t from, std::size_t limit, const Rect& rect) {
  // The same fill() that paginate() uses for measuring, so each page shows exactly the lines
  // counted for it.
  const auto fill = type_.fill(text, from, limit, rect.width, rect.height);
  const double top = cy(rect.maxY());
  for (const auto& placed : fill.lines) {
    // Cairo's y grows downward, so each baseline's distance below the frame top is added to the
    // flipped top.
    cairo_move_to(cr_, rect.x + placed.x, top + placed.baseline);
    pango_cairo_show_layout_line(cr_, pango_layout_get_line_readonly(placed.layout.get(), placed.index));
  }
}

double Canvas::suggestedHeight(const StyledText& text, double width, double maxHeight) {
  // fill() stops at maxHeight, so a very long text reports at most that height.
  return type_.fill(text, 0, text.text.size(), width, maxHeight).height;
}

void Canvas::strokeRect(const Rect& rect, Color color, double lineWidth) {
  setColor(color);
  cairo_set_line_width(cr_, lineWidth);
  // Cairo rectangles start at their top-left corner, which is the flipped maxY.
  cairo_rectangle(cr_, rect.x, cy(rect.maxY()), rect.width, rect.height);
  cairo_stroke(cr_);
}

void Canvas::fillRect(const Rect& rect, Color color) {
  setColor(color);
  cairo_rectangle(cr_, rect.x, cy(rect.maxY()), rect.width, rect.height);
  cairo_fill(cr_);
}

void Canvas::hline(double x0, double x1, double y, Color color, double lineWidth) {
  setColor(color);
  cairo_set_line_width(cr_, lineWidth);
  cairo_move_to(cr_, x0, cy(y));
  cairo_line_to(cr_, x1, cy(y));
  cairo_stroke(cr_);
}

void Canvas::diamond(double cx, double cyPdf, double half, Color color) {
  setColor(color);
  // Points top, right, bottom, left, each `half` from the centre: a square turned 45 degrees.
  cairo_move_to(cr_, cx, cy(cyPdf + half));
  cairo_line_to(cr_, cx + half, cy(cyPdf));
  cairo_line_to(cr_, cx, cy(cyPdf - half));
  cairo_line_to(cr_, cx - half, cy(cyPdf));
  cairo_close_path(cr_);
  cairo_fill(cr_);
}

void Canvas::card(const Rect& rect, double blur) {
  // Cairo has no blurred shadows: rings of falling opacity stand in for one.
  const int steps = std::max(1, static_cast<int>(std::ceil(blur)));
  for (int i = steps; i >= 1; --i) {
    // Rings are drawn from the widest in; all are translucent and stack, so the shadow is darkest
    // near the card and fades outward, each layer adding alpha/steps.
    const double grow = blur * i / steps;
    Color shade = paperShadow;
    shade.alpha = paperShadow.alpha / steps;
    // The −2 on y moves every ring down the page by two points, since y grows upward.
    fillRect({rect.x - grow / 2, rect.y - 2 - grow / 2, rect.width + grow, rect.height + grow}, shade);
  }
  fillRect(rect, {1, 1, 1, 1});
}

void Canvas::image(const BookImage& image, const Rect& rect) {
  cairo_save(cr_);
  cairo_translate(cr_, rect.x, cy(rect.maxY()));
  // Scales the image's pixel grid onto the rectangle; the translation puts its top-left corner at
  // the rectangle's top-left.
  cairo_scale(cr_, rect.width / image.width, rect.height / image.height);
  cairo_set_source_surface(cr_, image.surface.get(), 0, 0);
  cairo_paint(cr_);
  cairo_restore(cr_);
  // Kept until the page ends, when releaseImages() lets cairo free it.
  drawn_.push_back(image.surface);
}

void Canvas::releaseImages() {
  for (const auto& surface : drawn_) {
    // Clearing the mime data frees the JPEG bytes, and finishing drops cairo's hold on the pixels;
    // this must happen only after cairo_show_page has written the page.
    cairo_surface_set_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG, nullptr, 0, nullptr, nullptr);
    cairo_surface_finish(surface.get());
  }
  drawn_.clear();
}

// ---- PdfBook ----

PdfBook::PdfBook(FileInChosenFolder& file, double width, double height, const std::string& title,
                 const std::string& creator)
    : file_(file), height_(height) {
  // Every byte cairo produces goes through write() below, so a failed write is noticed rather than
  // lost.
  surface_ = cairo_pdf_surface_create_for_stream(&PdfBook::write, this, width, height);
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, creator.c_str());
  cr_ = cairo_create(surface_);
}

PdfBook::~PdfBook() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
}

cairo_status_t PdfBook::write(void* closure, const unsigned char* data, unsigned int length) {
  auto* self = static_cast<PdfBook*>(closure);
  // After the first failure every later write fails at once, and only that first error is logged.
  if (self->writeFailed_) return CAIRO_STATUS_WRITE_ERROR;
  if (!self->file_.write(data, length)) {
    Log::append("book.log", self->file_.destination() + ": " + self->file_.error().message());
    self->writeFailed_ = true;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

bool PdfBook::ok() const {
  return !writeFailed_ && surface_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS &&
         cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

Canvas& PdfBook::canvas(Typesetter& typesetter) {
  // Made on first use and kept for the whole book; a typesetter passed on later calls is ignored.
  if (!canvas_) canvas_ = std::make_unique<Canvas>(cr_, typesetter, height_);
  return *canvas_;
}

void PdfBook::endPage() {
  // Emits the page, which writes its images, before they are released.
  cairo_show_page(cr_);
  if (canvas_) canvas_->releaseImages();
}

bool PdfBook::finish() {
  if (!surface_) return false;
  // Finishing flushes the remaining output through write(), so a late disk error still shows up in
  // ok().
  cairo_surface_finish(surface_);
  return ok();
}

// ---- Page kinds ----

double Layout::pageHeading(Canvas& canvas, const std::string& text, const Rect& rect) const {
  // Heading baseline 30 points below the rect's top, rule at 46, and the first row's baseline
  // returned 80 below the top.
  canvas.line(text, {Face::baskerville, 24}, ink, rect.x, rect.maxY() - 30);
  canvas.hline(rect.x, rect.maxX(), rect.maxY() - 46, accent, 0.6);
  return rect.maxY() - 80;
}

void Layout::folio(Canvas& canvas, int number) const {
  // Centred, with a baseline 36 points below the bottom margin; at the default 70 that is 34
  // points above the paper's edge.
  canvas.line(std::to_string(number), {Face::georgia, 9}, soft, pageWidth / 2, marginBottom - 36,
              Canvas::Align::centre);
}

void Layout::captionBlock(Canvas& canvas, const Entry& entry, double x, double width, double top) const {
  canvas.line(entry.item.displayTitle(), {Face::baskervilleItalic, 11.5}, ink, x, top, Canvas::Align::left, width);
  const std::string metaText = meta(entry);
  if (!metaText.empty()) {
    canvas.line(metaText, {Face::georgia, 9}, soft, x, top - 15, Canvas::Align::left, width);
  }
}

// Two 56-point rules with a 28-point gap for the diamond; a half-diagonal of 3√2 gives a diamond
// with 6-point sides.
void Layout::ornament(Canvas& canvas, double x, double y) const {
  canvas.hline(x - 70, x - 14, y, accent, 0.6);
  canvas.hline(x + 14, x + 70, y, accent, 0.6);
  canvas.diamond(x, y, 3 * std::sqrt(2.0), accent);
}

void Layout::drawCover(Canvas& canvas, const KeepsakeOptions& options, const std::optional<std::string>& span,
                       const std::vector<Entry>& entries) const {
  const double W = pageWidth, H = pageHeight;
  // Double border rules 36 and 42 points in from every edge.
  canvas.strokeRect({36, 36, W - 72, H - 72}, accent, 0.8);
  canvas.strokeRect({42, 42, W - 84, H - 84}, accent, 0.4);

  StyledText title;
  title.append(options.title.empty() ? std::string("Our Family Letters") : options.title, TextStyle::coverTitle);
  const double height = canvas.suggestedHeight(title, W - 180, 300);
  // The frame's bottom is fixed at 0.64 of the page height, so a longer title grows upward from
  // there; the extra 2 points keep the last line from being cut off.
  canvas.frame(title, 0, title.text.size(), {90, 0.64 * H, W - 180, std::ceil(height) + 2});

  ornament(canvas, W / 2, 0.64 * H - 22);
  double y = 0.64 * H - 62;
  if (!options.subtitle.empty()) {
    canvas.line(options.subtitle, {Face::baskervilleItalic, 18}, soft, W / 2, y, Canvas::Align::centre);
    y -= 30;
  }
  if (span) canvas.line(*span, {Face::baskerville, 15}, accent, W / 2, y, Canvas::Align::centre);

  if (const Entry* photo = coverPhoto(entries)) {
    if (auto picture = canvas.picture(photo->item.path, kCoverImageEdge)) {
      // Fits within 20% of the page height and 36% of its width. On letter paper a 1400 × 1000
      // photo gives min(158.4/1000, 220.32/1400) ≈ 0.157, about 220 × 157 points.
      const double scale = std::min(0.2 * H / picture->height, 0.36 * W / picture->width);
      const double w = picture->width * scale, h = picture->height * scale;
      const Rect rect{(W - w) / 2, 150, w, h};
      // The white card reaches 8 points beyond the photo on every side.
      canvas.card({rect.x - 8, rect.y - 8, rect.width + 16, rect.height + 16}, 6);
      canvas.image(*picture, rect);
    }
  }

  double baseline = 92;
  if (!options.compiledBy.empty()) {
    // When a compiler is named, that line takes baseline 92 and the month line moves down to 76.
    canvas.line("Compiled by " + options.compiledBy, {Face::georgiaItalic, 11}, soft, W / 2, 92,
                Canvas::Align::centre);
    baseline = 76;
  }
  canvas.line(monthAndYear(), {Face::georgia, 10}, soft, W / 2, baseline, Canvas::Align::centre);
}

void Layout::drawColophon(Canvas& canvas, const KeepsakeOptions&) const {
  StyledText text;
  text.append(kColophon, TextStyle::colophon);
  canvas.frame(text, 0, text.text.size(), {90, marginBottom, pageWidth - 180, 40});
}

void Layout::drawDedication(Canvas& canvas, const std::string& dedication) const {
  StyledText text;
  text.append(dedication, TextStyle::dedication);
  const double m = canvas.suggestedHeight(text, pageWidth - 200, pageHeight);
  // Centres the text's box on 0.62 of the page height; the extra 4 points keep the last line from
  // being cut off.
  canvas.frame(text, 0, text.text.size(), {100, 0.62 * pageHeight - m / 2, pageWidth - 200, m + 4});
}

void Layout::drawContents(Canvas& canvas, const std::vector<Entry>& entries, std::size_t from, std::size_t to,
                          const PageMap& pageMap, bool first, int number) const {
  const Rect rect = textRect(number);
  double y = first ? pageHeading(canvas, "Contents", rect) : rect.maxY() - 20;
  for (std::size_t i = from; i < to && i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    // Leaves 178 points at the right for a date and page number, or 48 for the number alone.
    const double titleWidth = rect.width - (entry.date ? 178 : 48);
    canvas.line(entry.item.displayTitle(), {Face::georgia, 11.5}, ink, rect.x, y, Canvas::Align::left, titleWidth);
    if (entry.date) {
      canvas.line(DateExtractor::pretty(*entry.date), {Face::georgiaItalic, 10}, soft, rect.maxX() - 46, y,
                  Canvas::Align::right);
    }
    // Entries missing from the page map get no page number.
    if (auto page = pageMap.find(i); page != pageMap.end()) {
      canvas.line(std::to_string(page->second), {Face::georgia, 11}, ink, rect.maxX(), y, Canvas::Align::right);
    }
    y -= contentsRowHeight;
  }
  folio(canvas, number);
}

void Layout::drawScan(Canvas& canvas, const Entry& entry, int number) const {
  const Rect rect = textRect(number);
  // The bottom 46 points of the text rect are left for the caption.
  const Rect area{rect.x, rect.y + 46, rect.width, rect.height - 46};
  if (auto picture = canvas.picture(entry.item.path, kScanImageEdge)) {
    // Fits the whole scan in the area, top-aligned and centred across; a 2000 × 2400 scan in a 400
    // × 600 area scales by min(0.2, 0.25) = 0.2 to 400 × 480.
    const double scale = std::min(area.width / picture->width, area.height / picture->height);
    const double w = picture->width * scale, h = picture->height * scale;
    const Rect shown{area.x + (area.width - w) / 2, area.maxY() - h, w, h};
    canvas.card(shown, 5);
    canvas.image(*picture, shown);
    // The caption starts 18 points below the card and gets at least 220 points of width, even
    // under a narrow scan.
    captionBlock(canvas, entry, shown.x, std::max(w, 220.0), shown.y - 18);
  } else {
    const double middle = area.y + area.height / 2;
    canvas.line(kMissingScan, {Face::georgiaItalic, 11}, soft, rect.x + rect.width / 2, middle,
                Canvas::Align::centre);
    captionBlock(canvas, entry, rect.x, rect.width, middle - 30);
  }
  folio(canvas, number);
}

void Layout::drawText(Canvas& canvas, const Entry& entry, const StyledText& body, TextRange range, bool first,
                      int number) const {
  const Rect rect = textRect(number);
  Rect frame = rect;
  // The title, meta line and rule take the top 62 points; the frame is shortened by firstTextDrop
  // so the page matches the first frame paginate() measured.
  if (first) {
    canvas.line(entry.item.displayTitle(), {Face::baskerville, 21}, ink, rect.x, rect.maxY() - 24,
                Canvas::Align::left, rect.width);
    std::string metaLine = meta(entry);
    if (!entry.people.empty()) metaLine += (metaLine.empty() ? "" : "  \u00B7  ") + list(entry.people);
    if (!metaLine.empty()) {
      canvas.line(metaLine, {Face::georgiaItalic, 10.5}, soft, rect.x, rect.maxY() - 46, Canvas::Align::left,
                  rect.width);
    }
    canvas.hline(rect.x, rect.maxX(), rect.maxY() - 62, accent, 0.6);
    frame.height -= firstTextDrop;
  } else {
    // Continuation pages carry a small running head 20 points above the text rect, in the top
    // margin.
    canvas.line(entry.item.displayTitle() + " (continued)", {Face::georgiaItalic, 9}, soft, rect.x,
                rect.maxY() + 20);
  }
  // An empty piece, as an entry with no text gets, draws only the heading and folio.
  if (range.length > 0) canvas.frame(body, range.location, range.end(), frame);
  folio(canvas, number);
}

void Layout::drawIndex(Canvas& canvas, const std::vector<IndexRow>& rows, std::size_t from, std::size_t to,
                       const PageMap& pageMap, bool first, int number) const {
  const Rect rect = textRect(number);
  double y = first ? pageHeading(canvas, "People in this book", rect) : rect.maxY() - 20;
  for (std::size_t i = from; i < to && i < rows.size(); ++i) {
    std::vector<int> numbers;
    for (std::size_t entry : rows[i].entries) {
      // Entries without a scan page in the map add no number; the rest are sorted before joining.
      if (auto page = pageMap.find(entry); page != pageMap.end()) numbers.push_back(page->second);
    }
    std::sort(numbers.begin(), numbers.end());
    std::string pages;
    for (std::size_t k = 0; k < numbers.size(); ++k) pages += (k ? ", " : "") + std::to_string(numbers[k]);
    const Font pagesFont{Face::georgia, 10.5};
    // The numbers are measured first, under the same 0.45-width cap used to draw them, so the name
    // can be cut to fit the space left.
    LayoutPtr measured = canvas.typesetter().singleLine(pages, pagesFont, 0.45 * rect.width);
    const double pagesWidth = Typesetter::width(measured.get());
    const double nameWidth = canvas.line(rows[i].name, {Face::georgia, 11}, ink, rect.x, y, Canvas::Align::left,
                                         rect.width - pagesWidth - 24);
    // A dot leader every 4 points from 8 past the name to 8 before the numbers; no dots when that
    // gap is too small.
    for (double x = rect.x + nameWidth + 8; x < rect.maxX() - pagesWidth - 8; x += 4) {
      canvas.fillRect({x, y + 2, 0.9, 0.9}, soft);
    }
    canvas.line(pages, pagesFont, soft, rect.maxX(), y, Canvas::Align::right, 0.45 * rect.width);
    y -= 20;
  }
  folio(canvas, number);
}

}  // namespace quorvel::KeepsakeBook
