/*
 * Builds the card that shows one question of the question panel, and the clickable source rows
 * inside it. AnswerCard keeps its entry and, in build(), throws away every widget in its layout
 * and makes them again from that entry; shows() decides whether the answer, the error or the
 * progress line is built under the question. setEntry() rebuilds only when the new entry differs
 * from the one held. Each SourceRow is a single button over its thumbnail and labels, and asks the
 * model to open its source when clicked. Everything runs on the GUI thread.
 */
#include "app/answer_card.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/components.h"
#include "app/panel_style.h"
#include "core/catalog.h"
#include "core/date_extractor.h"

namespace quorvel::app {

using PanelStyle::Text;

namespace {

// Every std::string shown on the card goes through this, so the labels get the text as
// QString::fromStdString reads it, that is as UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// A small turning arc: the indeterminate spinner of a question being answered.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr) : QWidget(parent) {
    setFixedSize(14, 14);
    setObjectName("askSpinner");
    // At 80 ms a tick and 30 degrees a step, the arc turns once in 12 ticks, which is 960 ms.
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }

 protected:
  // The timer runs only while the spinner is visible, so a hidden card costs no repaints.
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(PanelStyle::secondary(), 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts angles in sixteenths of a degree. A negative start turns the arc clockwise as
    // angle_ grows, and the 270-degree span leaves a 90-degree gap. The 2 px inset keeps the 2 px
    // pen inside the widget: on a 14 by 14 widget the arc's box is 10 by 10 at (2, 2).
    painter.drawArc(QRectF(2, 2, width() - 4, height() - 4), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

// A theme icon at the size, or the fallback text when the theme has none.
QLabel* symbol(const char* iconName, const QString& fallback, int size, const QColor& color,
               QWidget* parent) {
  auto* label = new QLabel(parent);
  const QIcon icon = QIcon::fromTheme(iconName);
  // An icon theme without this name gives a null icon, and the label then shows the fallback
  // character in the given colour instead.
  if (!icon.isNull()) {
    label->setPixmap(icon.pixmap(size, size));
  } else {
    label->setText(fallback);
    label->setFont(PanelStyle::font(Text::caption2));
    PanelStyle::setTextColor(label, color);
  }
  return label;
}

}  // namespace

// ---- SourceRow ----

std::string SourceRow::numberText(int number) { return "[" + std::to_string(number) + "]"; }

std::optional<std::string> SourceRow::dateText(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  return "· " + DateExtractor::pretty(*date);
}

std::optional<std::string> SourceRow::quoteText(const std::string& quote) {
  // A quote that is empty or only whitespace gives no quote line. Otherwise the quote is wrapped
  // as it is, without trimming.
  if (QString::fromStdString(quote).trimmed().isEmpty()) return std::nullopt;
  return "\u201C" + quote + "\u201D";
}

SourceRow::SourceRow(AppModel& model, AskSource source, QWidget* parent)
    : QAbstractButton(parent), model_(model), source_(std::move(source)) {
  setObjectName("sourceRow");
  setToolTip("Open this scan");
  setCursor(Qt::PointingHandCursor);
  // Without WA_Hover the hover state could go unrepainted; enterEvent and leaveEvent keep
  // hovering_ for paintEvent.
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(10);
  row->setAlignment(Qt::AlignTop);

  std::optional<QString> thumbnail;
  // When the item is gone, or has no thumbnail, ThumbnailView gets nullopt.
  if (std::optional<ArchiveItem> item = model_.catalog().getItem(source_.itemId);
      item && item->thumbnailPath) {
    thumbnail = qs(*item->thumbnailPath);
  }
  auto* thumb = new ThumbnailView(thumbnail, this);
  thumb->setObjectName("sourceThumbnail");
  thumb->setFixedSize(36, 46);
  row->addWidget(thumb, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* top = new QHBoxLayout;
  top->setSpacing(4);
  QFont digits = PanelStyle::font(Text::caption);
  // A monospace font gives the digits of "[n]" equal widths.
  digits.setStyleHint(QFont::Monospace);
  digits.setFamilies({"monospace"});
  auto* number = new QLabel(qs(numberText(source_.number)), this);
  number->setObjectName("sourceNumber");
  number->setFont(digits);
  PanelStyle::setTextColor(number, PanelStyle::secondary());
  top->addWidget(number);
  auto* title = new PanelStyle::ClampedText(qs(source_.title), 1, Qt::ElideRight, this);
  title->setObjectName("sourceTitle");
  title->setFont(PanelStyle::font(Text::caption, QFont::DemiBold));
  top->addWidget(title);
  if (std::optional<std::string> date = dateText(source_.date)) {
    auto* dateLabel = new PanelStyle::ClampedText(qs(*date), 1, Qt::ElideRight, this);
    dateLabel->setObjectName("sourceDate");
    dateLabel->setFont(PanelStyle::font(Text::caption));
    dateLabel->setColor(PanelStyle::secondary());
    // The date is short and read whole; the title gives way to it.
    dateLabel->setMinimumWidth(QFontMetrics(dateLabel->font()).horizontalAdvance(qs(*date)) + 2);
    top->addWidget(dateLabel);
  }
  // The stretch keeps the number, title and date packed at the left of the line.
  top->addStretch(1);
  texts->addLayout(top);
  if (std::optional<std::string> quoted = quoteText(source_.quote)) {
    // A long quote is cut to three lines and elided at the end.
    auto* quote = new PanelStyle::ClampedText(qs(*quoted), 3, Qt::ElideRight, this);
    quote->setObjectName("sourceQuote");
    quote->setFont(PanelStyle::font(Text::caption, QFont::Normal, true));
    quote->setColor(PanelStyle::secondary());
    texts->addWidget(quote);
  }
  texts->addStretch(1);  // the lines keep to the top of the row, beside the thumbnail's top
  row->addLayout(texts, 1);

  QLabel* chevron = symbol("go-next", QStringLiteral("\u203A"), 10, PanelStyle::tertiary(), this);
  chevron->setContentsMargins(0, 4, 0, 0);
  row->addWidget(chevron, 0, Qt::AlignTop);

  // The whole row takes the clicks, not its parts.
  for (QWidget* child : findChildren<QWidget*>()) {
    // This runs after every child is made, so a widget added to the row later would still take its
    // own clicks.
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The row passes its own copy of the source, so the model gets the source this row was built
  // with.
  connect(this, &QAbstractButton::clicked, this, [this] { model_.openSource(source_); });
}

void SourceRow::paintEvent(QPaintEvent*) {
  // Outside a hover nothing is painted, so the row's background shows through.
  if (!hovering_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor tint = palette().color(QPalette::WindowText);
  // A 5% tint of the text colour darkens a light palette and lightens a dark one, so the hover
  // shows in either.
  tint.setAlphaF(0.05f);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 6, 6);
  painter.fillPath(shape, tint);
}

void SourceRow::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  // The base handler still runs, so QAbstractButton keeps its own hover and press tracking.
  QAbstractButton::enterEvent(event);
}

void SourceRow::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// ---- AnswerCard ----

AnswerCard::Shows AnswerCard::shows(const AskEntry& entry) {
  // An entry that holds both an answer and an error shows the answer; the error case is reached
  // only when there is no answer.
  if (entry.answer) return Shows::answer;
  if (entry.error) return Shows::error;
  return Shows::progress;
}

std::string AnswerCard::progressText(const AskEntry& entry) {
  return entry.status ? *entry.status : std::string("Reading your letters…");
}

std::string AnswerCard::unsupportedText(const std::vector<std::string>& unsupported) {
  // Empty input gives an empty string; build() calls this only when the list is not empty.
  if (unsupported.empty()) return {};
  std::string joined;
  for (const std::string& text : unsupported) {
    // For {"1947", "$40"} the result is "Check this: 1947, $40 isn't in the letters this answer
    // came from."
    if (!joined.empty()) joined += ", ";
    joined += text;
  }
  return "Check this: " + joined + " isn't in the letters this answer came from.";
}

std::string AnswerCard::notFoundAdvice() {
  return "Try different words, like a name, a place or a year. Search at the top of the window "
         "finds every mention.";
}

AnswerCard::AnswerCard(AppModel& model, AskEntry entry, QWidget* parent)
    : QFrame(parent), model_(model), entry_(std::move(entry)) {
  setObjectName("answerCard");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(12, 12, 12, 12);
  layout_->setSpacing(8);
  build();
}

void AnswerCard::setEntry(const AskEntry& entry) {
  // An entry equal to the one shown keeps the current widgets, so repeated updates cause no
  // rebuild and no flicker.
  if (entry == entry_) return;
  entry_ = entry;
  build();
}

void AnswerCard::build() {
  // Each widget is hidden and unparented at once, so it leaves the card now, but it is deleted
  // later by the event loop. That way a widget whose own signal led to this rebuild is not deleted
  // while that signal's handler is still running.
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // Only one level of nested layout is emptied, which is as deep as build() makes them (the
    // warning line and the progress line). Deleting the item then deletes the inner layout itself.
    if (QLayout* inner = item->layout()) {
      while (QLayoutItem* innerItem = inner->takeAt(0)) {
        if (QWidget* widget = innerItem->widget()) {
          widget->hide();
          widget->setParent(nullptr);
          widget->deleteLater();
        }
        delete innerItem;
      }
    }
    delete item;
  }

  // The question always comes first, whichever branch follows.
  QLabel* question = PanelStyle::label(qs(entry_.question), Text::callout, this, QFont::DemiBold);
  question->setObjectName("cardQuestion");
  layout_->addWidget(question);

  switch (shows(entry_)) {
    case Shows::answer: {
      const AskAnswer& answer = *entry_.answer;
      QLabel* text = PanelStyle::label(qs(answer.text), Text::body, this);
      text->setObjectName("cardAnswer");
      text->setTextInteractionFlags(Qt::TextSelectableByMouse);
      // The text of an answer that found nothing is drawn in the secondary colour and followed by
      // the advice.
      PanelStyle::setTextColor(text, answer.found ? palette().color(QPalette::WindowText)
                                                  : PanelStyle::secondary());
      layout_->addWidget(text);
      if (!answer.found) {
        QLabel* advice = PanelStyle::caption(qs(notFoundAdvice()), this);
        advice->setObjectName("cardAdvice");
        layout_->addWidget(advice);
      }
      if (!answer.unsupported.empty()) {
        auto* warning = new QHBoxLayout;
        warning->setSpacing(6);
        QLabel* icon = symbol("dialog-warning", QStringLiteral("\u26A0"), 14, Palette::airRed(), this);
        icon->setObjectName("cardWarningIcon");
        warning->addWidget(icon, 0, Qt::AlignTop);
        QLabel* label = PanelStyle::label(qs(unsupportedText(answer.unsupported)), Text::caption, this);
        label->setObjectName("cardUnsupported");
        PanelStyle::setTextColor(label, Palette::airRed());
        warning->addWidget(label, 1);
        layout_->addLayout(warning);
      }
      // One row for each source, in the order the answer lists them.
      for (const AskSource& source : answer.sources) {
        layout_->addWidget(new SourceRow(model_, source, this));
      }
      break;
    }
    case Shows::error: {
      QLabel* error = PanelStyle::label(qs(*entry_.error), Text::callout, this);
      error->setObjectName("cardError");
      error->setTextInteractionFlags(Qt::TextSelectableByMouse);
      PanelStyle::setTextColor(error, PanelStyle::red());
      layout_->addWidget(error);
      // The question asked again, as a new card at the top; one question at a
      // time. Without the reader it would only fail again: the panel above
      // says how to get it.
      if (!model_.readerInstalled()) break;
      auto* again = new QPushButton(QStringLiteral("Try Again"), this);
      again->setObjectName("cardTryAgain");
      // The button is enabled only while the model is not asking. The connection uses the button
      // as its context, so it ends when the button is deleted at the next rebuild.
      again->setEnabled(!model_.asking());
      connect(&model_, &AppModel::askChanged, again, [this, again] { again->setEnabled(!model_.asking()); });
      connect(again, &QPushButton::clicked, this, [this] {
        const std::string question = entry_.question;  // the card may be rebuilt meanwhile
        // The model is checked again at click time, so a click never starts a second question
        // while one is running.
        if (!model_.asking()) model_.ask(question);
      });
      layout_->addWidget(again, 0, Qt::AlignLeft);
      break;
    }
    case Shows::progress: {
      auto* line = new QHBoxLayout;
      line->setSpacing(8);
      // The spinner's timer starts when the card shows it and stops when it is hidden.
      line->addWidget(new Spinner(this), 0, Qt::AlignVCenter);
      QLabel* status = PanelStyle::caption(qs(progressText(entry_)), this);
      status->setObjectName("cardStatus");
      line->addWidget(status, 1);
      layout_->addLayout(line);
      break;
    }
  }
}

void AnswerCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The half-pixel inset puts the 1 px border on pixel centres, so its outer edge is not clipped
  // by the widget's bounds.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  painter.fillPath(shape, palette().color(QPalette::Base));
  QColor border = palette().color(QPalette::WindowText);
  // An 8% tint of the text colour makes the border faint in either a light or a dark palette.
  border.setAlphaF(0.08f);
  painter.setPen(QPen(border, 1));
  painter.drawPath(shape);
}

}  // namespace quorvel::app
