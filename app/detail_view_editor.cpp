// The item page's editor pane: title and kind, the highlighted answer line,
// the transcription with its status line, the reading buttons and the
// handwriting reading's state.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app_model.h"
#include "app/components.h"
#include "app/detail_view.h"
#include "app/detail_view_style.h"
#include "app/panel_style.h"
#include "app/reader_download_offer.h"
#include "app/translate_view.h"

namespace quorvel::app {

using Palette::withAlpha;

namespace {

// The pane's margin on every side. updateReadButtonLabels subtracts it twice from the column
// width, so the two places stay in step through this one constant.
constexpr int kPaneMargin = 18;
// The gap between the reading buttons in their FlowLayout. fullButtonsWidth_ counts it twice, for
// the two gaps between three buttons.
constexpr int kButtonSpacing = 6;

}  // namespace

// A text editor on a rounded box with the text background colour and a faint
// outline, padded 8 points; used for the transcription and the notes.
QPlainTextEdit* makeBoxedEditor(QWidget* parent, QWidget** box, int minimumHeight) {
  const QPalette palette = QApplication::palette();
  auto* frame = new RoundedBox(palette.color(QPalette::Base),
                               withAlpha(palette.color(QPalette::WindowText), 0.12), parent);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* editor = new QPlainTextEdit(frame);
  editor->setFrameShape(QFrame::NoFrame);
  // The editor paints no fill of its own, so the RoundedBox's rounded base colour and outline show
  // around the text instead of a square editor background.
  editor->viewport()->setAutoFillBackground(false);
  editor->setStyleSheet("QPlainTextEdit { background: transparent; }");
  // The box's layout takes 8 above and 8 below. For 220 the editor is kept at least 204 high and
  // the frame at least 220.
  editor->setMinimumHeight(minimumHeight - 16);
  layout->addWidget(editor);
  frame->setMinimumHeight(minimumHeight);
  *box = frame;
  return editor;
}

// Stacks the page's sections in a scroll area. widgetResizable makes the content follow the
// viewport's width, and with no horizontal bar the column's width comes from the page. Each build
// step also sets the member widgets (titleField_, textEditor_, statusLabel_, notesEditor_ …) that
// showEditorState fills later.
QWidget* DetailView::buildEditorPane() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("editorPane");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  content->setObjectName("editorContent");
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(kPaneMargin, kPaneMargin, kPaneMargin, kPaneMargin);
  layout->setSpacing(18);
  layout->addWidget(buildTitleSection());
  layout->addWidget(buildHighlight());
  layout->addWidget(buildTranscriptionSection());
  // Made after the transcription section, whose textChanged handler calls translation_. That
  // handler only acts on edits, and editors are filled later under settingText_.
  translation_ = new TranslationSection(model_, itemId_, content);
  // The model's translation follows the edits asked before it: this save too.
  connect(translation_, &TranslationSection::translationAsked, this, [this] { saveNow(); });
  layout->addWidget(translation_);
  layout->addWidget(buildUncertainSection());
  layout->addWidget(buildPeopleSection());
  layout->addWidget(buildDatesSection());
  layout->addWidget(buildNotesSection());
  // The stretch keeps the sections at the top when they are shorter than the pane.
  layout->addStretch();
  scroll->setWidget(content);
  return scroll;
}

QWidget* DetailView::buildTitleSection() {
  auto* section = new QWidget(this);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  titleField_ = new QLineEdit(section);
  titleField_->setObjectName("titleField");
  titleField_->setAccessibleName("Title");
  titleField_->setPlaceholderText("Give this scan a title");
  titleField_->setFrame(false);
  titleField_->setStyleSheet("QLineEdit { background: transparent; }");
  detail_style::scaleFont(titleField_, 1.5, QFont::DemiBold);
  layout->addWidget(titleField_);
  kindPicker_ = new QComboBox(section);
  kindPicker_->setObjectName("kindPicker");
  kindPicker_->setAccessibleName("Kind");
  // Each entry carries its kind's integer as item data. showEditorState finds the entry with
  // findData, and the activated handler turns the data back into a kind.
  for (ItemKind kind : allItemKinds()) {
    kindPicker_->addItem(QString::fromStdString(label(kind)), static_cast<int>(kind));
  }
  kindPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  layout->addWidget(kindPicker_, 0, Qt::AlignLeft);

  // textEdited fires only for typing, not for setText in showEditorState, so loading an item never
  // counts as an edit. A new edit undoes the choice to keep the old words for the next start.
  // keepTyped hands the new words to the keeper while saves fail. No timer runs for the title: it
  // is stored on Return, or by store() and saveNow().
  connect(titleField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    title_ = text.toStdString();
    keptForQuit_ = false;
    keepTyped();
  });
  connect(titleField_, &QLineEdit::returnPressed, this, [this] { saveFacts(); });
  // activated, unlike currentIndexChanged, fires only when the person picks, not when
  // showEditorState sets the index. Data that is not a known kind gives no kind and is ignored.
  connect(kindPicker_, &QComboBox::activated, this, [this](int index) {
    const auto kind = itemKindFromInt(kindPicker_->itemData(index).toInt());
    if (kind) setKind(*kind);
  });
  return section;
}

QWidget* DetailView::buildHighlight() {
  // Starts hidden, and showHighlight shows it only for a highlight on this item.
  auto* box = new RoundedBox(withAlpha(Palette::flag(), 0.35), std::nullopt, this);
  box->setObjectName("highlightLine");
  highlight_ = box;
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(8);
  auto* icon = new QLabel("“", box);
  QFont iconFont = icon->font();
  iconFont.setPointSizeF(iconFont.pointSizeF() * 1.8);
  iconFont.setBold(true);
  icon->setFont(iconFont);
  QPalette blue = icon->palette();
  blue.setColor(QPalette::WindowText, Palette::airBlue());
  icon->setPalette(blue);
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* caption = new QLabel("The line your answer came from", box);
  detail_style::caption(caption);
  detail_style::secondary(caption);
  highlightQuote_ = new QLabel(box);
  highlightQuote_->setObjectName("highlightQuote");
  // Plain text, so a quote holding "<" or "&" is shown as typed rather than read as markup.
  highlightQuote_->setTextFormat(Qt::PlainText);
  highlightQuote_->setWordWrap(true);
  highlightQuote_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont quoteFont = highlightQuote_->font();
  quoteFont.setItalic(true);
  highlightQuote_->setFont(quoteFont);
  texts->addWidget(caption);
  texts->addWidget(highlightQuote_);
  layout->addLayout(texts, 1);
  auto* dismiss = new QToolButton(box);
  dismiss->setObjectName("dismissHighlightButton");
  dismiss->setAutoRaise(true);
  dismiss->setToolTip("Dismiss");
  detail_style::icon(dismiss, "window-close", "×");
  layout->addWidget(dismiss, 0, Qt::AlignTop);
  // Clears the highlight in the model rather than hiding the box here. showHighlight hides it once
  // it reads no highlight for this item.
  connect(dismiss, &QToolButton::clicked, this, [this] { model_.setHighlight(std::nullopt); });
  box->hide();
  return box;
}

QWidget* DetailView::buildTranscriptionSection() {
  auto* section = new QWidget(this);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* header = new QHBoxLayout();
  header->addWidget(new SectionLabel("Transcription", section), 0, Qt::AlignTop);
  statusLabel_ = new QLabel(section);
  statusLabel_->setObjectName("statusLine");
  statusLabel_->setTextFormat(Qt::PlainText);
  // Takes the room left beside the heading, on two lines where it is narrow.
  statusLabel_->setWordWrap(true);
  statusLabel_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  detail_style::caption(statusLabel_);
  detail_style::secondary(statusLabel_);
  header->addWidget(statusLabel_, 1);
  layout->addLayout(header);

  QWidget* box = nullptr;
  // 220 is the least height of the box around the editor; the editor itself gets 16 less.
  textEditor_ = makeBoxedEditor(section, &box, 220);
  textEditor_->setObjectName("transcriptionEditor");
  layout->addWidget(box);

  readButtons_ = new QWidget(section);
  readButtons_->setObjectName("readButtons");
  // A column too narrow even for the short labels wraps the buttons.
  auto* buttons = new FlowLayout(kButtonSpacing, readButtons_);
  readAgainButton_ = new QPushButton(readButtons_);
  readAgainButton_->setObjectName("readAgainButton");
  readAgainButton_->setToolTip("Run the built-in text reader on this scan again");
  handwritingButton_ = new QPushButton(readButtons_);
  handwritingButton_->setObjectName("readHandwritingButton");
  handwritingButton_->setToolTip(
      "Read cursive and handwriting with the reader that runs on this computer. Takes a minute or "
      "two per page.");
  copyButton_ = new QPushButton("Copy", readButtons_);
  copyButton_->setObjectName("copyTextButton");
  // All three buttons get the same smaller font before they are measured below, so the measured
  // width matches what is drawn.
  for (QPushButton* button : {readAgainButton_, handwritingButton_, copyButton_}) {
    detail_style::scaleFont(button, 0.92);
    buttons->addWidget(button);
  }
  // The width the full labels need; narrower columns get the short ones.
  readAgainButton_->setText("Read Printed Text Again");
  handwritingButton_->setText("Read Handwriting");
  // The room all three need on one line: their size hints plus two gaps. With hints of 180, 140
  // and 60 it is 392. updateReadButtonLabels compares it with the room the column offers.
  fullButtonsWidth_ = readAgainButton_->sizeHint().width() + handwritingButton_->sizeHint().width() +
                      copyButton_->sizeHint().width() + 2 * kButtonSpacing;
  layout->addWidget(readButtons_);

  currentRow_ = new QWidget(section);
  currentRow_->setObjectName("readingRow");
  auto* current = new QHBoxLayout(currentRow_);
  current->setContentsMargins(0, 0, 0, 0);
  current->setSpacing(8);
  readingProgress_ = new QProgressBar(currentRow_);
  readingProgress_->setObjectName("readingProgress");
  readingProgress_->setMaximumWidth(160);
  readingProgress_->setTextVisible(false);
  readingSpinner_ = new QProgressBar(currentRow_);
  readingSpinner_->setObjectName("readingSpinner");
  // A range of 0 to 0 makes QProgressBar show a busy indicator, used while the reading gives no
  // total.
  readingSpinner_->setRange(0, 0);
  readingSpinner_->setMaximumWidth(60);
  readingSpinner_->setMaximumHeight(12);
  readingSpinner_->setTextVisible(false);
  readingMessage_ = new QLabel(currentRow_);
  readingMessage_->setObjectName("readingMessage");
  readingMessage_->setTextFormat(Qt::PlainText);
  readingMessage_->setWordWrap(true);
  detail_style::caption(readingMessage_);
  detail_style::secondary(readingMessage_);
  auto* stop = new QPushButton("Stop", currentRow_);
  stop->setObjectName("stopReadingButton");
  detail_style::scaleFont(stop, 0.92);
  current->addWidget(readingProgress_);
  current->addWidget(readingSpinner_);
  current->addWidget(readingMessage_, 1);
  current->addWidget(stop);
  layout->addWidget(currentRow_);

  waitingRow_ = new QWidget(section);
  waitingRow_->setObjectName("waitingRow");
  auto* waiting = new QHBoxLayout(waitingRow_);
  waiting->setContentsMargins(0, 0, 0, 0);
  waiting->setSpacing(8);
  // On two lines where the column is narrow.
  auto* waitingText =
      new PanelStyle::ClampedText("Waiting its turn for the handwriting reader", 2, Qt::ElideRight, waitingRow_);
  detail_style::caption(waitingText);
  waitingText->setColor(PanelStyle::secondary());
  auto* cancel = new QPushButton("Cancel", waitingRow_);
  cancel->setObjectName("cancelReadingButton");
  detail_style::scaleFont(cancel, 0.92);
  waiting->addWidget(waitingText);
  waiting->addWidget(cancel);
  waiting->addStretch();
  layout->addWidget(waitingRow_);

  hintLabel_ = new QLabel(section);
  hintLabel_->setObjectName("readingHint");
  hintLabel_->setTextFormat(Qt::PlainText);
  hintLabel_->setWordWrap(true);
  detail_style::caption(hintLabel_);
  detail_style::secondary(hintLabel_);
  layout->addWidget(hintLabel_);

  // setPlainText also fires textChanged, so settingText_ keeps showEditorState's filling from
  // being taken for typing. "Not saved" is shown only while a save failed and the text still
  // differs from the stored one. The estimate is not asked again on each keystroke. scheduleSave
  // restarts the single-shot save timer.
  connect(textEditor_, &QPlainTextEdit::textChanged, this, [this] {
    if (settingText_) return;
    text_ = textEditor_->toPlainText().toStdString();
    statusLabel_->setText(QString::fromStdString(DetailText::statusLine(
        item_, corrected_, engine_, text_, saveFailure_ && text_ != savedText_, textUnreadable_)));
    translation_->setText(text_);
    showReadingState(/*askEstimate=*/false);
    scheduleSave();
  });
  connect(readAgainButton_, &QPushButton::clicked, this, [this] { readPrintedAgain(); });
  connect(handwritingButton_, &QPushButton::clicked, this, [this] { readHandwriting(); });
  // Copies text_, which this handler keeps equal to the editor's text on every change.
  connect(copyButton_, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(QString::fromStdString(text_)); });
  // Stop, for a reading under way, and Cancel, for one waiting its turn, both cancel this item in
  // the handwriting queue.
  connect(stop, &QPushButton::clicked, this, [this] { model_.handwritingQueue().cancel(itemId_); });
  connect(cancel, &QPushButton::clicked, this, [this] { model_.handwritingQueue().cancel(itemId_); });
  // The full labels were set to measure them; this picks the labels that fit the page's width now.
  updateReadButtonLabels();
  return section;
}

void DetailView::updateReadButtonLabels() {
  // Does nothing until buildTranscriptionSection has made the buttons.
  if (!readButtons_) return;
  // The column's width less the pane's margins and a vertical scroll bar.
  const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // With a page 1000 wide, editorWidth gives 440 (0.44, inside 300 to 560). Less 36 of margins
  // and, say, a 15-wide scroll bar, 389 is offered. A full width of 392 then gets the short
  // labels.
  const int offered = DetailText::editorWidth(width()) - 2 * kPaneMargin - scrollBar;
  const bool full = fullButtonsWidth_ <= offered;
  readAgainButton_->setText(full ? "Read Printed Text Again" : "Read Again");
  handwritingButton_->setText(full ? "Read Handwriting" : "Handwriting");
}

void DetailView::showEditorState() {
  // Guards the textChanged handler while the editors are filled from the page's state. It is
  // cleared again before the status line is worked out.
  settingText_ = true;
  const QString title = QString::fromStdString(title_);
  if (titleField_->text() != title) {
    titleField_->setText(title);
    titleField_->setCursorPosition(0);  // a long title shows its beginning
  }
  // With no item, the kind shown is unknown. A kind not among the picker's entries gives -1 from
  // findData, and the picker then shows no choice.
  const int kindIndex = kindPicker_->findData(static_cast<int>(item_ ? item_->kind : ItemKind::unknown));
  if (kindPicker_->currentIndex() != kindIndex) kindPicker_->setCurrentIndex(kindIndex);
  // Only a different text is set: setting it moves the cursor and the scroll position.
  const QString text = QString::fromStdString(text_);
  if (textEditor_->toPlainText() != text) textEditor_->setPlainText(text);
  const QString notes = QString::fromStdString(notes_);
  if (notesEditor_->toPlainText() != notes) notesEditor_->setPlainText(notes);
  settingText_ = false;
  // Each section says "Not saved" only of its own edit that did not land.
  statusLabel_->setText(QString::fromStdString(DetailText::statusLine(
      item_, corrected_, engine_, text_, saveFailure_ && text_ != savedText_, textUnreadable_)));
  showNotesState();
  translation_->setText(text_);
  showHighlight();
  showReadingState();
  showUncertain();
  showPeople();
  showDates();
}

void DetailView::showHighlight() {
  const std::optional<Highlight>& highlight = model_.highlight();
  // Shown only for a highlight on this item; a highlight on another item hides the box.
  const bool shown = highlight && highlight->itemId == itemId_;
  if (shown) highlightQuote_->setText(QString::fromStdString("“" + highlight->quote + "”"));
  highlight_->setVisible(shown);
}

std::optional<std::string> DetailView::estimate() const {
  // No estimate without the reader installed or an item to read. The reader estimates from the
  // scan's stored pixel size and may have none.
  if (!model_.readerInstalled() || !item_) return std::nullopt;
  const auto seconds = model_.handwriting().estimateSeconds(item_->width, item_->height);
  if (!seconds) return std::nullopt;
  return HandwritingEngine::pretty(*seconds);
}

void DetailView::showReadingState(bool askEstimate) {
  if (!currentRow_) return;
  // A keystroke passes false and keeps estimate_ as last asked, because the pixel size the
  // estimate rests on does not change with typing.
  if (askEstimate) estimate_ = estimate();
  const QueueState& queue = model_.queue();
  // The waiting row is shown only when the item is not current, so the two rows are never shown
  // together. The button is also off for a scan whose file is missing.
  const bool current = queue.currentItemId && *queue.currentItemId == itemId_;
  const bool waiting =
      !current && std::find(queue.waiting.begin(), queue.waiting.end(), itemId_) != queue.waiting.end();
  handwritingButton_->setEnabled(!current && !waiting && !missing_);
  currentRow_->setVisible(current);
  waitingRow_->setVisible(waiting);
  if (current) {
    // The bar moves only when the reading gives a total above zero; otherwise the busy spinner
    // stands in.
    const bool determinate = queue.progress && queue.progress->total > 0;
    readingProgress_->setVisible(determinate);
    readingSpinner_->setVisible(!determinate);
    if (determinate) {
      // Total is capped to fit an int, and done is clamped into 0..total. A total of 40 with 45
      // done shows a full bar of 40.
      const int total = static_cast<int>(std::min<std::int64_t>(queue.progress->total, 1'000'000));
      readingProgress_->setRange(0, total);
      readingProgress_->setValue(static_cast<int>(std::clamp<std::int64_t>(queue.progress->done, 0, total)));
    }
    // Before the reading reports any progress, the row says "Getting ready…".
    readingMessage_->setText(
        QString::fromStdString(queue.progress ? queue.progress->message : std::string("Getting ready…")));
  }
  // The hint is shown only while the item is neither read nor waiting. An empty hint hides the
  // label, leaving no blank line.
  const std::string hint =
      current || waiting ? std::string() : DetailText::readingHint(corrected_, text_, estimate_);
  hintLabel_->setText(QString::fromStdString(hint));
  hintLabel_->setVisible(!hint.empty());
}

// A reading is asked for once the text typed is written: it must find the
// text as the person left it.
void DetailView::readPrintedAgain() {
  saveNow();
  // Returns without queuing a reading when the model refuses it while read-only; what was typed
  // has been asked to be saved already.
  if (model_.refusedWhileReadOnly("The printed text wasn't read again")) return;
  AppModel* model = &model_;
  const std::int64_t id = itemId_;
  // The callback holds only the model and the id, not the page. It runs once the edits asked
  // before it are written, whether or not the page is still open then. force asks for the reading
  // even where one exists.
  model_.afterEdits(nullptr, [model, id] { model->pipeline().enqueue(id, /*force=*/true); });
}

void DetailView::readHandwriting() {
  saveNow();
  // Checks again whether the reader is installed. If not, the download is offered for this item
  // and nothing is queued.
  if (!model_.refreshReaderInstalled()) {
    offerDownloadFor_ = std::vector<std::int64_t>{itemId_};
    ReaderDownloadOffer::present(model_, offerDownloadFor_);
    return;
  }
  AppModel* model = &model_;
  const std::int64_t id = itemId_;
  // As above, the reading is queued only after the saves asked by saveNow() are written.
  model_.afterEdits(nullptr, [model, id] { model->readHandwriting({id}); });
}

}  // namespace quorvel::app
