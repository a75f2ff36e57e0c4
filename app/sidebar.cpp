/*
 * Builds the sidebar's list of library choices and its footer of background work, all from the
 * application model. The free functions in Sidebar turn model state into section rows and footer
 * texts. SidebarView lays out the list and the footer blocks once, then rebuild() refills the list
 * when the model's lists change, selectCurrent() makes the selection follow the model's filter,
 * and updateFooter() shows or hides each block on import, download and queue changes. filters_
 * holds one filter per list row, headings included, so a row index picks its filter directly; the
 * list items and filters_ must stay in step. Selections made in code run under signal blockers so
 * they do not feed back into the model.
 */
#include "app/sidebar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components.h"
#include "core/handwriting_engine.h"

namespace quorvel::app {

namespace Sidebar {

// Only "All Scans" gets a badge, from stats.items; the kind, favourites and review rows pass 0,
// which the delegate draws as no badge. People keep the order they arrive in, and each pair in
// years is (year, count).
std::vector<Section> sections(const CatalogStats& stats, const std::vector<Person>& people,
                              const std::vector<std::pair<int, int>>& years) {
  std::vector<Section> result;
  result.push_back(Section{"Library",
                           {
                               {LibraryFilter::all(), "All Scans", "view-grid-symbolic", stats.items},
                               {LibraryFilter::kind(ItemKind::letter), "Letters", "mail-unread-symbolic", 0},
                               {LibraryFilter::kind(ItemKind::photo), "Photos", "image-x-generic-symbolic", 0},
                               {LibraryFilter::kind(ItemKind::document), "Documents", "x-office-document-symbolic", 0},
                               {LibraryFilter::kind(ItemKind::card), "Cards", "x-office-address-book-symbolic", 0},
                               {LibraryFilter::kind(ItemKind::newspaper), "Newspaper", "emblem-documents-symbolic", 0},
                               {LibraryFilter::favorites(), "Favorites", "non-starred-symbolic", 0},
                               {LibraryFilter::needsReview(), "Needs Review", "view-reveal-symbolic", 0},
                           }});
  // With no people the whole section is left out, so there is no heading without rows.
  if (!people.empty()) {
    Section section{"People", {}};
    for (const Person& person : people)
      section.rows.push_back({LibraryFilter::person(person.id), person.name, "avatar-default-symbolic", person.itemCount});
    result.push_back(std::move(section));
  }
  if (!years.empty()) {
    Section section{"Years", {}};
    // For example, the pair (1952, 14) becomes a row titled "1952" with a badge of 14.
    for (const auto& [year, count] : years)
      section.rows.push_back({LibraryFilter::year(year), std::to_string(year), "x-office-calendar-symbolic", count});
    result.push_back(std::move(section));
  }
  return result;
}

std::string downloadDetail(const DownloadProgress& progress) {
  // An estimate under one second, including zero or a negative value, leaves the message alone.
  // Otherwise, with an estimate of 90, the result is the message, " · ",
  // HandwritingEngine::pretty(90) and " left".
  if (progress.etaSeconds < 1) return progress.message;
  return progress.message + " \u00b7 " + HandwritingEngine::pretty(progress.etaSeconds) + " left";
}

std::optional<std::string> retryTitle(ReaderDownloadOffer::Supply::Kind kind) {
  // The kind nothing yields no button, and every other kind yields "Try Again".
  if (kind == ReaderDownloadOffer::Supply::Kind::nothing) return std::nullopt;
  return "Try Again";
}

std::string readingTitle(const QueueState& queue) {
  // For example, a paused queue with 3 items waiting gives "Reading handwriting is paused · 3 more
  // waiting"; with nothing waiting the suffix is left off.
  std::string title = queue.paused ? "Reading handwriting is paused" : "Reading handwriting";
  if (!queue.waiting.empty()) title += " \u00b7 " + std::to_string(queue.waiting.size()) + " more waiting";
  return title;
}

std::string readingDetail(const QueueState& queue) {
  // A pause carries its own text, and that text replaces the progress message.
  if (queue.paused) return *queue.paused;
  return queue.progress ? queue.progress->message : std::string("Getting ready\u2026");
}

std::optional<double> readingFraction(const QueueState& queue) {
  // A paused page is not being read: its bar stands empty, neither full nor busy.
  if (queue.paused) return 0.0;
  // A total under 1 gives no fraction, which avoids dividing by zero and leaves the bar busy. For
  // example, done 3 of total 12 gives 0.25, and the clamp holds done above total at 1.0.
  if (!queue.progress || queue.progress->total < 1) return std::nullopt;
  return std::clamp(static_cast<double>(queue.progress->done) / static_cast<double>(queue.progress->total), 0.0, 1.0);
}

std::optional<std::string> idleMessage(const QueueState& queue) {
  // Nothing is shown while the queue is busy, because the reading block shows then, nor when there
  // is no last message. "Stopped" is also hidden, so stopping the queue leaves no line behind.
  if (queue.isBusy() || !queue.lastMessage || *queue.lastMessage == "Stopped") return std::nullopt;
  return queue.lastMessage;
}

std::string privacyLine() { return "Everything stays on this computer."; }

}  // namespace Sidebar

namespace {

// Item data roles above Qt::UserRole. rebuild() sets the badge count and the heading flag, and the
// delegate and the list's signal handlers read them.
constexpr int kBadgeRole = Qt::UserRole + 1;
constexpr int kHeaderRole = Qt::UserRole + 2;

// Rows with a count badge at their trailing end; section headings in small
// semibold capitals.
class RowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // A heading is drawn as text alone, with no background. A row gets its full-width background
  // first, then its label in a rect narrowed for the badge, then the badge pill on top.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (index.data(kHeaderRole).toBool()) {
      painter->save();
      QFont font = option.font;
      font.setPointSizeF(font.pointSizeF() * 0.85);
      font.setWeight(QFont::DemiBold);
      painter->setFont(font);
      painter->setPen(option.palette.color(QPalette::PlaceholderText));
      // The text is aligned to the bottom, so with the taller height from sizeHint the heading
      // sits just above its own rows.
      painter->drawText(option.rect.adjusted(10, 0, -8, -3), Qt::AlignLeft | Qt::AlignBottom,
                        index.data(Qt::DisplayRole).toString());
      painter->restore();
      return;
    }
    const int badge = index.data(kBadgeRole).toInt();
    // The selection spans the whole row, badge included.
    QStyleOptionViewItem full = option;
    // The background is drawn with the text and icon cleared, so only the panel and selection are
    // painted here and the label is not drawn twice.
    initStyleOption(&full, index);
    full.text.clear();
    full.icon = QIcon();
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &full, painter, option.widget);
    // The label's part of the row starts 6 px in from the row's left edge.
    QStyleOptionViewItem inner = option;
    inner.rect.setLeft(inner.rect.left() + 6);
    QRect badgeRect;
    QString badgeText;
    QFont badgeFont = option.font;
    badgeFont.setPointSizeF(badgeFont.pointSizeF() * 0.85);
    if (badge > 0) {
      badgeText = QString::number(badge);
      // For example, if "14" is 14 px wide the pill is 26 px wide, one font height plus 2 tall,
      // its right edge 8 px in from the row's right and centred vertically.
      const int width = QFontMetrics(badgeFont).horizontalAdvance(badgeText) + 12;
      const int height = QFontMetrics(badgeFont).height() + 2;
      badgeRect = QRect(option.rect.right() - 8 - width, option.rect.center().y() - height / 2, width, height);
      // The label stops 4 px before the pill, so a long name does not run under the badge.
      inner.rect.setRight(badgeRect.left() - 4);
    }
    QStyledItemDelegate::paint(painter, inner, index);
    if (badge > 0) {
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      const bool selected = option.state & QStyle::State_Selected;
      // The fill is the text colour at 10 % alpha. On a selected row that is HighlightedText, so
      // the pill still shows against the highlight.
      QColor fill = option.palette.color(selected ? QPalette::HighlightedText : QPalette::WindowText);
      fill.setAlphaF(0.1f);
      painter->setPen(Qt::NoPen);
      painter->setBrush(fill);
      // A radius of half the height makes both ends fully round.
      painter->drawRoundedRect(QRectF(badgeRect), badgeRect.height() / 2.0, badgeRect.height() / 2.0);
      painter->setFont(badgeFont);
      painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
      painter->drawText(badgeRect, Qt::AlignCenter, badgeText);
      painter->restore();
    }
  }

 protected:
  // A selected row's icon in the selection's text colour: the symbolic icons
  // are dark, and the style would darken them further on the selection.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Only a selected row with an icon is recoloured; every other row keeps the icon the style
    // gives it.
    if (!(option->state & QStyle::State_Selected) || option->icon.isNull()) return;
    // The colour group follows the row's state, so a disabled or unfocused list gets that group's
    // highlighted text colour.
    const QPalette::ColorGroup group = !(option->state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (option->state & QStyle::State_Active) ? QPalette::Active
                                                                                 : QPalette::Inactive;
    // Uses the widget's pixel ratio, or the application's when the option has no widget.
    const qreal ratio = option->widget ? option->widget->devicePixelRatioF() : qApp->devicePixelRatio();
    option->icon = iconInColour(option->icon, option->decorationSize, ratio,
                                option->palette.color(group, QPalette::HighlightedText));
  }

 public:
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (index.data(kHeaderRole).toBool()) {
      // The first heading is 24 px tall and each later heading 34 px, which leaves a 10 px gap
      // above every section after the first. Rows are at least 28 px.
      size.setHeight(index.row() == 0 ? 24 : 34);
    } else {
      size.setHeight(std::max(size.height(), 28));
    }
    return size;
  }
};

QLabel* footerLabel(const QString& name, double scale, bool secondary, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // Plain text, so a model message containing markup characters is shown as it stands.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  if (secondary) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colours.color(QPalette::PlaceholderText));
    label->setPalette(colours);
  }
  return label;
}

QProgressBar* footerProgress(const QString& name, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setTextVisible(false);
  bar->setMaximumHeight(6);
  // The range 0–1000 gives steps of a tenth of a percent; setFraction maps fractions onto it.
  bar->setRange(0, 1000);
  return bar;
}

void setFraction(QProgressBar* bar, std::optional<double> fraction) {
  if (!fraction) {
    // A range of (0, 0) makes QProgressBar show a busy indicator instead of a level.
    bar->setRange(0, 0);  // indeterminate
    return;
  }
  // The range is set again because an earlier call may have left it at (0, 0). For example, 0.4567
  // becomes 457 after the +0.5 rounding.
  bar->setRange(0, 1000);
  bar->setValue(static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 1000 + 0.5));
}

QToolButton* iconButton(const QString& name, const char* icon, const QString& help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setIcon(QIcon::fromTheme(icon));
  button->setAutoRaise(true);
  button->setToolTip(help);
  // The button shows only an icon, so the tooltip text doubles as its accessible name.
  button->setAccessibleName(help);
  return button;
}

// A block of the footer: a vertical stack with no margins.
QWidget* block(const QString& name, QWidget* parent, QVBoxLayout** layout) {
  // The block owns its layout, and the caller receives it through the out-parameter to add the
  // block's children.
  auto* widget = new QWidget(parent);
  widget->setObjectName(name);
  *layout = new QVBoxLayout(widget);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing(6);
  return widget;
}

}  // namespace

SidebarView::SidebarView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("sidebar");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The list takes all the stretch (factor 1), so the footer keeps its natural height at the
  // bottom.
  list_ = new QListWidget(this);
  list_->setObjectName("sidebarList");
  list_->setFrameShape(QFrame::NoFrame);
  list_->setItemDelegate(new RowDelegate(list_));
  list_->setIconSize(QSize(16, 16));
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Item sizes must not be uniform, since headings and rows differ in height.
  list_->setUniformItemSizes(false);
  layout->addWidget(list_, 1);

  auto* footer = new QWidget(this);
  footer->setObjectName("sidebarFooter");
  auto* column = new QVBoxLayout(footer);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(6);

  // inner is reused: each block() call points it at that block's own layout.
  QVBoxLayout* inner = nullptr;
  importBlock_ = block("importBlock", footer, &inner);
  importProgress_ = footerProgress("importProgress", importBlock_);
  importMessage_ = footerLabel("importMessage", 0.95, false, importBlock_);
  inner->addWidget(importProgress_);
  inner->addWidget(importMessage_);
  column->addWidget(importBlock_);

  downloadBlock_ = block("downloadBlock", footer, &inner);
  downloadProgress_ = footerProgress("downloadProgress", downloadBlock_);
  inner->addWidget(downloadProgress_);
  {
    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    QLabel* title = footerLabel("downloadTitle", 0.95, false, downloadBlock_);
    title->setText("Downloading the handwriting reader");
    downloadDetail_ = footerLabel("downloadDetail", 0.85, true, downloadBlock_);
    texts->addWidget(title);
    texts->addWidget(downloadDetail_);
    row->addLayout(texts, 1);
    QToolButton* pause = iconButton("pauseDownloadButton", "media-playback-pause-symbolic",
                                    "Pause the download. It picks up where it left off.", downloadBlock_);
    row->addWidget(pause);
    inner->addLayout(row);
    connect(pause, &QToolButton::clicked, this, [this] { model_.pauseDownload(); });
  }
  column->addWidget(downloadBlock_);

  downloadErrorBlock_ = block("downloadErrorBlock", footer, &inner);
  // The error text is coloured with Palette::airRed().
  downloadError_ = footerLabel("downloadError", 0.85, false, downloadErrorBlock_);
  {
    QPalette colours = downloadError_->palette();
    colours.setColor(QPalette::WindowText, Palette::airRed());
    downloadError_->setPalette(colours);
  }
  retry_ = new QPushButton(downloadErrorBlock_);
  retry_->setObjectName("retryDownloadButton");
  {
    QFont small = retry_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    retry_->setFont(small);
  }
  inner->addWidget(downloadError_);
  inner->addWidget(retry_, 0, Qt::AlignLeft);
  // A retry asks the model to start the download with a default-constructed argument.
  connect(retry_, &QPushButton::clicked, this, [this] { model_.startDownload({}); });
  column->addWidget(downloadErrorBlock_);

  readingBlock_ = block("readingBlock", footer, &inner);
  readingProgress_ = footerProgress("readingProgress", readingBlock_);
  inner->addWidget(readingProgress_);
  {
    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    readingTitle_ = footerLabel("readingTitle", 0.95, false, readingBlock_);
    readingDetail_ = footerLabel("readingDetail", 0.85, true, readingBlock_);
    texts->addWidget(readingTitle_);
    texts->addWidget(readingDetail_);
    row->addLayout(texts, 1);
    QToolButton* stop =
        iconButton("stopReadingButton", "media-playback-stop-symbolic", "Stop reading handwriting", readingBlock_);
    row->addWidget(stop);
    inner->addLayout(row);
    // Stop cancels the whole handwriting queue, not only the page being read.
    connect(stop, &QToolButton::clicked, this, [this] { model_.handwritingQueue().cancelAll(); });
  }
  column->addWidget(readingBlock_);

  // Wrapped in full, however many lines it takes: a failure is never cut short.
  lastMessage_ = footerLabel("readingLastMessage", 0.85, true, footer);
  column->addWidget(lastMessage_);

  QLabel* privacy = footerLabel("privacyLine", 0.85, true, footer);
  privacy->setText(QString::fromStdString(Sidebar::privacyLine()));
  column->addWidget(privacy);
  layout->addWidget(footer);

  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = list_->row(item);
    // Out-of-range rows and headings are ignored. The search text is cleared before the filter is
    // set, and selectCurrent() is called directly so the selection follows the click even when
    // setting the filter emits nothing.
    if (row < 0 || static_cast<std::size_t>(row) >= filters_.size() || item->data(kHeaderRole).toBool()) return;
    model_.setSearchText("");
    model_.setFilter(filters_[static_cast<std::size_t>(row)]);
    selectCurrent();
  });
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // Keyboard moves choose like clicks do; moves made by selectCurrent() are blocked.
    if (row < 0 || static_cast<std::size_t>(row) >= filters_.size()) return;
    if (list_->item(row)->data(kHeaderRole).toBool()) return;
    const LibraryFilter& chosen = filters_[static_cast<std::size_t>(row)];
    // A move onto the filter already in force changes nothing, so it does not clear the search
    // text.
    if (chosen == model_.filter()) return;
    model_.setSearchText("");
    model_.setFilter(chosen);
  });
  // The list is refilled only when the model's lists change; filter changes just move the
  // selection, and the three kinds of background work share one footer update.
  connect(&model_, &AppModel::listsChanged, this, &SidebarView::rebuild);
  connect(&model_, &AppModel::filterChanged, this, &SidebarView::selectCurrent);
  connect(&model_, &AppModel::importStatusChanged, this, &SidebarView::updateFooter);
  connect(&model_, &AppModel::downloadChanged, this, &SidebarView::updateFooter);
  connect(&model_, &AppModel::queueChanged, this, &SidebarView::updateFooter);
  // The list and the footer are filled once here, before any model signal has arrived.
  rebuild();
  updateFooter();
}

void SidebarView::rebuild() {
  std::vector<Sidebar::Section> sections = Sidebar::sections(model_.stats(), model_.people(), model_.years());
  // Unchanged sections are left alone, which keeps the scroll position and selection. Equality
  // compares every field, badges included, so a count change alone still rebuilds.
  if (sections == shown_) return;
  shown_ = std::move(sections);
  // Blocking stops clear() and the new items from emitting currentRowChanged, which would
  // otherwise set filters from a half-built list.
  const QSignalBlocker blocker(list_);
  list_->clear();
  filters_.clear();
  for (const Sidebar::Section& section : shown_) {
    auto* heading = new QListWidgetItem(QString::fromStdString(section.title), list_);
    // NoItemFlags makes a heading unselectable; the row handlers still check the heading flag.
    heading->setFlags(Qt::NoItemFlags);
    heading->setData(kHeaderRole, true);
    // This placeholder keeps filters_[i] matching list row i. The handlers skip heading rows, so
    // it is never applied.
    filters_.push_back(LibraryFilter::all());  // placeholder for the heading's row
    for (const Sidebar::Row& row : section.rows) {
      auto* item = new QListWidgetItem(QIcon::fromTheme(QString::fromStdString(row.icon)),
                                       QString::fromStdString(row.text), list_);
      item->setData(kBadgeRole, row.badge);
      filters_.push_back(row.filter);
    }
  }
  selectCurrent();
}

void SidebarView::selectCurrent() {
  const QSignalBlocker blocker(list_);
  // The first non-heading row whose filter equals the model's is selected. When no row matches,
  // the selection is cleared.
  for (std::size_t row = 0; row < filters_.size(); ++row) {
    QListWidgetItem* item = list_->item(static_cast<int>(row));
    if (!item || item->data(kHeaderRole).toBool()) continue;
    if (filters_[row] == model_.filter()) {
      list_->setCurrentRow(static_cast<int>(row));
      return;
    }
  }
  list_->clearSelection();
}

void SidebarView::updateFooter() {
  // The import block shows only while the model has an import message.
  importBlock_->setVisible(model_.importMessage().has_value());
  if (model_.importMessage()) {
    importMessage_->setText(QString::fromStdString(*model_.importMessage()));
    setFraction(importProgress_, model_.importFraction());
  }
  const std::optional<DownloadProgress>& download = model_.download();
  downloadBlock_->setVisible(download.has_value());
  if (download) {
    setFraction(downloadProgress_, download->fraction());
    downloadDetail_->setText(QString::fromStdString(Sidebar::downloadDetail(*download)));
  }
  // The error shows only when no download is running, so starting a new download hides the old
  // error.
  const bool showError = !download && model_.downloadError().has_value();
  downloadErrorBlock_->setVisible(showError);
  if (showError) {
    downloadError_->setText(QString::fromStdString(*model_.downloadError()));
    // No retry that cannot work: without a server to get, it would fail as before.
    const std::optional<std::string> retry = Sidebar::retryTitle(ReaderDownloadOffer::supply().kind);
    retry_->setVisible(retry.has_value());
    retry_->setText(retry ? QString::fromStdString(*retry) : QString());
  }

  const QueueState& queue = model_.queue();
  // The reading block shows only while the queue is busy. idleMessage() returns nothing then, so
  // it and the last-message line never show together.
  readingBlock_->setVisible(queue.isBusy());
  if (queue.isBusy()) {
    setFraction(readingProgress_, Sidebar::readingFraction(queue));
    readingTitle_->setText(QString::fromStdString(Sidebar::readingTitle(queue)));
    readingDetail_->setText(QString::fromStdString(Sidebar::readingDetail(queue)));
    readingDetail_->setToolTip(readingDetail_->text());
  }
  const std::optional<std::string> idle = Sidebar::idleMessage(queue);
  lastMessage_->setVisible(idle.has_value());
  if (idle) {
    lastMessage_->setText(QString::fromStdString(*idle));
    lastMessage_->setToolTip(lastMessage_->text());
  }
}

}  // namespace quorvel::app
