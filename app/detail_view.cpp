// The item page: its state, loading it from the catalog, saving edits back,
// the header with its toolbar, and the outer layout.
#include "app/detail_view.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "app/app_model.h"
#include "app/detail_scan_pane.h"
#include "app/detail_view_style.h"
#include "app/panel_style.h"
#include "app/translate_view.h"
#include "core/date_extractor.h"
#include "core/text.h"

namespace quorvel::app {

namespace DetailText {

std::string title(const std::optional<ArchiveItem>& item) {
  return item ? item->displayTitle() : "Scan";
}

std::string subtitle(const std::optional<ArchiveItem>& item) {
  if (!item) return "";
  return label(item->kind) + " · " + item->fileName;
}

std::string statusLine(const std::optional<ArchiveItem>& item, bool corrected,
                       const std::string& engine, const std::string& text, bool notSaved, bool unreadable) {
  if (!item) return "";
  if (notSaved) return "Not saved";
  if (unreadable) return "Couldn't be read";
  if (item->ocrStatus == OcrStatus::pending || item->ocrStatus == OcrStatus::running) return "Reading…";
  if (item->ocrStatus == OcrStatus::failed) return "Couldn't be read";
  if (corrected) return "Edited by you";
  if (engine.rfind("handwriting", 0) == 0) return "Read by the handwriting reader";
  if (text.empty()) return "No text found";
  return "Read automatically";
}

std::string readingHint(bool corrected, const std::string& text,
                        const std::optional<std::string>& estimate) {
  if (corrected && !text::trimmed(text).empty()) {
    return "You've edited this text, so a new reading won't replace it. Clear the text first if "
           "you want a fresh read.";
  }
  if (estimate) return "Handwriting takes about " + *estimate + " for this page.";
  return "";
}

std::string fileSize(std::int64_t bytes) {
  char buffer[64];
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const double value = static_cast<double>(bytes);
  if (bytes < 1000 * 1000) {
    std::snprintf(buffer, sizeof buffer, "%.0f KB", value / 1e3);
  } else if (bytes < 1000LL * 1000 * 1000) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", value / 1e6);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", value / 1e9);
  }
  return buffer;
}

std::string facts(const ArchiveItem& item) {
  return std::to_string(item.width) + " × " + std::to_string(item.height) + " · " +
         fileSize(item.fileSize);
}

std::string missingDescription(const std::string& path) {
  return "The file isn't where it was:\n" + path + "\nYour transcription, people and dates are still here.";
}

std::string unreadableDescription(const std::string& path) {
  return "The file is there, but it couldn't be opened as a picture:\n" + path +
         "\nYour transcription, people and dates are still here.";
}

int scanFileError(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

namespace {
bool notThere(int fileError) { return fileError == ENOENT || fileError == ENOTDIR; }
}  // namespace

std::string noPictureTitle(int fileError) {
  if (fileError == 0) return "Scan couldn't be opened";
  return notThere(fileError) ? "Scan not found" : "Scan couldn't be read";
}

std::string noPictureDescription(const std::string& path, int fileError) {
  if (fileError == 0) return unreadableDescription(path);
  if (notThere(fileError)) return missingDescription(path);
  const std::string why = fileError == EIO ? "The disk that holds the file gives read errors"
                                           : "The file couldn't be reached (" + std::string(std::strerror(fileError)) + ")";
  return why + ":\n" + path + "\nYour transcription, people and dates are still here.";
}

std::string unreadPiecesText(std::pair<std::int64_t, std::int64_t> unread) {
  const auto [left, pieces] = unread;
  if (pieces < 1) return "Its handwriting couldn't be read: the scan file was missing. Read Handwriting again once it's back.";
  if (left >= pieces)
    return "None of the " + std::to_string(pieces) +
           " pieces of this page could be read by the handwriting reader. Read Handwriting again, or type its text.";
  return std::to_string(left) + " of " + std::to_string(pieces) +
         " pieces of this page couldn't be read by the handwriting reader, so its text has gaps. Read "
         "Handwriting again, or type what's missing.";
}

std::string uncertainChip(const UncertainWord& word) {
  return word.Chosen + " or " + word.Alternative + "?";
}

std::vector<UncertainWord> dismissing(const std::vector<UncertainWord>& words,
                                      const UncertainWord& word) {
  std::vector<UncertainWord> left = words;
  std::erase(left, word);
  return left;
}

std::string storedUncertain(const std::vector<UncertainWord>& words) {
  if (words.empty()) return "";
  std::string json = encodeUncertainWords(words);
  return isValidUtf8(json) ? json : "[]";
}

int editorWidth(int pageWidth) {
  return std::clamp(static_cast<int>(std::lround(pageWidth * 0.44)), 300, 560);
}

bool toolbarBesideTitle(int pageWidth, int toolbarWidth) {
  return pageWidth - kHeaderMargins - toolbarWidth >= kTitleRoom;
}

}  // namespace DetailText

DetailView::DetailView(AppModel& model, std::int64_t itemId, QWidget* parent)
    : QWidget(parent),
      model_(model),
      modelAlive_(&model),
      link_(std::make_shared<GuiLink>(this)),
      itemId_(itemId) {
  setObjectName("detailView");
  saveTimer_.setSingleShot(true);
  saveTimer_.setInterval(800);
  connect(&saveTimer_, &QTimer::timeout, this, [this] { saveNow(); });
  retryTimer_.setSingleShot(true);
  retryTimer_.setInterval(kRetryMs);
  connect(&retryTimer_, &QTimer::timeout, this, [this] {
    if (saveFailure_) saveNow();
  });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(buildToolbar());
  auto* topLine = new QFrame(this);
  topLine->setFrameShape(QFrame::HLine);
  topLine->setFrameShadow(QFrame::Plain);
  topLine->setForegroundRole(QPalette::Mid);
  outer->addWidget(topLine);

  // A bar of one sentence across the page, on the window's alternate
  // background; the sentence is shown as written and can be copied.
  auto makeBar = [this](const char* barName, const char* textName) {
    auto* bar = new QWidget(this);
    bar->setObjectName(barName);
    bar->setAutoFillBackground(true);
    QPalette colours = bar->palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::AlternateBase));
    bar->setPalette(colours);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 8, 10, 8);
    auto* text = new QLabel(bar);
    text->setObjectName(textName);
    text->setTextFormat(Qt::PlainText);  // titles and file names are never read as markup
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text, 1);
    return std::make_pair(bar, row);
  };

  // While the archive can only be read, the page says so before anything is
  // typed, lastingly; the editors stay open, so text can still be copied.
  readOnlyBar_ = makeBar("readOnlyBar", "readOnlyText").first;
  readOnlyText_ = readOnlyBar_->findChild<QLabel*>("readOnlyText");
  outer->addWidget(readOnlyBar_);

  // The notice of the window, shown here too: a PDF saved or a change that
  // could not be saved is told where the person is.
  {
    QHBoxLayout* row = nullptr;
    std::tie(noticeBar_, row) = makeBar("detailNoticeBar", "detailNoticeText");
    noticeText_ = noticeBar_->findChild<QLabel*>("detailNoticeText");
    auto* dismiss = new QToolButton(noticeBar_);
    dismiss->setObjectName("dismissDetailNoticeButton");
    dismiss->setIcon(QIcon::fromTheme("window-close-symbolic"));
    dismiss->setText("×");  // where the theme has no such icon
    dismiss->setAutoRaise(true);
    dismiss->setToolTip("Dismiss");
    dismiss->setAccessibleName("Dismiss");
    row->addWidget(dismiss, 0, Qt::AlignTop);
    connect(dismiss, &QToolButton::clicked, this, [this] { model_.setNotice(std::nullopt); });
  }
  outer->addWidget(noticeBar_);

  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  scanPane_ = new ScanPane(this);
  body->addWidget(scanPane_, 1);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  body->addWidget(divider);
  editorColumn_ = buildEditorPane();
  editorColumn_->setFixedWidth(DetailText::editorWidth(width()));
  body->addWidget(editorColumn_);
  outer->addLayout(body, 1);

  connect(scanPane_, &ScanPane::decoded, this, [this](bool ok, int fileError) {
    if (!ok) {
      missing_ = true;
      scanPane_->showMissing(item_ ? item_->path : std::string(), fileError);
    }
    showReadingState();
  });
  connect(&model_, &AppModel::changeTickChanged, this, [this] { load(/*keepText=*/true); });
  connect(&model_, &AppModel::queueChanged, this, [this] { showReadingState(); });
  connect(&model_, &AppModel::downloadChanged, this, [this] { showReadingState(); });
  connect(&model_, &AppModel::highlightChanged, this, [this] { showHighlight(); });
  connect(&model_, &AppModel::noticeChanged, this, [this] { showNotice(); });
  connect(&model_, &AppModel::readOnlyChanged, this, [this] { showNotice(); });
  connect(&model_, &AppModel::unsavedKept, this, [this](std::int64_t id) {
    if (id == itemId_) takeUnsaved();
  });

  showNotice();
  load(/*keepText=*/false);
}

DetailView::~DetailView() {
  // The edits on their way are written all the same; their answers have no
  // page left to come back to.
  link_->detach();
  // What the saves bring back from now on goes to the model.
  *open_ = false;
  // A page outliving its model has nowhere left to save to.
  if (modelAlive_) {
    saveNow();
    holdTyped();
  }
  // The children go after this body; nothing they signal may reach this page then.
  if (modelAlive_) disconnect(&model_, nullptr, this, nullptr);
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

QString DetailView::pageTitle() const { return QString::fromStdString(DetailText::title(item_)); }
QString DetailView::pageSubtitle() const { return QString::fromStdString(DetailText::subtitle(item_)); }

void DetailView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  editorColumn_->setFixedWidth(DetailText::editorWidth(event->size().width()));
  header_->setDirection(DetailText::toolbarBesideTitle(event->size().width(), toolbarWidth_)
                            ? QBoxLayout::LeftToRight
                            : QBoxLayout::TopToBottom);
  updateReadButtonLabels();
}

void DetailView::leave() {
  saveNow();
  holdTyped();
  *open_ = false;
}

void DetailView::showNotice() {
  const std::optional<std::string>& notice = model_.notice();
  noticeBar_->setVisible(notice.has_value());
  if (notice) noticeText_->setText(QString::fromStdString(*notice));
  const std::optional<std::string>& readOnly = model_.readOnly();
  readOnlyBar_->setVisible(readOnly.has_value());
  readOnlyText_->setText(QString::fromStdString(readOnly.value_or(std::string())));
}

void DetailView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (modelAlive_) saveNow();
}

// ---- The header and toolbar ----

QWidget* DetailView::buildToolbar() {
  auto* bar = new QWidget(this);
  bar->setObjectName("detailHeader");
  auto* layout = new QBoxLayout(QBoxLayout::LeftToRight, bar);
  header_ = layout;
  layout->setContentsMargins(14, 8, 10, 8);  // DetailText::kHeaderMargins in all
  layout->setSpacing(6);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  // Cut with an ellipsis where the page is narrow, never wider than the room left.
  titleLabel_ = new PanelStyle::ClampedText(QString(), 1, Qt::ElideRight, bar);
  titleLabel_->setObjectName("detailTitle");
  detail_style::scaleFont(titleLabel_, 1.1, QFont::DemiBold);
  subtitleLabel_ = new PanelStyle::ClampedText(QString(), 1, Qt::ElideMiddle, bar);
  subtitleLabel_->setObjectName("detailSubtitle");
  detail_style::caption(subtitleLabel_);
  subtitleLabel_->setColor(PanelStyle::secondary());
  titles->addWidget(titleLabel_);
  titles->addWidget(subtitleLabel_);
  layout->addLayout(titles, 1);

  toolbar_ = new QWidget(bar);
  toolbar_->setObjectName("detailToolbar");
  auto* buttons = new QHBoxLayout(toolbar_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(2);
  auto makeButton = [&](const char* name, const QString& text, const char* icon, const QString& help) {
    auto* button = new QToolButton(toolbar_);
    button->setObjectName(name);
    button->setText(text);
    button->setIcon(detail_style::themed(icon));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setToolTip(help);
    buttons->addWidget(button);
    return button;
  };
  favoriteButton_ = makeButton("favoriteButton", "Favorite", "non-starred", "Add to Favorites");
  QToolButton* reveal = makeButton("revealButton", "Show in File Manager", "folder-open",
                                   "Show the scan in the file manager");
  QToolButton* pdf = makeButton("pdfButton", "Save as PDF", "document-save-as", "Save as a searchable PDF");
  QToolButton* remove = makeButton("removeButton", "Remove", "user-trash",
                                   "Remove from your library. The file stays on your computer.");
  buttons->addStretch();
  layout->addWidget(toolbar_);
  toolbarWidth_ = toolbar_->sizeHint().width();

  connect(favoriteButton_, &QToolButton::clicked, this, [this] {
    if (!item_) return;
    model_.toggleFavorite(*item_);  // its change tick reloads the page
  });
  connect(reveal, &QToolButton::clicked, this, [this] {
    if (item_) model_.reveal(item_->path);
  });
  connect(pdf, &QToolButton::clicked, this, [this] {
    if (!item_) return;
    saveNow();
    // The export reads the text the catalog has: what was typed, once written.
    model_.afterEdits(link_, [this] {
      if (item_) model_.exportPdf(*item_);
    });
  });
  connect(remove, &QToolButton::clicked, this, [this] {
    if (!item_) return;
    // Refused first: asking to let go of what was typed would be for nothing.
    if (model_.refusedWhileReadOnly("\u201c" + item_->displayTitle() + "\u201d wasn't removed from your library"))
      return;
    // What could not be saved goes with the scan, once the person agrees.
    if (!mayClose()) return;
    saveNow();
    // Removal closes this page: let the click end before the page goes.
    AppModel* model = &model_;
    const std::int64_t id = itemId_;
    QTimer::singleShot(0, model, [model, id] { model->remove({id}); });
  });
  return bar;
}

void DetailView::updateHeader() {
  const QString title = pageTitle();
  const QString subtitle = pageSubtitle();
  const bool changed = titleLabel_->text() != title || subtitleLabel_->text() != subtitle;
  titleLabel_->setText(title);
  subtitleLabel_->setText(subtitle);
  subtitleLabel_->setVisible(!subtitle.isEmpty());
  toolbar_->setVisible(item_.has_value());
  if (item_) {
    const bool favorite = item_->favorite;
    favoriteButton_->setIcon(detail_style::themed(favorite ? "starred" : "non-starred"));
    favoriteButton_->setToolTip(favorite ? "Remove from Favorites" : "Add to Favorites");
    favoriteButton_->setCheckable(true);
    favoriteButton_->setChecked(favorite);
  }
  if (changed) emit headerChanged();
}

// ---- Load and save ----

void DetailView::load(bool keepText) {
  Catalog& catalog = model_.catalog();
  std::optional<ArchiveItem> row = catalog.getItem(itemId_);
  if (!row) {
    item_.reset();
    scanPane_->setFacts(std::nullopt);
    updateHeader();
    return;
  }
  const bool hadNoItem = !item_;
  item_ = row;
  const std::uint64_t failures = Catalog::failuresOnThisThread().count;
  const std::optional<Transcription> transcription = catalog.getTranscription(itemId_);
  textUnreadable_ = Catalog::failuresOnThisThread().count != failures;
  const std::string stored = transcription ? transcription->text : std::string();
  if (hadNoItem || !keepText) {
    title_ = queuedTitle_ = row->title;
    notes_ = queuedNotes_ = row->notes;
    text_ = savedText_ = queuedText_ = stored;
  } else if (text_ == savedText_ && text_ == queuedText_ && savesOnTheirWay_ == 0) {
    // Only a text nobody has touched follows the catalog: while a save is on
    // its way, the catalog may still hold the text from before it.
    text_ = savedText_ = queuedText_ = stored;
  }
  engine_ = transcription ? transcription->engine : std::string();
  corrected_ = transcription && transcription->corrected;
  uncertain_.clear();
  if (transcription && !transcription->uncertainJson.empty()) {
    uncertain_ = decodeUncertainWords(transcription->uncertainJson).value_or(std::vector<UncertainWord>{});
  }
  unreadPieces_ = catalog.unreadPieces(itemId_);
  people_ = catalog.peopleForItem(itemId_);
  dates_ = catalog.datesForItem(itemId_);

  if (!decodeStarted_) {
    // A disk that gives read errors is told as such, not as a file gone.
    if (const int fileError = DetailText::scanFileError(row->path)) {
      missing_ = true;
      scanPane_->showMissing(row->path, fileError);
    } else {
      missing_ = false;
      decodeStarted_ = true;
      scanPane_->decode(row->path);
    }
  }
  scanPane_->setFacts(QString::fromStdString(DetailText::facts(*row)));
  showEditorState();
  updateHeader();
  if (hadNoItem || !keepText) takeUnsaved();
}

void DetailView::scheduleSave() {
  saveTimer_.start();
  // Typed since the person agreed to quit and keep: asked again.
  keptForQuit_ = false;
  keepTyped();
}

void DetailView::saveNow() { store(/*withText=*/true); }

void DetailView::saveFacts() { store(/*withText=*/false); }

void DetailView::store(bool withText) {
  if (withText) saveTimer_.stop();
  // Thrown away by the person: nothing of it is written any more.
  if (discarded_) return;
  std::optional<std::string> text;
  if (withText && text_ != queuedText_) text = text_;
  std::optional<std::pair<std::string, std::string>> facts;
  if (title_ != queuedTitle_ || notes_ != queuedNotes_) facts.emplace(title_, notes_);
  // Nothing typed since the page was loaded or saved: nothing to write.
  if (!text && !facts) return;
  if (text) queuedText_ = *text;
  if (facts) std::tie(queuedTitle_, queuedNotes_) = *facts;
  ++savesOnTheirWay_;
  const std::int64_t id = itemId_;
  const std::string itemTitle = DetailText::title(item_);
  AppModel* model = &model_;
  // The answer goes by the model: a page closed meanwhile hands what did not
  // land to it.
  model_.edit(nullptr, [this, open = open_, model, itemTitle, id, text, facts](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    SaveResult result;
    result.text = text;
    result.facts = facts;
    // An item removed meanwhile takes nothing more: no text, dates or facts
    // are written for a row that is gone.
    const std::optional<ArchiveItem> row = catalog.getItem(id);
    if (!row) {
      result.text.reset();
      result.facts.reset();
    } else {
      if (text) {
        // The text and the dates found in it are one step: a reading stored
        // meanwhile lands before both or after both, never in between, so
        // neither replaces the other's dates. A failed write stores neither
        // and leaves the text to the next save.
        result.textStored =
            catalog.saveCorrectedText(id, *text, DateExtractor::extractForItem(*text, row->fileName, id));
        result.dates = catalog.datesForItem(id);
      }
      // The row as it is after the save: changeItem() answers it, else it is read.
      if (facts) {
        // Read and written in one go: a reading's status stored meanwhile is kept.
        result.saved = catalog.changeItem(id, [&facts](ArchiveItem& current) {
          if (current.title == facts->first && current.notes == facts->second) return false;
          current.title = facts->first;
          current.notes = facts->second;
          return true;
        });
      }
      if (!result.saved) result.saved = catalog.getItem(id);
      result.factsStored = facts && result.saved && result.saved->title == facts->first &&
                           result.saved->notes == facts->second;
    }
    result.failure = check.failure();
    return [this, open, model, itemTitle, id, result = std::move(result)] {
      if (*open) {
        saved(result);
        return;
      }
      model->unsavedKeeper().landed(id, result.textStored ? result.text : std::nullopt,
                                    result.factsStored ? result.facts : std::nullopt);
      UnsavedEdits kept;
      if (result.text && !result.textStored) kept.text = result.text;
      if (result.facts && !result.factsStored) kept.facts = result.facts;
      if (!kept.text && !kept.facts) return;
      kept.reason = result.failure.value_or("the archive didn't keep it");
      model->keepUnsaved(id, itemTitle, std::move(kept));
    };
  });
}

void DetailView::saved(const SaveResult& result) {
  --savesOnTheirWay_;
  if (result.saved) item_ = result.saved;
  const std::optional<std::string>& text = result.text;
  const std::optional<std::pair<std::string, std::string>>& facts = result.facts;
  if (text) {
    if (result.textStored) {
      savedText_ = *text;
      // The save marks the reading done: the status line reads it from the row.
      corrected_ = true;
      dates_ = result.dates;
    } else if (queuedText_ == *text) {
      // Not written: the next save tries again.
      queuedText_ = savedText_;
    }
    // The library's snippet, reading status and years follow the new text.
    model_.scheduleReload(0.4);
    showDates();
  }
  if (facts) {
    if (!result.factsStored && queuedTitle_ == facts->first && queuedNotes_ == facts->second && item_) {
      queuedTitle_ = item_->title;
      queuedNotes_ = item_->notes;
    }
    model_.scheduleReload(0.4);
    updateHeader();
  }
  const bool landed = (!text || result.textStored) && (!facts || result.factsStored);
  model_.unsavedKeeper().landed(itemId_, result.textStored ? text : std::nullopt,
                                result.factsStored ? facts : std::nullopt);
  if (!landed) {
    const std::string reason = result.failure.value_or("the archive didn't keep it");
    // Told once, and again when the reason changes; the status line says it all along.
    if (saveFailure_ != reason) {
      failureNotice_ = model_.unsavedText(DetailText::title(item_), reason);
      model_.setUnsavedNotice(failureNotice_);
    }
    saveFailure_ = reason;
    // From now on the words are on the disk until they land.
    keepTyped();
    // An archive that can only be read refuses every try until it is opened again.
    if (!model_.readOnly()) retryTimer_.start();
  } else if (saveFailure_ && savesOnTheirWay_ == 0 && text_ == savedText_ && item_ &&
             item_->title == title_ && item_->notes == notes_) {
    // Everything typed is stored now: the notice of the failure has had its day.
    if (model_.notice() == failureNotice_) model_.setNotice(std::nullopt);
    saveFailure_.reset();
    retryTimer_.stop();
    model_.unsavedKeeper().discard(itemId_);
  }
  showEditorState();
}

void DetailView::takeUnsaved() {
  if (!item_ || discarded_) return;
  std::optional<UnsavedEdits> kept = model_.takeUnsaved(itemId_);
  if (!kept) return;
  if (kept->text) text_ = *kept->text;
  if (kept->facts) std::tie(title_, notes_) = *kept->facts;
  saveFailure_ = kept->reason;
  failureNotice_ = model_.unsavedText(DetailText::title(item_), *saveFailure_);  // as the model told it
  showEditorState();
  // Tried at once: the keeper lets go of the words once the catalog has them.
  if (!model_.readOnly()) saveNow();
}

UnsavedEdits DetailView::typedEdits(const std::string& reason) const {
  UnsavedEdits edits;
  edits.reason = reason;
  if (discarded_ || !item_) return edits;
  if (text_ != savedText_) edits.text = text_;
  if (title_ != item_->title || notes_ != item_->notes) edits.facts.emplace(title_, notes_);
  return edits;
}

void DetailView::keepTyped() {
  if (!saveFailure_ || discarded_ || !item_) return;
  model_.unsavedKeeper().keep(itemId_, DetailText::title(item_), typedEdits(*saveFailure_));
}

void DetailView::holdTyped() {
  if (discarded_ || !item_) return;
  model_.unsavedKeeper().hold(itemId_, DetailText::title(item_),
                              typedEdits(saveFailure_.value_or(kClosedBeforeSaved)));
}

bool DetailView::mayClose(bool quitting) {
  if (!saveFailure_ || discarded_) return true;
  // Nothing typed is unsaved any more (a text put back as it was stored).
  if (typedEdits(*saveFailure_).empty()) return true;
  const std::string failed =
      "Your changes to \u201c" + DetailText::title(item_) + "\u201d couldn't be saved: " + *saveFailure_ + ".";
  constexpr const char* kTitle = "Your changes aren't saved";
  if (quitting) {
    if (keptForQuit_) return true;
    keepTyped();
    UnsavedKeeper& keeper = model_.unsavedKeeper();
    if (const std::optional<std::string> notKept = keeper.notOnDisk()) {
      if (!model_.panels().confirm(kTitle,
                                   failed + " Quorvel Ink couldn't keep what you typed on this computer either (" +
                                       *notKept + "). If you quit now, it is gone for good: copy it somewhere "
                                                  "safe first.",
                                   "Discard", "Keep Editing", Panels::Default::cancel)) {
        return false;
      }
    } else {
      // Kept on the disk: quitting need not cost the words.
      const int answer = model_.panels().choose(
          kTitle,
          failed + " Quit and Keep quits and keeps what you typed on this computer: it is back on its page the "
                   "next time Quorvel Ink starts, and saved once the archive can take it. Discard throws it away: "
                   "what you typed is then gone for good.",
          {"Keep Editing", "Discard", "Quit and Keep"}, /*preferred=*/2);
      if (answer == 2) {
        keptForQuit_ = true;
        return true;
      }
      if (answer != 1) return false;
    }
  } else if (!model_.panels().confirm(kTitle, failed + " If you close the page now, what you typed is gone for good.",
                                      "Discard", "Keep Editing", Panels::Default::cancel)) {
    return false;
  }
  discarded_ = true;
  saveTimer_.stop();
  retryTimer_.stop();
  model_.unsavedKeeper().discard(itemId_);
  if (model_.notice() == failureNotice_) model_.setNotice(std::nullopt);
  return true;
}

void DetailView::keepForNextStart() {
  if (discarded_ || !item_) return;
  UnsavedEdits edits = typedEdits(saveFailure_.value_or(kClosedBeforeSaved));
  if (edits.empty()) return;
  model_.unsavedKeeper().keep(itemId_, DetailText::title(item_), std::move(edits));
}

void DetailView::tellFailure(const std::string& reason) {
  model_.setNotice("Couldn't save the change to \u201c" + DetailText::title(item_) + "\u201d: " + reason + ".");
}

void DetailView::setKind(ItemKind kind) {
  const std::int64_t id = itemId_;
  model_.edit(link_, [this, id, kind](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    std::optional<ArchiveItem> saved = catalog.changeItem(id, [kind](ArchiveItem& row) {
      row.kind = kind;
      return true;
    });
    if (const std::optional<std::string> failure = check.failure()) {
      // The picker goes back to the kind stored.
      return [this, failure] {
        tellFailure(*failure);
        showEditorState();
      };
    }
    if (!saved) return {};
    return [this, saved = std::move(saved)] {
      item_ = saved;
      model_.scheduleReload(0.4);
      updateHeader();
    };
  });
}

void DetailView::editLists(std::function<void(Catalog&)> write, std::function<void()> failed) {
  const std::int64_t id = itemId_;
  model_.edit(link_, [this, id, write = std::move(write), failed = std::move(failed)](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    write(catalog);
    const std::optional<std::string> failure = check.failure();
    return [this, failure, failed, people = catalog.peopleForItem(id), dates = catalog.datesForItem(id)] {
      people_ = people;
      dates_ = dates;
      showPeople();
      showDates();
      model_.scheduleReload(0.4);
      if (failure) {
        tellFailure(*failure);
        if (failed) failed();
      }
    };
  });
}

}  // namespace quorvel::app
