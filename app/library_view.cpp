/*
 * The main library screen: a heading, an optional read-only bar, a notice bar, a stack that holds
 * either a grid of scan cards or an empty-state page, and an undo bar. The Library namespace holds
 * the pure text and decision rules. LibraryModel lists model_.items() by row and tracks their ids
 * to tell a new list from a reload. LibraryGrid turns a wrapping QListView into a centred grid of
 * cards. LibraryView connects AppModel's signals to its update methods and sends clicks, menus and
 * buttons back to AppModel. Each bar is shown only while the model holds the state behind it.
 */
#include "app/library_view.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>

#include "app/app_model.h"
#include "app/components.h"
#include "app/reader_download_offer.h"
#include "app/scan_card.h"
#include "core/date_extractor.h"

namespace quorvel::app {

namespace Library {

std::string countText(std::size_t count) {
  // Zero gives an empty string, so the heading's subtitle is blank for an empty list.
  if (count == 0) return {};
  return std::to_string(count) + (count == 1 ? " scan" : " scans");
}

// Falls back in order: a non-empty search snippet, then the pretty first date, then the kind's
// label.
std::string cardSubtitle(const ArchiveItem& item, const std::unordered_map<std::int64_t, std::string>& snippets,
                         const std::unordered_map<std::int64_t, std::string>& firstDates) {
  if (auto found = snippets.find(item.id); found != snippets.end() && !found->second.empty()) {
    std::string line = found->second;
    // Only '\n' is replaced, so a multi-line snippet shows as one line on the card.
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    return line;
  }
  if (auto found = firstDates.find(item.id); found != firstDates.end()) return DateExtractor::pretty(found->second);
  return label(item.kind);
}

// Precedence runs: unreadable list, then a search with any non-blank character, then an archive
// that has items but none in this view, then first run. A search of only spaces with an empty
// archive gives firstRun.
EmptyState emptyState(const std::string& searchText, int archiveItems, bool unreadable) {
  if (unreadable) return EmptyState::unreadable;
  const std::size_t first = searchText.find_first_not_of(" \t");
  if (first != std::string::npos) return EmptyState::noSearchResults;
  if (archiveItems != 0) return EmptyState::nothingHere;
  return EmptyState::firstRun;
}

// The book buttons show only when the notice starts with "Saved " and the last book's file name,
// so for "Letters.pdf" the notice must begin "Saved Letters.pdf". rfind(prefix, 0) == 0 is a
// starts-with test. The restore buttons follow restoreStaged whatever the text says.
NoticeGroups noticeGroups(const std::string& notice, const std::optional<std::string>& lastBook,
                          bool restoreStaged) {
  NoticeGroups groups;
  if (lastBook) {
    const std::string prefix = "Saved " + std::filesystem::path(*lastBook).filename().string();
    groups.book = notice.rfind(prefix, 0) == 0;
  }
  groups.restore = restoreStaged;
  return groups;
}

// Singular wording only for exactly one. The caller asks only when something was removed.
std::string undoText(std::size_t removed) {
  if (removed == 1) return "Removed 1 scan from your library. The file is still on your computer.";
  return "Removed " + std::to_string(removed) + " scans from your library. The files are still on your computer.";
}

// The search text is quoted as typed, without trimming. The trailing return covers values outside
// the enum.
std::string emptyTitle(EmptyState state, const std::string& searchText) {
  switch (state) {
    case EmptyState::noSearchResults:
      return "No Results for \u201c" + searchText + "\u201d";
    case EmptyState::nothingHere:
      return "Nothing here yet";
    case EmptyState::firstRun:
      return "Start with the family box";
    case EmptyState::unreadable:
      return "These scans couldn't be read";
  }
  return {};
}

std::string emptyMessage(EmptyState state) {
  switch (state) {
    case EmptyState::noSearchResults:
      return "Check the spelling or try a new search.";
    case EmptyState::nothingHere:
      return "No scans match this view.";
    case EmptyState::firstRun:
      return "Drag a folder of scans onto this window, or choose Add Scans. Quorvel Ink reads every page and "
             "makes it searchable. Your files stay where they are.";
    case EmptyState::unreadable:
      return "Part of catalog.db couldn't be read, so this list can't be shown.";
  }
  return {};
}

}  // namespace Library

// ---- LibraryModel ----

LibraryModel::LibraryModel(AppModel& model, QObject* parent) : QAbstractListModel(parent), model_(model) {
  // Fills ids_ at once, so the first view already has rows.
  refresh();
}

// The row count follows ids_, the ids as of the last refresh, not the live item list.
int LibraryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

// Looks up by row position in the live items. The row must be in range for both the items and
// ids_, otherwise the result is nullptr, so callers can pass row -1 from an invalid index.
const ArchiveItem* LibraryModel::item(int row) const {
  const auto& items = model_.items();
  if (row < 0 || static_cast<std::size_t>(row) >= items.size() || static_cast<std::size_t>(row) >= ids_.size())
    return nullptr;
  return &items[static_cast<std::size_t>(row)];
}

QVariant LibraryModel::data(const QModelIndex& index, int role) const {
  const ArchiveItem* entry = item(index.row());
  if (!entry) return {};
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(Library::cardSubtitle(*entry, model_.snippets(), model_.firstDates()));
    case ScanCardDelegate::kItemRole:
      // The delegate gets the item as a raw pointer wrapped in a void*.
      return QVariant::fromValue(static_cast<const void*>(entry));
    case Qt::AccessibleTextRole:
      return ScanCard::accessibleText(
          *entry, QString::fromStdString(Library::cardSubtitle(*entry, model_.snippets(), model_.firstDates())));
    default:
      return {};
  }
}

// Returns false when the ids and their order are unchanged. Then only a dataChanged covers every
// row, which redraws cards and keeps scrolling and the current row. A different id list resets the
// model and returns true. listsChanged uses that result to decide whether to restore the scroll
// position.
bool LibraryModel::refresh() {
  std::vector<std::int64_t> ids;
  ids.reserve(model_.items().size());
  for (const ArchiveItem& entry : model_.items()) ids.push_back(entry.id);
  if (ids == ids_) {
    if (!ids_.empty()) emit dataChanged(index(0), index(static_cast<int>(ids_.size()) - 1));
    return false;
  }
  beginResetModel();
  ids_ = std::move(ids);
  endResetModel();
  return true;
}

// ---- LibraryGrid ----

namespace {
// Column widths run from 172 to 240 px, with 16 px between cards and 20 px of padding around the
// grid.
constexpr int kMinColumn = 172, kMaxColumn = 240, kSpacing = 16, kPadding = 20;
}

// List mode flowing left to right with wrapping makes a grid, and arrange() supplies the cell
// size. The vertical scroll bar is always shown because arrange() always subtracts its width. The
// base colour is set to the window colour so the grid has no panel of its own.
LibraryGrid::LibraryGrid(QWidget* parent) : QListView(parent) {
  setViewMode(QListView::ListMode);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  setSpacing(0);
  verticalScrollBar()->setSingleStep(40);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setContextMenuPolicy(Qt::CustomContextMenu);
  QPalette colours = palette();
  colours.setColor(QPalette::Base, colours.color(QPalette::Window));
  setPalette(colours);
  setAutoFillBackground(false);
}

std::pair<int, int> LibraryGrid::columns(int innerWidth) {
  // As many minimum-width columns as fit, and at least one. The width shares the rest and is
  // capped at 240. For 600 px: (616) / 188 = 3 columns, each (600 - 32) / 3 = 189 px. For 100 px:
  // 1 column of 100 px.
  const int count = std::max(1, (innerWidth + kSpacing) / (kMinColumn + kSpacing));
  const int width = std::clamp((innerWidth - kSpacing * (count - 1)) / count, 1, kMaxColumn);
  return {count, width};
}

// Only points on the card count, not the spacing around it in its cell. Since indexAt is virtual,
// clicks and the context menu on gaps find no item.
QModelIndex LibraryGrid::indexAt(const QPoint& point) const {
  const QModelIndex index = QListView::indexAt(point);
  if (!index.isValid() || !ScanCardDelegate::cardRect(visualRect(index)).contains(point)) return {};
  return index;
}

void LibraryGrid::arrange() {
  // The usable width leaves out the frame and the scroll bar, and the column count is worked out
  // after the side padding. For 700 px: 660 inner gives 3 columns of 209, cells of 225 and 675 px
  // used. The left margin is (700 - 675) / 2 = 12 and the right is 700 - 12 - 675 - 1 = 12.
  const int total = width() - 2 * frameWidth() - verticalScrollBar()->sizeHint().width();
  const auto [count, column] = columns(std::max(1, total - 2 * kPadding));
  const int cellWidth = column + kSpacing;
  const int cellHeight = ScanCard::cardHeight(font()) + kSpacing;
  const int used = count * cellWidth;
  const int left = std::max(0, (total - used) / 2);
  // The top margin is 20 - 16 / 2 = 12.
  const int top = kPadding - kSpacing / 2;
  // One spare pixel on the right so that exactly `count` cells fit a row.
  setViewportMargins(left, top, std::max(0, total - left - used - 1), top);
  // Set only on a change, so resizes that keep the same cells do not relayout the items.
  if (gridSize() != QSize(cellWidth, cellHeight)) setGridSize(QSize(cellWidth, cellHeight));
}

void LibraryGrid::resizeEvent(QResizeEvent* event) {
  // The margins and grid size are set before the base class handles the resize.
  arrange();
  QListView::resizeEvent(event);
}

void LibraryGrid::keyPressEvent(QKeyEvent* event) {
  // Return or Enter opens the current card. Without a current card the key goes to QListView.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
    emit openRequested(currentIndex());
    return;
  }
  QListView::keyPressEvent(event);
}

// ---- LibraryView ----

namespace {

// Sets the weight every time, so a call without one gives a normal-weight font even from a bold
// base.
QFont scaled(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * factor);
  font.setWeight(weight);
  return font;
}

// Plain text in the placeholder colour, for secondary lines.
QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  QPalette colours = label->palette();
  colours.setColor(QPalette::WindowText, colours.color(QPalette::PlaceholderText));
  label->setPalette(colours);
  return label;
}

// A tooltip is added only when help text is given. The accessible name falls back to "Dismiss".
QToolButton* dismissButton(const QString& name, const QString& help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setIcon(QIcon::fromTheme("window-close-symbolic"));
  button->setAutoRaise(true);
  if (!help.isEmpty()) button->setToolTip(help);
  button->setAccessibleName(help.isEmpty() ? QStringLiteral("Dismiss") : help);
  return button;
}

// A bar on the window's material: slightly set off from the window colour.
QWidget* makeBar(const QString& name, QWidget* parent) {
  // Fills with the palette's AlternateBase colour, so the bar stands apart from the window
  // background.
  auto* bar = new QWidget(parent);
  bar->setObjectName(name);
  bar->setAutoFillBackground(true);
  QPalette colours = bar->palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::AlternateBase));
  bar->setPalette(colours);
  return bar;
}

}  // namespace

LibraryView::LibraryView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("libraryView");
  // Top to bottom: read-only bar, notice bar, heading, content stack, undo bar.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The archive that can only be read says so as long as it is open.
  readOnlyBar_ = makeBar("readOnlyBar", this);
  {
    auto* row = new QHBoxLayout(readOnlyBar_);
    row->setContentsMargins(16, 10, 16, 10);
    readOnlyText_ = new QLabel(readOnlyBar_);
    readOnlyText_->setObjectName("readOnlyText");
    readOnlyText_->setWordWrap(true);
    readOnlyText_->setFont(scaled(font(), 0.95));
    row->addWidget(readOnlyText_, 1);
  }
  layout->addWidget(readOnlyBar_);

  // Notice bar.
  noticeBar_ = makeBar("noticeBar", this);
  {
    auto* row = new QHBoxLayout(noticeBar_);
    row->setContentsMargins(16, 10, 16, 10);
    noticeText_ = new QLabel(noticeBar_);
    noticeText_->setObjectName("noticeText");
    noticeText_->setTextFormat(Qt::PlainText);  // it names files and repeats messages
    noticeText_->setWordWrap(true);
    noticeText_->setFont(scaled(font(), 0.95));
    row->addWidget(noticeText_, 1);
    openBook_ = new QPushButton("Open Book", noticeBar_);
    openBook_->setObjectName("openBookButton");
    showBook_ = new QPushButton("Show in File Manager", noticeBar_);
    showBook_->setObjectName("showBookButton");
    quitNow_ = new QPushButton("Quit Now", noticeBar_);
    quitNow_->setObjectName("quitNowButton");
    cancelRestore_ = new QPushButton("Cancel Restore", noticeBar_);
    cancelRestore_->setObjectName("cancelRestoreButton");
    // All four buttons sit in the row, and updateNotice shows only the pair that fits the current
    // notice.
    for (QPushButton* button : {openBook_, showBook_, quitNow_, cancelRestore_}) row->addWidget(button);
    QToolButton* dismiss = dismissButton("dismissNoticeButton", "Dismiss", noticeBar_);
    row->addWidget(dismiss);
    // Only clears the notice in the model. Hiding the bar is left to updateNotice.
    connect(dismiss, &QToolButton::clicked, this, [this] { model_.setNotice(std::nullopt); });
    connect(openBook_, &QPushButton::clicked, this, [this] {
      // Both book buttons do nothing if the model no longer has a last book.
      if (model_.lastBook()) model_.openFile(*model_.lastBook());
    });
    connect(showBook_, &QPushButton::clicked, this, [this] {
      if (model_.lastBook()) model_.reveal(*model_.lastBook());
    });
    connect(quitNow_, &QPushButton::clicked, this, [this] { model_.desktop().quit(); });
    // Replaces the restore notice with a confirmation, which also hides the restore buttons on the
    // next updateNotice.
    connect(cancelRestore_, &QPushButton::clicked, this, [this] {
      model_.cancelRestore();
      model_.setNotice(std::string("Restore cancelled. Nothing was changed."));
    });
  }
  layout->addWidget(noticeBar_);

  // Heading: the list's name and how many scans it holds.
  {
    auto* heading = new QWidget(this);
    auto* column = new QVBoxLayout(heading);
    // The side margins use kPadding so the heading lines up with the grid's padding.
    column->setContentsMargins(kPadding, 14, kPadding, 0);
    column->setSpacing(1);
    title_ = new QLabel(heading);
    title_->setObjectName("libraryTitle");
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(scaled(font(), 1.5, QFont::DemiBold));
    subtitle_ = secondaryLabel(QString(), heading);
    subtitle_->setObjectName("librarySubtitle");
    column->addWidget(title_);
    column->addWidget(subtitle_);
    layout->addWidget(heading);
  }

  // The stack has two pages, the grid and the empty state, and updateHeading chooses between them.
  content_ = new QStackedWidget(this);
  list_ = new LibraryModel(model_, this);
  grid_ = new LibraryGrid(content_);
  grid_->setObjectName("libraryGrid");
  delegate_ = new ScanCardDelegate(grid_);
  grid_->setItemDelegate(delegate_);
  grid_->setModel(list_);
  content_->addWidget(grid_);

  empty_ = new QWidget(content_);
  empty_->setObjectName("emptyState");
  {
    auto* column = new QVBoxLayout(empty_);
    column->addStretch(1);
    emptyIcon_ = new QLabel(empty_);
    emptyIcon_->setAlignment(Qt::AlignCenter);
    emptyTitle_ = new QLabel(empty_);
    emptyTitle_->setObjectName("emptyTitle");
    emptyTitle_->setTextFormat(Qt::PlainText);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyTitle_->setFont(scaled(font(), 1.3, QFont::DemiBold));
    emptyTitle_->setWordWrap(true);
    emptyMessage_ = secondaryLabel(QString(), empty_);
    emptyMessage_->setObjectName("emptyMessage");
    emptyMessage_->setAlignment(Qt::AlignCenter);
    emptyMessage_->setWordWrap(true);
    emptyMessage_->setMaximumWidth(460);
    emptyAdd_ = new QPushButton("Add Scans", empty_);
    emptyAdd_->setObjectName("emptyAddScansButton");
    emptyAdd_->setDefault(true);
    column->addWidget(emptyIcon_);
    column->addWidget(emptyTitle_);
    // Centred between stretches, not by an alignment: an aligned item is given
    // the height of its text laid out at the column's width, not at its own.
    auto* messageRow = new QHBoxLayout();
    messageRow->addStretch(1);
    messageRow->addWidget(emptyMessage_, 100);
    messageRow->addStretch(1);
    column->addLayout(messageRow);
    column->addSpacing(8);
    column->addWidget(emptyAdd_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    connect(emptyAdd_, &QPushButton::clicked, this, [this] { model_.pickAndImport(); });
  }
  content_->addWidget(empty_);
  // The content stack alone takes the spare height.
  layout->addWidget(content_, 1);

  // Undo bar.
  undoBar_ = makeBar("undoBar", this);
  {
    auto* row = new QHBoxLayout(undoBar_);
    row->setContentsMargins(16, 10, 16, 10);
    undoText_ = new QLabel(undoBar_);
    undoText_->setObjectName("undoText");
    undoText_->setTextFormat(Qt::PlainText);
    row->addWidget(undoText_, 1);
    auto* undo = new QPushButton("Undo", undoBar_);
    undo->setObjectName("undoButton");
    row->addWidget(undo);
    QToolButton* dismiss = dismissButton("dismissUndoButton", QString(), undoBar_);
    row->addWidget(dismiss);
    connect(undo, &QPushButton::clicked, this, [this] { model_.undoRemove(); });
    connect(dismiss, &QToolButton::clicked, this, [this] { model_.clearLastRemoved(); });
  }
  layout->addWidget(undoBar_);

  makeBook_ = new QAction(QIcon::fromTheme("accessories-dictionary-symbolic"), "Make Book", this);
  makeBook_->setObjectName("makeBookAction");
  makeBook_->setToolTip("Make a printable keepsake book from the scans shown here (Ctrl+Shift+B)");
  // updateHeading keeps this action disabled while the list is empty.
  connect(makeBook_, &QAction::triggered, this, [this] { model_.makeBook(); });
  addScans_ = new QAction(QIcon::fromTheme("list-add-symbolic"), "Add Scans", this);
  addScans_->setObjectName("addScansAction");
  addScans_->setToolTip("Add scans or folders to your archive (Ctrl+O)");
  connect(addScans_, &QAction::triggered, this, [this] { model_.pickAndImport(); });

  connect(grid_, &QListView::clicked, this, [this](const QModelIndex& index) {
    // A click and Enter open a card the same way. item() returns nullptr for rows that no longer
    // exist.
    if (const ArchiveItem* entry = list_->item(index.row())) open(entry->id);
  });
  connect(grid_, &LibraryGrid::openRequested, this, [this](const QModelIndex& index) {
    if (const ArchiveItem* entry = list_->item(index.row())) open(entry->id);
  });
  // The menu appears only over a card. The point arrives in viewport coordinates, so it is mapped
  // from the viewport, and the menu deletes itself once closed.
  connect(grid_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    const ArchiveItem* entry = list_->item(grid_->indexAt(point).row());
    if (!entry) return;
    QMenu* menu = contextMenu(*entry, grid_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(grid_->viewport()->mapToGlobal(point));
  });
  // Repaints are bunched: the first thumbnail to arrive starts a 30 ms single-shot timer, and
  // later ones while it runs add nothing. Twenty thumbnails within 10 ms cause one viewport
  // update.
  repaint_.setSingleShot(true);
  repaint_.setInterval(30);
  connect(&repaint_, &QTimer::timeout, grid_->viewport(), qOverload<>(&QWidget::update));
  connect(delegate_, &ScanCardDelegate::thumbnailArrived, this, [this] {
    if (!repaint_.isActive()) repaint_.start();
  });

  connect(&model_, &AppModel::listsChanged, this, &LibraryView::listsChanged);
  connect(&model_, &AppModel::searchTextChanged, this, &LibraryView::updateHeading);
  connect(&model_, &AppModel::filterChanged, this, &LibraryView::updateHeading);
  connect(&model_, &AppModel::noticeChanged, this, &LibraryView::updateNotice);
  connect(&model_, &AppModel::lastBookChanged, this, &LibraryView::updateNotice);
  connect(&model_, &AppModel::restoreStagedChanged, this, &LibraryView::updateNotice);
  connect(&model_, &AppModel::lastRemovedChanged, this, &LibraryView::updateUndo);
  connect(&model_, &AppModel::readOnlyChanged, this, &LibraryView::updateReadOnly);
  // Brings every part in line with the model's current state before any signal arrives.
  listsChanged();
  updateNotice();
  updateReadOnly();
  updateUndo();
}

void LibraryView::listsChanged() {
  // The key joins the title and the search with a unit separator, so "ab" with "c" is not taken
  // for "a" with "bc".
  const std::string key = model_.title() + '\x1f' + model_.searchText();
  // Read before refresh, because a model reset moves the view back to the top.
  const int scrolled = grid_->verticalScrollBar()->value();
  const bool reset = list_->refresh();
  if (key != shownKey_) {
    // Another list (a search, a sidebar view): it starts at its top.
    grid_->scrollToTop();
  } else if (reset && scrolled > 0) {
    // The same list reloaded (a reading finished, an item changed): stay where the person was.
    grid_->doItemsLayout();
    grid_->verticalScrollBar()->setValue(scrolled);
  }
  shownKey_ = key;
  // A file that could not be read before may be readable now.
  ThumbnailCache::shared().forgetFailures();
  // The heading always follows, since the count and empty state may have changed.
  updateHeading();
}

void LibraryView::updateHeading() {
  const std::size_t count = model_.items().size();
  title_->setText(QString::fromStdString(model_.title()));
  subtitle_->setText(QString::fromStdString(Library::countText(count)));
  // A book needs at least one scan in the current list.
  makeBook_->setEnabled(count > 0);
  if (count > 0) {
    content_->setCurrentWidget(grid_);
    return;
  }
  const Library::EmptyState state =
      Library::emptyState(model_.searchText(), model_.stats().items, model_.listUnreadable());
  emptyTitle_->setText(QString::fromStdString(Library::emptyTitle(state, model_.searchText())));
  emptyMessage_->setText(QString::fromStdString(Library::emptyMessage(state)));
  // One icon per state, with the first-run icon as the fallback.
  const char* icon = state == Library::EmptyState::noSearchResults ? "system-search-symbolic"
                     : state == Library::EmptyState::nothingHere ? "view-grid-symbolic"
                     : state == Library::EmptyState::unreadable  ? "dialog-warning-symbolic"
                                                                 : "folder-download-symbolic";
  emptyIcon_->setPixmap(QIcon::fromTheme(icon).pixmap(48, 48));
  emptyAdd_->setVisible(state == Library::EmptyState::firstRun);
  content_->setCurrentWidget(empty_);
}

void LibraryView::updateNotice() {
  const std::optional<std::string>& notice = model_.notice();
  noticeBar_->setVisible(notice.has_value());
  // With no notice the bar is hidden and its buttons keep whatever visibility they had.
  if (!notice) return;
  noticeText_->setText(QString::fromStdString(*notice));
  const Library::NoticeGroups groups = Library::noticeGroups(*notice, model_.lastBook(), model_.restoreStaged());
  openBook_->setVisible(groups.book);
  showBook_->setVisible(groups.book);
  quitNow_->setVisible(groups.restore);
  cancelRestore_->setVisible(groups.restore);
}

void LibraryView::updateReadOnly() {
  readOnlyBar_->setVisible(model_.readOnly().has_value());
  // Without a read-only message the text is cleared as well as hidden.
  readOnlyText_->setText(QString::fromStdString(model_.readOnly().value_or(std::string())));
}

void LibraryView::updateUndo() {
  const std::size_t removed = model_.lastRemoved().size();
  undoBar_->setVisible(removed > 0);
  // The text is only rewritten while the bar is visible.
  if (removed > 0) undoText_->setText(QString::fromStdString(Library::undoText(removed)));
}

void LibraryView::open(std::int64_t id) {
  // Opens the card one level deeper, by appending its id to a copy of the current path.
  std::vector<std::int64_t> path = model_.path();
  path.push_back(id);
  model_.setPath(path);
}

void LibraryView::readHandwriting(std::int64_t id) {
  // Reads at once when the reader is installed. Otherwise the id is kept in offerDownloadFor_ and
  // the download offer is shown for it.
  if (model_.refreshReaderInstalled()) {
    model_.readHandwriting({id});
    return;
  }
  offerDownloadFor_ = std::vector<std::int64_t>{id};
  ReaderDownloadOffer::present(model_, offerDownloadFor_);
}

QMenu* LibraryView::contextMenu(const ArchiveItem& item, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName("cardMenu");
  // The actions capture values from this copy, not the reference passed in, so they do not depend
  // on the row still being there when chosen.
  const ArchiveItem copy = item;
  menu->addAction("Open", this, [this, id = copy.id] { open(id); });
  menu->addAction(copy.favorite ? "Remove from Favorites" : "Add to Favorites", this,
                  [this, copy] { model_.toggleFavorite(copy); });
  menu->addAction("Show in File Manager", this, [this, path = copy.path] { model_.reveal(path); });
  // Queued so that the offer's dialog comes up after the menu has closed.
  menu->addAction("Read Handwriting", this,
                  [this, id = copy.id] { QTimer::singleShot(0, this, [this, id] { readHandwriting(id); }); });
  // Queued in the same way as Read Handwriting, so the export starts after the menu has closed.
  menu->addAction("Save as Searchable PDF\u2026", this,
                  [this, copy] { QTimer::singleShot(0, this, [this, copy] { model_.exportPdf(copy); }); });
  menu->addSeparator();
  // Removes just this card's id, sent as a one-item list.
  QAction* remove = menu->addAction("Remove from Library", this, [this, id = copy.id] { model_.remove({id}); });
  remove->setIcon(QIcon::fromTheme("edit-delete-symbolic"));
  return menu;
}

}  // namespace quorvel::app
