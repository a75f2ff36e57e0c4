// The scan pane: decoding on a worker, the zoomable picture, the zoom bar.
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStackedLayout>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "app/detail_scan_pane.h"
#include "app/detail_view.h"
#include "app/detail_view_style.h"
#include "app/panel_style.h"
#include "core/failure.h"
#include "core/image_tools.h"

namespace quorvel::app {

namespace {

// The slider holds integers, so zoom is stored in thousandths: a zoom of 1.5 sits at slider value
// 1500, and 0.001 is the finest zoom the slider can express.
constexpr int kSliderScale = 1000;  // slider steps per zoom unit
// Copies smaller than this on their long edge are not made.
constexpr int kSmallestLevel = 400;

}  // namespace

// The widget inside the scroll area: the picture at its zoomed size, centred
// in a canvas at least as large as the visible area.
class ScanCanvas : public QWidget {
 public:
  explicit ScanCanvas(QWidget* parent) : QWidget(parent) {}

  void setPicture(std::shared_ptr<const ScanPicture> picture) {
    picture_ = std::move(picture);
    update();
  }
  // The rect is in canvas coordinates and comes from ScanPane::layoutCanvas, which centres the
  // picture in the canvas; painting draws the chosen level into exactly this rect.
  void setPictureRect(const QRect& rect) {
    pictureRect_ = rect;
    update();
  }
  const QRect& pictureRect() const { return pictureRect_; }
  // painted_ is set once and never cleared, so onFirstPaint fires at most once for the life of the
  // canvas, even when a later picture replaces the first.
  bool painted() const { return painted_; }
  std::function<void()> onFirstPaint;

 protected:
  // Nothing is drawn, and the first-paint callback does not fire, until there is a picture with at
  // least one level and a non-empty rect. The level is picked in device pixels: on a 2x screen a
  // 500 px wide rect asks for a copy at least 1000 px wide. Clipping to the exposed rect keeps a
  // scroll from redrawing the whole picture.
  void paintEvent(QPaintEvent* event) override {
    if (!picture_ || picture_->levels.empty() || pictureRect_.isEmpty()) return;
    QPainter painter(this);
    painter.setClipRect(event->rect());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage& level = picture_->levelFor(pictureRect_.width() * devicePixelRatioF());
    painter.drawImage(QRectF(pictureRect_), level, QRectF(level.rect()));
    if (!painted_) {
      painted_ = true;
      if (onFirstPaint) onFirstPaint();
    }
  }

 private:
  std::shared_ptr<const ScanPicture> picture_;
  QRect pictureRect_;
  bool painted_ = false;
};

// Levels run from the full-size copy at index 0 down through its halvings, so walking from the
// back returns the smallest copy at least width wide, and painting only scales down. With levels
// 3200, 1600, 800 and 400 wide, a width of 1000 gets the 1600 copy. If none is wide enough, the
// full-size copy is scaled up. Callers must pass a non-empty levels list; paintEvent checks for
// this.
const QImage& ScanPicture::levelFor(double width) const {
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (it->width() >= width) return *it;
  }
  return levels.front();
}

double ScanPane::zoomedIn(double zoom) { return std::min(zoom * kZoomStep, kMaxZoom); }
double ScanPane::zoomedOut(double zoom) { return std::max(zoom / kZoomStep, kMinZoom); }

// The smaller ratio wins, so the whole picture fits the area. For an 800x600 area and a 1600x2400
// picture this is min(0.25, 0.5) = 0.25. A picture with no size gives 1.0 rather than a division
// by zero.
double ScanPane::fitFactor(QSizeF area, QSizeF picture) {
  if (picture.width() <= 0 || picture.height() <= 0) return 1.0;
  return std::min(area.height() / picture.height(), area.width() / picture.width());
}

// Returns a null QImage on any failure: an unsupported band count, a failed allocation, no memory
// from vips, a buffer too short, or a vips exception, whose error buffer is then cleared. Rows are
// copied one at a time because vips hands back packed rows while QImage pads each scanline to four
// bytes. For example, a 101 px RGB row is 303 bytes, but its QImage line is 304.
QImage ScanPane::toQImage(const vips::VImage& source) {
  try {
    vips::VImage image = source;
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    // An alpha band is drawn onto white: a scan is a sheet of paper.
    if (image.bands() == 2 || image.bands() == 4) {
      // The single background value 255 is used for every colour band, so transparent parts become
      // white in both grey and RGB images.
      image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255.0}));
      if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    }
    // After flattening, only grey (one band) or RGB (three bands) can be copied into a QImage
    // format; any other band count gives a null image.
    if (image.bands() != 1 && image.bands() != 3) return QImage();
    const int width = image.width();
    const int height = image.height();
    const int bands = image.bands();
    QImage result(width, height, bands == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    // A very large size can fail to allocate, which leaves a null image.
    if (result.isNull()) return QImage();
    std::size_t size = 0;
    void* memory = image.write_to_memory(&size);
    if (!memory) return QImage();
    const std::size_t row = static_cast<std::size_t>(width) * bands;
    // The buffer must hold at least height packed rows; otherwise the result is dropped. The vips
    // buffer is freed on both paths.
    if (size >= row * height) {
      const auto* bytes = static_cast<const unsigned char*>(memory);
      for (int y = 0; y < height; ++y) std::memcpy(result.scanLine(y), bytes + row * y, row);
    } else {
      result = QImage();
    }
    g_free(memory);
    // The screen's own format: painting then samples it without converting.
    return result.isNull() ? result : result.convertToFormat(QImage::Format_RGB32);
  } catch (const vips::VError&) {
    vips_error_clear();
    return QImage();
  }
}

// Returns nullptr if loading or converting the full-size copy fails. A failure while making the
// halved copies only ends that loop, so the picture keeps the levels already made. The load is
// bounded by maxLongEdge, and level 0 is that bounded size.
std::shared_ptr<const ScanPicture> ScanPane::decodeFile(const std::string& path, int maxLongEdge) {
  std::optional<vips::VImage> image = ImageTools::load(path, maxLongEdge);
  if (!image) return nullptr;
  auto picture = std::make_shared<ScanPicture>();
  QImage full = toQImage(*image);
  if (full.isNull()) return nullptr;
  picture->levels.push_back(std::move(full));
  // Halved copies with a box filter: cheap, and painting then scales by less
  // than two, where smooth sampling keeps fine handwriting legible.
  try {
    vips::VImage level = *image;
    // The loop halves while the half still reaches kSmallestLevel. A 1000 px long edge gives a 500
    // copy; 250 would be under 400, so the loop stops there with levels 1000 and 500.
    while (std::max(level.width(), level.height()) / 2 >= kSmallestLevel) {
      // copy_memory computes the shrunken image into memory, so the next halving and the
      // conversion read finished pixels instead of re-running the whole chain of shrinks.
      level = level.shrink(2, 2).copy_memory();
      QImage copy = toQImage(level);
      if (copy.isNull()) break;
      picture->levels.push_back(std::move(copy));
    }
  } catch (const vips::VError&) {
    vips_error_clear();
  }
  return picture;
}

// link_ and gone_ are shared pointers so that decode tasks on the thread pool can hold their own
// copies and still use them after the pane is destroyed.
ScanPane::ScanPane(QWidget* parent)
    : QWidget(parent), link_(std::make_shared<GuiLink>(this)), gone_(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName("scanPane");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* area = new QWidget(this);
  area->setObjectName("scanArea");
  area->setAutoFillBackground(true);
  QPalette under = area->palette();
  under.setColor(QPalette::Window, palette().color(QPalette::Window).darker(112));
  area->setPalette(under);
  stack_ = new QStackedLayout(area);

  progressPage_ = new QWidget(area);
  auto* progressLayout = new QVBoxLayout(progressPage_);
  auto* spinner = new QProgressBar(progressPage_);
  spinner->setObjectName("scanProgress");
  // A 0..0 range makes QProgressBar show a busy indicator instead of a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMinimumWidth(40);
  spinner->setMaximumWidth(120);
  progressLayout->addStretch();
  progressLayout->addWidget(spinner, 0, Qt::AlignCenter);
  progressLayout->addStretch();
  stack_->addWidget(progressPage_);

  missingPage_ = new QWidget(area);
  auto* missingLayout = new QVBoxLayout(missingPage_);
  missingLayout->addStretch();
  auto* missingIcon = new QLabel(missingPage_);
  const QIcon questionFolder = detail_style::themed("dialog-question");
  if (!questionFolder.isNull()) missingIcon->setPixmap(questionFolder.pixmap(48, 48));
  missingLayout->addWidget(missingIcon, 0, Qt::AlignCenter);
  missingTitle_ = new QLabel(missingPage_);
  missingTitle_->setObjectName("missingTitle");
  missingTitle_->setAlignment(Qt::AlignCenter);
  missingTitle_->setWordWrap(true);
  QFont titleFont = missingTitle_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  titleFont.setWeight(QFont::DemiBold);
  missingTitle_->setFont(titleFont);
  missingLayout->addWidget(missingTitle_);
  // A long path is broken wherever it must be, so a narrow pane shows all of it.
  missingText_ = new PanelStyle::ClampedText(QString(), 12, Qt::ElideRight, missingPage_);
  missingText_->setObjectName("missingText");
  missingText_->setAlignment(Qt::AlignHCenter);
  QPalette secondary = palette();
  QColor secondaryColor = secondary.color(QPalette::WindowText);
  secondaryColor.setAlphaF(0.6f);
  secondary.setColor(QPalette::WindowText, secondaryColor);
  missingText_->setColor(secondaryColor);
  missingLayout->addWidget(missingText_);
  missingLayout->addStretch();
  stack_->addWidget(missingPage_);

  scroll_ = new QScrollArea(area);
  scroll_->setObjectName("scanScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  // The canvas keeps the size layoutCanvas gives it; a resizable widget would be stretched to the
  // viewport instead.
  scroll_->setWidgetResizable(false);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The viewport is left unfilled so the darker area colour shows around a picture smaller than
  // the view.
  scroll_->viewport()->setAutoFillBackground(false);
  canvas_ = new ScanCanvas(scroll_);
  canvas_->setObjectName("scanCanvas");
  canvas_->onFirstPaint = [this] { emit picturePainted(); };
  scroll_->setWidget(canvas_);
  // Viewport resizes reach eventFilter, which lays the canvas out again for the new visible size.
  scroll_->viewport()->installEventFilter(this);
  stack_->addWidget(scroll_);
  // The progress page shows until setPicture switches to the scroll area or showMissing switches
  // to the missing page.
  stack_->setCurrentWidget(progressPage_);
  outer->addWidget(area, 1);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  outer->addWidget(divider);

  auto* bar = new QWidget(this);
  bar->setObjectName("zoomBar");
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(12, 8, 12, 8);
  barLayout->setSpacing(10);
  zoomOut_ = new QToolButton(bar);
  zoomOut_->setObjectName("zoomOutButton");
  zoomOut_->setAutoRaise(true);
  zoomOut_->setToolTip("Zoom out");
  detail_style::icon(zoomOut_, "zoom-out", "−");
  slider_ = new QSlider(Qt::Horizontal, bar);
  slider_->setObjectName("zoomSlider");
  slider_->setRange(static_cast<int>(kMinZoom * kSliderScale), static_cast<int>(kMaxZoom * kSliderScale));
  slider_->setValue(kSliderScale);
  slider_->setMaximumWidth(220);
  zoomIn_ = new QToolButton(bar);
  zoomIn_->setObjectName("zoomInButton");
  zoomIn_->setAutoRaise(true);
  zoomIn_->setToolTip("Zoom in");
  detail_style::icon(zoomIn_, "zoom-in", "+");
  fit_ = new QPushButton("Fit", bar);
  fit_->setObjectName("fitButton");
  fit_->setFlat(true);
  fit_->setToolTip("Fit the whole scan in the window");
  // The flat button gets the width of its text plus 16 px, so the label is not clipped; this width
  // also counts toward zoomButtonsWidth_.
  fit_->setMinimumWidth(fit_->fontMetrics().horizontalAdvance(fit_->text()) + 16);
  facts_ = new QLabel(bar);
  facts_->setObjectName("scanFacts");
  QFont caption = facts_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  facts_->setFont(caption);
  facts_->setPalette(secondary);
  facts_->hide();
  slider_->setMinimumWidth(kSliderLeast);
  barLayout->addWidget(zoomOut_);
  barLayout->addWidget(slider_, 1);
  barLayout->addWidget(zoomIn_);
  barLayout->addWidget(fit_);
  barLayout->addStretch();
  barLayout->addWidget(facts_);
  zoomBarLayout_ = barLayout;
  // A narrow pane keeps its buttons: the slider and the facts give way first.
  zoomButtonsWidth_ =
      zoomOut_->sizeHint().width() + zoomIn_->sizeHint().width() + fit_->minimumWidth();
  // With width 0 and no facts, zoomBarParts gives the tight margins and spacing around the three
  // buttons: the narrowest the bar can be.
  bar->setMinimumWidth(zoomBarParts(0, zoomButtonsWidth_, 0).least);
  outer->addWidget(bar);

  connect(zoomOut_, &QToolButton::clicked, this, [this] { setZoom(zoomedOut(zoom_)); });
  connect(zoomIn_, &QToolButton::clicked, this, [this] { setZoom(zoomedIn(zoom_)); });
  // Zoom 1.0 means fitted, because layoutCanvas multiplies the fit factor by zoom_.
  connect(fit_, &QPushButton::clicked, this, [this] { setZoom(1.0); });
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    const double zoom = static_cast<double>(value) / kSliderScale;
    // The slider's own rounding must not move a zoom set by the buttons.
    if (std::lround(zoom_ * kSliderScale) != value) setZoom(zoom);
  });
}

// Setting gone_ makes a running decode skip the full-size step after its preview. Detaching the
// link means results posted later do not run on this pane.
ScanPane::~ScanPane() {
  gone_->store(true);
  link_->detach();
}

// The view centre is recorded as a fraction of the picture and restored after the relayout. For
// example, with the picture at x 0 and 1000 wide, scroll 250 and a 500 wide view, fx = (250 + 250)
// / 1000 = 0.5. Doubling the width to 2000 then scrolls to 0 + 1000 − 250 = 750. The signal
// blocker keeps the slider update from calling setZoom again. A zoom equal to the current one does
// nothing.
void ScanPane::setZoom(double zoom) {
  zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
  if (zoom == zoom_) return;
  // Keep the point at the middle of the view where it is.
  const QSize view = scroll_->viewport()->size();
  const QRect before = canvas_->pictureRect();
  double fx = 0.5, fy = 0.5;
  // With no picture laid out yet, the middle of the picture is kept.
  if (before.width() > 0 && before.height() > 0) {
    fx = (scroll_->horizontalScrollBar()->value() + view.width() / 2.0 - before.x()) / before.width();
    fy = (scroll_->verticalScrollBar()->value() + view.height() / 2.0 - before.y()) / before.height();
  }
  zoom_ = zoom;
  {
    const QSignalBlocker blocker(slider_);
    slider_->setValue(static_cast<int>(std::lround(zoom_ * kSliderScale)));
  }
  layoutCanvas();
  const QRect after = canvas_->pictureRect();
  scroll_->horizontalScrollBar()->setValue(static_cast<int>(after.x() + fx * after.width() - view.width() / 2.0));
  scroll_->verticalScrollBar()->setValue(static_cast<int>(after.y() + fy * after.height() - view.height() / 2.0));
}

// A pure calculation of what fits in a given width. least is the tight margins and spacing plus
// the buttons. roomy is the same with the full 12 px margins and 10 px spacing used by the
// constructor. The slider needs roomy plus one spacing plus kSliderLeast. The facts need the
// slider's room plus another spacing and their own width. Below roomy, the tight 6 px margins and
// 4 px spacing are used.
ScanPane::ZoomBarParts ScanPane::zoomBarParts(int width, int buttonsWidth, int factsWidth) {
  constexpr int kSpacing = 10, kMargin = 12, kTightSpacing = 4, kTightMargin = 6;
  ZoomBarParts parts;
  parts.least = 2 * kTightMargin + buttonsWidth + 2 * kTightSpacing;
  const int roomy = 2 * kMargin + buttonsWidth + 2 * kSpacing;  // the three buttons
  parts.slider = width >= roomy + kSpacing + kSliderLeast;
  parts.facts = parts.slider && width >= roomy + 2 * kSpacing + kSliderLeast + factsWidth;
  parts.spacing = width >= roomy ? kSpacing : kTightSpacing;
  parts.margin = width >= roomy ? kMargin : kTightMargin;
  return parts;
}

// nullopt clears and hides the facts. Otherwise, whether they show still depends on the room
// fitZoomBar finds.
void ScanPane::setFacts(const std::optional<QString>& facts) {
  hasFacts_ = facts.has_value();
  facts_->setText(facts.value_or(QString()));
  fitZoomBar();
}

// The pane's width is used because the bar spans the whole pane. The facts show only when they are
// set and there is room for them.
void ScanPane::fitZoomBar() {
  const ZoomBarParts parts = zoomBarParts(width(), zoomButtonsWidth_, facts_->sizeHint().width());
  slider_->setVisible(parts.slider);
  facts_->setVisible(hasFacts_ && parts.facts);
  zoomBarLayout_->setSpacing(parts.spacing);
  zoomBarLayout_->setContentsMargins(parts.margin, 8, parts.margin, 8);
}

void ScanPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitZoomBar();
}

// The texts are always updated, but the page switches only when no picture is held, so a picture
// already shown stays in view.
void ScanPane::showMissing(const std::string& path, int fileError) {
  missingTitle_->setText(QString::fromStdString(DetailText::noPictureTitle(fileError)));
  missingText_->setText(QString::fromStdString(DetailText::noPictureDescription(path, fileError)));
  if (!picture_) stack_->setCurrentWidget(missingPage_);
}

ScanPane::Showing ScanPane::showing() const {
  if (stack_->currentWidget() == scroll_) return Showing::picture;
  if (stack_->currentWidget() == missingPage_) return Showing::missing;
  return Showing::progress;
}

QSize ScanPane::pictureSize() const { return picture_ ? picture_->size() : QSize(); }
QRect ScanPane::pictureRect() const { return canvas_->pictureRect(); }
QSize ScanPane::viewportSize() const { return scroll_->viewport()->size(); }

// The task captures its own copies of link and gone, not the members, so it can run past the
// pane's destruction. When the file's long edge exceeds kPreviewLongEdge, a preview is posted as
// not final. If the pane is gone by then, the full-size decode is skipped. The final post reports
// success when this decode or any picture the pane already holds exists, so a failed full decode
// after a shown preview still counts as shown.
void ScanPane::decode(const std::string& path) {
  GuiLinkPtr link = link_;
  std::shared_ptr<std::atomic<bool>> gone = gone_;
  QThreadPool::globalInstance()->start([link, gone, path, this] {
    // A large scan comes in two steps: first at the size the pane shows it
    // fitted (a JPEG then decodes at a fraction of its size, so the page
    // shows it at once), then at the full bounded size for zooming in.
    const ImageTools::PixelSize size = ImageTools::dimensions(path);
    const bool twoSteps = std::max(size.width, size.height) > kPreviewLongEdge;
    if (twoSteps) {
      std::shared_ptr<const ScanPicture> preview = decodeFile(path, kPreviewLongEdge);
      if (preview) {
        // The post runs only while the pane exists: the link drops it once the pane is gone.
        link->post([this, preview] { setPicture(preview, /*final=*/false); });
      }
      if (gone->load()) return;
    }
    std::shared_ptr<const ScanPicture> picture = decodeFile(path, kMaxLongEdge);
    // A disk that gives read errors is told as such, also while the file's
    // details are cached and looking for it succeeds.
    const int fileError = picture ? 0 : readError(path);
    link->post([this, picture, fileError] {
      if (picture) setPicture(picture, /*final=*/true);
      emit decoded(picture != nullptr || picture_ != nullptr, fileError);
    });
  });
}

// zoom_ is kept across pictures. Since the shown size is the picture size times its own fit factor
// times zoom_, a small preview and the full-size picture of the same page appear at the same
// on-screen size when one replaces the other.
void ScanPane::setPicture(std::shared_ptr<const ScanPicture> picture, bool final) {
  picture_ = std::move(picture);
  finalPicture_ = final;
  canvas_->setPicture(picture_);
  stack_->setCurrentWidget(scroll_);
  layoutCanvas();
}

// Without a picture, the canvas just fills the view. Otherwise the shown size is at least 1 px per
// side, and the canvas is at least the view, so a smaller picture sits centred. For example, an
// 800x600 area, a 1600x2400 picture and zoom 2 give a fit of 0.25, a scale of 0.5 and 800x1200
// shown.
void ScanPane::layoutCanvas() {
  const QSize view = scroll_->viewport()->size();
  if (!picture_) {
    canvas_->resize(view);
    return;
  }
  // Fitted to the whole area, not the viewport: scroll bars coming and going
  // must not change the fitted size.
  const QSizeF size = picture_->size();
  const double scale = fitFactor(scroll_->size(), size) * zoom_;
  const QSize shown(std::max(1, static_cast<int>(std::lround(size.width() * scale))),
                    std::max(1, static_cast<int>(std::lround(size.height() * scale))));
  const QSize canvas(std::max(shown.width(), view.width()), std::max(shown.height(), view.height()));
  canvas_->resize(canvas);
  canvas_->setPictureRect(QRect(QPoint((canvas.width() - shown.width()) / 2,
                                       (canvas.height() - shown.height()) / 2),
                                shown));
}

// Only viewport resizes are acted on, and every event is still passed on to QWidget.
bool ScanPane::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) layoutCanvas();
  return QWidget::eventFilter(watched, event);
}

}  // namespace quorvel::app
