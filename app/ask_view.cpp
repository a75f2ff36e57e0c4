/*
 * Builds the question panel as one column: a header, a self-sizing question field with its Ask
 * button, a box offering the reader download, a scrolling history with example questions and
 * answer cards, and a footer. The panel keeps no answers of its own. It re-reads AppModel whenever
 * askChanged or downloadChanged fires, and once more when it is shown. Every way of asking (Return
 * in the field, the Ask button, an example button) goes through send(), which checks the question,
 * the asking state and the reader before it hands the trimmed text to the model.
 */
#include "app/ask_view.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/answer_card.h"
#include "app/app_model.h"
#include "app/components.h"
#include "app/panel_style.h"
#include "app/reader_download_offer.h"

namespace quorvel::app {

using PanelStyle::Text;

namespace {

// fromStdString reads the bytes as UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// The question field: plain text that grows from one to three lines; Return
// sends, Shift+Return or Alt+Return starts a new line.
class QuestionField : public QPlainTextEdit {
 public:
  // Tab moves focus instead of typing a tab. The vertical policy is Fixed because fitHeight sets
  // the height itself, and each text change refits it.
  explicit QuestionField(std::function<void()> submit, QWidget* parent = nullptr)
      : QPlainTextEdit(parent), submit_(std::move(submit)) {
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(4);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { fitHeight(); });
    fitHeight();
  }

 protected:
  // Return and keypad Enter send unless Shift or Alt is held, so Ctrl+Return also sends. With
  // Shift or Alt a plain newline is inserted here rather than by the base class. All other keys
  // keep their normal editing behaviour.
  void keyPressEvent(QKeyEvent* event) override {
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (returnKey && !(event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier))) {
      submit_();
      return;
    }
    if (returnKey) {
      insertPlainText("\n");
      return;
    }
    QPlainTextEdit::keyPressEvent(event);
  }
  // A new width can rewrap the text or the placeholder, so the height is measured again after the
  // base class has resized.
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
  }

 private:
  // Clamps the line count to 1–3 and converts it to pixels. With a line spacing of 17, a margin of
  // 4, a frame of 1 and no contents margins, one line gives 17+8+2 = 27 and three lines give 61.
  // Text past the third line scrolls.
  void fitHeight() {
    // The plain text layout measures the document in lines; an empty field
    // shows its placeholder, which wraps like the text when the panel is narrow.
    int measured = static_cast<int>(document()->size().height());
    if (document()->isEmpty() && !placeholderText().isEmpty()) {
      // The frame's inside: the viewport may not have its new width yet.
      const int width = contentsRect().width() - 2 * static_cast<int>(document()->documentMargin());
      // The 10000 height only leaves the wrap unbounded. The width is kept at least 1 so that a
      // field not yet laid out still measures.
      const QRect wrapped = fontMetrics().boundingRect(QRect(0, 0, std::max(1, width), 10000),
                                                       Qt::TextWordWrap, placeholderText());
      // Rounds up to whole lines: a wrapped height of 40 at a spacing of 17 gives (40+16)/17 = 3.
      measured = std::max(measured, (wrapped.height() + fontMetrics().lineSpacing() - 1) /
                                        fontMetrics().lineSpacing());
    }
    const int lines = std::clamp(measured, 1, 3);
    const int height = lines * fontMetrics().lineSpacing() +
                       2 * static_cast<int>(document()->documentMargin()) + 2 * frameWidth() +
                       contentsMargins().top() + contentsMargins().bottom();
    // Returning early when the height is unchanged stops setFixedHeight from causing another
    // resize and refit for nothing.
    if (height == this->height()) return;
    setFixedHeight(height);
    // Changed from within a resize, the height reaches the frame but not
    // the viewport inside it, which draws the text: lay it out again.
    setViewportMargins(0, 0, 0, 0);
  }
  // Called for an unmodified Return; the panel passes send().
  std::function<void()> submit_;
};

// Only spaces and tabs count as blank here. A question of nothing but line breaks therefore
// enables the button, yet send() trims it to empty and does nothing.
bool isBlank(QChar c) { return c == ' ' || c == '\t'; }

}  // namespace

// Built once on the first call. Buttons are created in this order.
const std::vector<std::string>& AskPanel::examples() {
  static const std::vector<std::string> list = {
      "Where did the family live in 1931?",
      "Who got married, and when?",
      "What ship did they sail on?",
  };
  return list;
}

// Always false while a question is being answered; otherwise true at the first character that is
// not a space or a tab.
bool AskPanel::canAsk(const QString& question, bool asking) {
  if (asking) return false;
  for (QChar c : question) {
    if (!isBlank(c)) return true;
  }
  return false;
}

// QString::trimmed removes every kind of whitespace, line breaks included, from both ends.
QString AskPanel::trimmedQuestion(const QString& question) { return question.trimmed(); }

// Kind::nothing leaves out any mention of a download. Every other kind appends the built-in
// download size.
std::string AskPanel::readerNeededText(ReaderDownloadOffer::Supply::Kind kind) {
  if (kind == ReaderDownloadOffer::Supply::Kind::nothing)
    return "Asking questions uses the same reader that reads handwriting. It runs entirely on this computer.";
  return "Asking questions uses the same reader that reads handwriting. It runs entirely on this "
         "computer and is a one-time " +
         ReaderDownloadOffer::sizeText() + " download.";
}

std::string AskPanel::noReaderTitle() { return "Questions can't be answered yet"; }

// Paused is checked before the kind, so a paused model-files download still reads "Resume
// Download". A nullopt title makes updateReader hide the button.
std::optional<std::string> AskPanel::readerButtonTitle(bool paused,
                                                       ReaderDownloadOffer::Supply::Kind kind) {
  using Kind = ReaderDownloadOffer::Supply::Kind;
  if (kind == Kind::nothing) return std::nullopt;
  if (paused) return "Resume Download";
  return kind == Kind::modelFiles ? "Download the Model Files" : "Download the Reader";
}

// After building the widgets, the three update calls at the end bring the panel into line with the
// model's state at construction time.
AskPanel::AskPanel(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("askPanel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QVBoxLayout;
  header->setContentsMargins(16, 16, 16, 10);
  header->setSpacing(4);
  QLabel* title = PanelStyle::label("Ask your letters", Text::title3, this, QFont::DemiBold);
  title->setObjectName("askTitle");
  header->addWidget(title);
  header->addWidget(PanelStyle::caption(
      "Answers come only from your own scans and are worked out on this computer.", this));
  column->addLayout(header);

  // Question row.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(8);
  // The field's submit callback, the Ask button and each example all end in send().
  field_ = new QuestionField([this] { send(); }, this);
  field_->setObjectName("questionField");
  field_->setAccessibleName("Ask a question");
  field_->setPlaceholderText("When did Tobias start at the mill?");
  row->addWidget(field_, 1, Qt::AlignVCenter);
  askButton_ = new QPushButton("Ask", this);
  askButton_->setObjectName("askButton");
  // Being the default button, it is drawn as such by the style.
  askButton_->setDefault(true);
  // The accent while enabled; a disabled button keeps the style's grey.
  QPalette accent = askButton_->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    accent.setColor(group, QPalette::Button, Palette::airBlue());
    accent.setColor(group, QPalette::ButtonText, Qt::white);
  }
  askButton_->setPalette(accent);
  row->addWidget(askButton_, 0, Qt::AlignVCenter);
  column->addLayout(row);
  connect(askButton_, &QPushButton::clicked, this, [this] { send(); });
  connect(field_, &QPlainTextEdit::textChanged, this, [this] { updateAskButton(); });

  // Reader-needed box.
  auto* readerInset = new QWidget(this);
  readerInset->setObjectName("readerNeeded");
  auto* insetLayout = new QVBoxLayout(readerInset);
  insetLayout->setContentsMargins(16, 16, 16, 16);
  // readerBox_ briefly holds the RoundedBox so the inner widgets can be parented to it. Its fill
  // is the window text colour at 6% opacity.
  readerBox_ = new RoundedBox(Palette::withAlpha(readerInset->palette().color(QPalette::WindowText), 0.06),
                              std::nullopt, readerInset);
  auto* box = new QVBoxLayout(readerBox_);
  box->setContentsMargins(12, 12, 12, 12);
  box->setSpacing(8);
  readerNeeded_ = PanelStyle::label(QString(), Text::callout, readerBox_);
  readerNeeded_->setObjectName("readerNeededText");
  box->addWidget(readerNeeded_);
  readerProgress_ = new QProgressBar(readerBox_);
  readerProgress_->setObjectName("readerProgress");
  readerProgress_->setRange(0, 1000);
  readerProgress_->setTextVisible(false);
  readerProgress_->setMaximumHeight(8);
  box->addWidget(readerProgress_);
  readerMessage_ = PanelStyle::caption(QString(), readerBox_);
  readerMessage_->setObjectName("readerMessage");
  box->addWidget(readerMessage_);
  readerButton_ = new QPushButton(readerBox_);
  readerButton_->setObjectName("readerButton");
  box->addWidget(readerButton_, 0, Qt::AlignLeft);
  // A failed download says why here too, where the person asked for it.
  readerError_ = PanelStyle::caption(QString(), readerBox_);
  readerError_->setObjectName("readerError");
  PanelStyle::setTextColor(readerError_, PanelStyle::red());
  box->addWidget(readerError_);
  insetLayout->addWidget(readerBox_);
  column->addWidget(readerInset);
  readerBox_ = readerInset;  // shown and hidden as a whole, inset included
  // The same handler starts and resumes a download; the empty argument leaves the choice to the
  // model.
  connect(readerButton_, &QPushButton::clicked, this, [this] { model_.startDownload({}); });

  // History.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("askHistory");
  // A resizable widget keeps the content as wide as the viewport. With the horizontal bar off,
  // cards wrap instead of scrolling sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll_);
  content->setAutoFillBackground(false);
  historyLayout_ = new QVBoxLayout(content);
  historyLayout_->setContentsMargins(16, 16, 16, 16);
  historyLayout_->setSpacing(14);

  // The examples block stays at index 0 of historyLayout_. updateHistory depends on that when it
  // inserts cards from index 1.
  examplesBlock_ = new QWidget(content);
  examplesBlock_->setObjectName("askExamples");
  auto* examples = new QVBoxLayout(examplesBlock_);
  examples->setContentsMargins(0, 0, 0, 0);
  examples->setSpacing(8);
  QLabel* lead = PanelStyle::label("Try asking about a person, a place or a year:", Text::callout,
                                   examplesBlock_);
  PanelStyle::setTextColor(lead, PanelStyle::secondary());
  examples->addWidget(lead);
  for (const std::string& example : AskPanel::examples()) {
    auto* button = new QPushButton(qs(example), examplesBlock_);
    button->setObjectName("askExample");
    button->setFont(PanelStyle::font(Text::callout));
    button->setStyleSheet("text-align: left; padding: 5px 10px;");
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const QString text = qs(example);
    // Each button captures its text by value and runs the same checks as typing it and pressing
    // Return.
    connect(button, &QPushButton::clicked, this, [this, text] {
      setQuestion(text);
      send();
    });
    examples->addWidget(button);
  }
  historyLayout_->addWidget(examplesBlock_);
  // The stretch stays below every card, keeping the history packed at the top.
  historyLayout_->addStretch(1);
  scroll_->setWidget(content);
  scroll_->viewport()->setBackgroundRole(QPalette::Window);
  column->addWidget(scroll_, 1);

  column->addWidget(PanelStyle::divider(this));
  QLabel* footer = PanelStyle::label(
      "Answers can be wrong. Open the letter to check before you rely on one.", Text::caption2, this);
  footer->setObjectName("askFooter");
  PanelStyle::setTextColor(footer, PanelStyle::secondary());
  footer->setContentsMargins(16, 8, 16, 8);
  column->addWidget(footer);

  connect(&model_, &AppModel::askChanged, this, [this] {
    updateAskButton();
    updateHistory();
  });
  // The examples also depend on whether the reader is installed, so a finished download can reveal
  // them.
  connect(&model_, &AppModel::downloadChanged, this, [this] {
    updateReader();
    showExamples();  // the cards do not depend on the download
  });
  updateAskButton();
  updateReader();
  updateHistory();
}

QString AskPanel::question() const { return field_->toPlainText(); }

// setPlainText fires textChanged, which refits the height and updates the Ask button. The cursor
// then moves to the end so typing continues after the text.
void AskPanel::setQuestion(const QString& text) {
  field_->setPlainText(text);
  field_->moveCursor(QTextCursor::End);
}

// The text is copied and trimmed before any check, so clearing the field later does not lose it.
void AskPanel::send() {
  const QString trimmed = trimmedQuestion(question());
  if (trimmed.isEmpty()) return;
  if (model_.asking()) return;
  // The download starts only when mayDownload agrees. Either way the text stays in the field for a
  // later try.
  if (!model_.readerInstalled()) {
    // Without a server to get, how to get one; the question waits in the field.
    if (ReaderDownloadOffer::mayDownload(model_, noReaderTitle(),
                                         "Asking questions uses the same reader that reads handwriting.")) {
      model_.startDownload({});
    }
    return;
  }
  // The field is emptied before the model is asked.
  setQuestion(QString());
  model_.ask(trimmed.toStdString());
}

// Each time the panel appears, focus goes to the field and the reader box is re-read, in addition
// to updates on downloadChanged.
void AskPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  field_->setFocus(Qt::OtherFocusReason);
  updateReader();
}

void AskPanel::updateAskButton() { askButton_->setEnabled(canAsk(question(), model_.asking())); }

// With the reader installed, the whole inset is hidden and the inner widgets are left as they
// were. During a download only the progress bar and message show. Otherwise the button, note and
// error are each shown only when the offer code returns a value.
void AskPanel::updateReader() {
  const bool needed = !model_.readerInstalled();
  readerBox_->setVisible(needed);
  if (!needed) return;
  const ReaderDownloadOffer::Supply supply = ReaderDownloadOffer::supply();
  readerNeeded_->setText(qs(readerNeededText(supply.kind)));
  const std::optional<DownloadProgress>& download = model_.download();
  readerProgress_->setVisible(download.has_value());
  if (download) {
    readerMessage_->setVisible(true);
    readerButton_->setVisible(false);
    readerError_->setVisible(false);
    // The bar's range is 0–1000 for finer steps than whole percents: a fraction of 0.425 gives
    // 425.
    readerProgress_->setValue(static_cast<int>(download->fraction() * 1000));
    readerMessage_->setText(qs(download->message));
    return;
  }
  const std::optional<std::string> title = readerButtonTitle(model_.downloadPaused(), supply.kind);
  readerButton_->setVisible(title.has_value());
  readerButton_->setText(title ? qs(*title) : QString());
  // What the download fetches, or how to get a server first.
  const std::optional<std::string> note = ReaderDownloadOffer::supplyNote(supply);
  readerMessage_->setVisible(note.has_value());
  readerMessage_->setText(note ? qs(*note) : QString());
  const std::optional<std::string> error =
      ReaderDownloadOffer::shownError(supply, model_.downloadError());
  readerError_->setVisible(error.has_value());
  readerError_->setText(error ? qs(*error) : QString());
}

// The examples show only while the history is empty and the reader is installed.
void AskPanel::showExamples() {
  examplesBlock_->setVisible(model_.askHistory().empty() && model_.readerInstalled());
}

// Cards are matched to history entries by id, so an existing answer keeps its widget and only its
// content is refreshed.
void AskPanel::updateHistory() {
  const std::vector<AskEntry>& history = model_.askHistory();
  showExamples();

  // Take the cards out, keep those whose entry is still there, then put them
  // back in the history's order (newest first) under the examples.
  std::map<std::string, AnswerCard*> kept;
  // removeWidget only takes the card out of the layout; it stays a child of the content widget.
  for (auto& [id, card] : cards_) historyLayout_->removeWidget(card);
  for (std::size_t i = 0; i < history.size(); ++i) {
    const AskEntry& entry = history[i];
    AnswerCard* card = nullptr;
    if (auto found = cards_.find(entry.id); found != cards_.end()) {
      card = found->second;
      cards_.erase(found);
      card->setEntry(entry);
    } else {
      // A new card is parented to the scroll area's content widget, which owns the history layout.
      card = new AnswerCard(model_, entry, historyLayout_->parentWidget());
    }
    kept.emplace(entry.id, card);
    // The index is offset by 1 so that every card sits after the examples block, and before the
    // trailing stretch.
    historyLayout_->insertWidget(static_cast<int>(i) + 1, card);
    card->show();
  }
  // Whatever remains in cards_ belongs to entries that are gone. Each is hidden and detached at
  // once, while deletion waits for the event loop.
  for (auto& [id, card] : cards_) {
    card->hide();
    card->setParent(nullptr);
    card->deleteLater();
  }
  cards_ = std::move(kept);
}

}  // namespace quorvel::app
