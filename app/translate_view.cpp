/*
 * Builds the item page's translation section from two boxes: one holds the stored English
 * translation and its actions, the other offers to translate. Each box has a TranslationStatus
 * line that reads the model's translating and translateErrors maps. refresh() reads the stored
 * translation from the catalog, checks whether it is stale against the stored transcription, and
 * detects the language of the text the page holds. showShape() then uses shapeFor to pick which
 * box shows. setText() delays that refresh through a single-shot timer, except for the first text.
 * Both translate buttons go through start(), which either asks the model to translate or offers
 * the reader's download.
 */
#include "app/translate_view.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_model.h"
#include "app/components.h"
#include "app/detail_view_style.h"
#include "app/panel_style.h"
#include "app/reader_download_offer.h"

namespace quorvel::app {

using Palette::withAlpha;

namespace {

// The progress of this item's translation (a spinner and its text), or its
// failure in red, or nothing.
class TranslationStatus : public QWidget {
 public:
  explicit TranslationStatus(QWidget* parent) : QWidget(parent) {
    setObjectName("translationStatus");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    spinner_ = new QProgressBar(this);
    // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a fraction, which is
    // why it serves as the spinner.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setMaximumSize(60, 12);
    // On two lines where the column is narrow.
    progress_ = new PanelStyle::ClampedText(QString(), 2, Qt::ElideRight, this);
    progress_->setObjectName("translationProgress");
    detail_style::caption(progress_);
    progress_->setColor(PanelStyle::secondary());
    error_ = new QLabel(this);
    error_->setObjectName("translationError");
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    detail_style::caption(error_);
    detail_style::red(error_);
    layout->addWidget(spinner_);
    layout->addWidget(progress_);
    layout->addWidget(error_, 1);
  }

  // A running translation wins over an earlier failure: an item in both maps shows only the
  // spinner and its text. With neither, the whole widget hides and takes no room in its box.
  void showFor(const AppModel& model, std::int64_t itemId) {
    const auto running = model.translating().find(itemId);
    const auto failed = model.translateErrors().find(itemId);
    const bool working = running != model.translating().end();
    const bool failure = !working && failed != model.translateErrors().end();
    spinner_->setVisible(working);
    progress_->setVisible(working);
    error_->setVisible(failure);
    if (working) progress_->setText(QString::fromStdString(running->second));
    if (failure) error_->setText(QString::fromStdString(failed->second));
    setVisible(working || failure);
  }

 private:
  QProgressBar* spinner_;
  PanelStyle::ClampedText* progress_;
  QLabel* error_;
};

}  // namespace

const char* TranslationSection::kNoReaderTitle = "Translations can't be made yet";

const char* TranslationSection::kNeedsReaderNotice =
    "Translating uses the reader that runs on this computer. It's downloading now; try again when "
    "it's ready.";

// Worked cases: (true, true) gives stored, (false, true) gives offer, (false, false) gives none.
TranslationSection::Shape TranslationSection::shapeFor(bool hasTranslation, bool detectedLanguage) {
  if (hasTranslation) return Shape::stored;
  if (detectedLanguage) return Shape::offer;
  return Shape::none;
}

std::string TranslationSection::translatedFrom(const std::string& languageName) {
  return "Translated from " + languageName + " on this computer";
}

std::string TranslationSection::looksLike(const std::string& languageName) {
  return "This looks like " + languageName + ".";
}

TranslationSection::TranslationSection(AppModel& model, std::int64_t itemId, QWidget* parent)
    : QWidget(parent), model_(model), link_(std::make_shared<GuiLink>(this)), itemId_(itemId) {
  setObjectName("translationSection");
  // Single-shot, so each setText after the first restarts one pending refresh instead of queueing
  // several.
  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(kRefreshDelayMs);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Shape A: the stored translation.
  storedBox_ = new QWidget(this);
  storedBox_->setObjectName("storedTranslation");
  auto* stored = new QVBoxLayout(storedBox_);
  stored->setContentsMargins(0, 0, 0, 0);
  stored->setSpacing(6);
  auto* heading = new QHBoxLayout();
  heading->addWidget(new SectionLabel("In English", storedBox_), 0, Qt::AlignTop);
  fromLabel_ = new QLabel(storedBox_);
  fromLabel_->setObjectName("translatedFrom");
  fromLabel_->setTextFormat(Qt::PlainText);
  fromLabel_->setWordWrap(true);
  fromLabel_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  detail_style::caption(fromLabel_);
  detail_style::secondary(fromLabel_);
  heading->addWidget(fromLabel_, 1);
  stored->addLayout(heading);
  auto* textBox = new RoundedBox(withAlpha(Palette::flag(), 0.18), std::nullopt, storedBox_);
  auto* textLayout = new QVBoxLayout(textBox);
  textLayout->setContentsMargins(10, 10, 10, 10);
  translationText_ = new QLabel(textBox);
  translationText_->setObjectName("translationText");
  translationText_->setTextFormat(Qt::PlainText);
  translationText_->setWordWrap(true);
  translationText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  textLayout->addWidget(translationText_);
  stored->addWidget(textBox);
  staleRow_ = new QWidget(storedBox_);
  staleRow_->setObjectName("staleWarning");
  auto* staleLayout = new QHBoxLayout(staleRow_);
  staleLayout->setContentsMargins(0, 0, 0, 0);
  staleLayout->setSpacing(4);
  auto* staleIcon = new QLabel(staleRow_);
  const QIcon refreshIcon = detail_style::themed("view-refresh");
  // With no themed icon, the label stays empty and only the text shows.
  if (!refreshIcon.isNull()) staleIcon->setPixmap(refreshIcon.pixmap(12, 12));
  auto* staleText = new QLabel("You've changed the original since this was translated.", staleRow_);
  staleText->setWordWrap(true);
  detail_style::caption(staleText);
  detail_style::secondary(staleText);
  staleLayout->addWidget(staleIcon);
  staleLayout->addWidget(staleText, 1);
  stored->addWidget(staleRow_);
  auto* actions = new QHBoxLayout();
  // The buttons wrap in a narrow column.
  auto* buttonsBox = new QWidget(storedBox_);
  auto* buttons = new FlowLayout(6, buttonsBox);
  againButton_ = new QPushButton("Translate Again", storedBox_);
  againButton_->setObjectName("translateAgainButton");
  auto* copy = new QPushButton("Copy", storedBox_);
  copy->setObjectName("copyTranslationButton");
  auto* remove = new QPushButton("Remove", storedBox_);
  remove->setObjectName("removeTranslationButton");
  remove->setToolTip("Remove the translation. The original text isn't touched.");
  for (QPushButton* button : {againButton_, copy, remove}) {
    detail_style::scaleFont(button, 0.92);
    buttons->addWidget(button);
  }
  actions->addWidget(buttonsBox);
  actions->addStretch();
  storedStatus_ = new TranslationStatus(storedBox_);
  actions->addWidget(storedStatus_);
  stored->addLayout(actions);
  auto* note = new QLabel(
      "A reading aid made by a small model. Names, dates and amounts are kept as written; check "
      "anything important against the original.",
      storedBox_);
  note->setWordWrap(true);
  detail_style::scaleFont(note, 0.78);
  detail_style::secondary(note);
  stored->addWidget(note);
  outer->addWidget(storedBox_);

  // Shape B: the offer to translate.
  offerBox_ = new RoundedBox(withAlpha(Palette::airBlue(), 0.07), std::nullopt, this);
  offerBox_->setObjectName("translationOffer");
  auto* offer = new QVBoxLayout(offerBox_);
  offer->setContentsMargins(10, 10, 10, 10);
  offer->setSpacing(6);
  auto* offerRow = new QHBoxLayout();
  offerRow->setSpacing(8);
  auto* book = new QLabel(offerBox_);
  const QIcon bookIcon = detail_style::themed("accessories-dictionary");
  if (!bookIcon.isNull()) book->setPixmap(bookIcon.pixmap(16, 16));
  // On two lines where the column is narrow.
  offerText_ = new PanelStyle::ClampedText(QString(), 2, Qt::ElideRight, offerBox_);
  offerText_->setObjectName("detectedLanguage");
  offerButton_ = new QPushButton("Translate to English", offerBox_);
  offerButton_->setObjectName("translateButton");
  detail_style::scaleFont(offerButton_, 0.92);
  offerRow->addWidget(book);
  offerRow->addWidget(offerText_);
  offerRow->addWidget(offerButton_);
  offerRow->addStretch();
  offer->addLayout(offerRow);
  offerStatus_ = new TranslationStatus(offerBox_);
  offer->addWidget(offerStatus_);
  outer->addWidget(offerBox_);

  // Translating again needs the reader as the first translation did: one way in for both.
  connect(againButton_, &QPushButton::clicked, this, [this] { start(); });
  connect(copy, &QPushButton::clicked, this, [this] {
    // Does nothing until refresh() has loaded a translation; it copies the stored text, not the
    // label.
    if (translation_) QApplication::clipboard()->setText(QString::fromStdString(translation_->text));
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    const std::int64_t id = itemId_;
    // The WriteCheck is made before the delete so that it reports how this write went. The
    // returned function shows any failure as a notice, then rereads, so the section falls back to
    // the offer or hides.
    model_.edit(link_, [this, id](Catalog& catalog) -> std::function<void()> {
      const WriteCheck check(catalog);
      catalog.deleteTranslation(id);
      return [this, failure = check.failure()] {
        if (failure) model_.setNotice("Couldn't remove the translation: " + *failure + ".");
        refresh();
      };
    });
  });
  connect(offerButton_, &QPushButton::clicked, this, [this] { start(); });
  // A start or end of translating only touches the status lines and buttons. A catalog change,
  // such as a finished translation, rereads everything.
  connect(&model_, &AppModel::translatingChanged, this, [this] { showStatus(); });
  connect(&model_, &AppModel::changeTickChanged, this, [this] { refresh(); });
  // Nothing is loaded yet, so the shape is none and the section stays hidden until the first
  // refresh.
  showShape();
}

// Detaches the link that remove's edit was handed, before the widgets go.
TranslationSection::~TranslationSection() { link_->detach(); }

void TranslationSection::setText(const std::string& text) {
  // The same text again returns early, so it neither refreshes nor pushes back a pending refresh.
  if (text_ && *text_ == text) return;
  const bool first = !text_;
  text_ = text;
  // The first text shows the section at once. Later texts wait: "a", "ab", "abc" set 0.2 s apart
  // give one refresh 0.6 s after "abc".
  if (first) {
    refresh();
  } else {
    refreshTimer_.start();
  }
}

void TranslationSection::refresh() {
  // Stopping the timer lets a direct call (a catalog change, the first text) take the place of a
  // pending delayed one, so the catalog is not read twice.
  refreshTimer_.stop();
  ++refreshes_;
  translation_ = model_.catalog().getTranslation(itemId_);
  // Stale against the text as stored, not as typed: the page stores edits soon.
  stale_ = translation_ &&
           Translator::isStale(*translation_, model_.catalog().getTranscription(itemId_));
  // Before any text arrives, detection runs on an empty string.
  detected_ = Translator::detect(text_.value_or(std::string()));
  showShape();
}

TranslationSection::Shape TranslationSection::shape() const {
  return shapeFor(translation_.has_value(), detected_.has_value());
}

// Both status lines and both buttons follow this one map entry, so the two shapes never disagree
// about a running translation.
bool TranslationSection::working() const { return model_.translating().count(itemId_) > 0; }

void TranslationSection::start() {
  if (model_.readerInstalled()) {
    // Emitted before the model is asked, so that the page can store its unsaved text first and the
    // translation takes it.
    emit translationAsked();
    model_.translate(itemId_);
    return;
  }
  // No download that cannot work: without a server to get, it says how to get one.
  if (!ReaderDownloadOffer::mayDownload(model_, kNoReaderTitle,
                                        "Translating uses the reader that runs on this computer.")) {
    return;
  }
  // The download only starts; nothing here translates when it ends, so the person presses the
  // button again once the reader is ready.
  model_.setDownloadNotice(kNeedsReaderNotice,
                           "Translating uses the reader that runs on this computer, and its download stopped:");
  model_.startDownload({});
}

void TranslationSection::showShape() {
  const Shape current = shape();
  storedBox_->setVisible(current == Shape::stored);
  offerBox_->setVisible(current == Shape::offer);
  // Labels change only when a translation is loaded. After a removal they keep the old words, but
  // their box is then hidden.
  if (translation_) {
    fromLabel_->setText(QString::fromStdString(translatedFrom(translation_->languageName)));
    translationText_->setText(QString::fromStdString(translation_->text));
  }
  // Set apart from the shape, which works only because stale_ is false whenever there is no
  // translation.
  staleRow_->setVisible(stale_);
  if (detected_) offerText_->setText(QString::fromStdString(looksLike(detected_->name)));
  showStatus();
  setVisible(current != Shape::none);
}

void TranslationSection::showStatus() {
  // Both pointers were made as TranslationStatus in the constructor, which makes the cast valid.
  static_cast<TranslationStatus*>(storedStatus_)->showFor(model_, itemId_);
  static_cast<TranslationStatus*>(offerStatus_)->showFor(model_, itemId_);
  // Disabled while this item translates, so this section cannot ask the model for a second
  // translation of the same item.
  againButton_->setEnabled(!working());
  offerButton_->setEnabled(!working());
}

}  // namespace quorvel::app
