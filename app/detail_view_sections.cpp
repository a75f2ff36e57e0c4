// The item page's lower sections: uncertain words, people, dates and notes.
// Each change goes straight to the catalog; the page's lists are read again
// and the library is asked to reload after 0.4 s.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/app_model.h"
#include "app/components.h"
#include "app/detail_view.h"
#include "app/detail_view_style.h"
#include "app/panel_style.h"
#include "core/date_extractor.h"

namespace quorvel::app {

// The editor is returned and its surrounding widget is written to *box; callers add *box, not the
// editor, to their layout.
QPlainTextEdit* makeBoxedEditor(QWidget* parent, QWidget** box, int minimumHeight);

namespace {

// Returns the section with its label already at the top, and hands back its layout through layout
// so callers can add their rows below it.
QWidget* sectionBox(QWidget* parent, const QString& label, QVBoxLayout** layout) {
  auto* section = new QWidget(parent);
  *layout = new QVBoxLayout(section);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing(6);
  (*layout)->addWidget(new SectionLabel(label, section));
  return section;
}

QToolButton* smallButton(QWidget* parent, const char* icon, const QString& fallback, const QString& help) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setToolTip(help);
  button->setIconSize(QSize(14, 14));
  detail_style::icon(button, icon, fallback);
  return button;
}

// The secondary text alpha of 0.6 times 0.15 gives a faint 0.09 tint of the text colour, used
// behind person chips.
QColor secondaryTint() {
  QColor color = QApplication::palette().color(QPalette::WindowText);
  color.setAlphaF(0.15f * 0.6f);
  return color;
}

}  // namespace

// The section starts hidden; showUncertain shows it once there are words to check or unread
// pieces.
QWidget* DetailView::buildUncertainSection() {
  QVBoxLayout* layout = nullptr;
  uncertainSection_ = sectionBox(this, "Needs a look", &layout);
  uncertainSection_->setObjectName("uncertainSection");
  auto* flowBox = new QWidget(uncertainSection_);
  uncertainFlow_ = new FlowLayout(6, flowBox);
  // Why a page whose reading broke off is in Needs Review.
  unreadNote_ = new QLabel(uncertainSection_);
  unreadNote_->setObjectName("unreadPiecesNote");
  unreadNote_->setTextFormat(Qt::PlainText);
  unreadNote_->setWordWrap(true);
  unreadNote_->hide();
  layout->addWidget(unreadNote_);
  layout->addWidget(flowBox);
  uncertainSection_->hide();
  return uncertainSection_;
}

QWidget* DetailView::buildPeopleSection() {
  QVBoxLayout* layout = nullptr;
  QWidget* section = sectionBox(this, "People", &layout);
  section->setObjectName("peopleSection");
  auto* flowBox = new QWidget(section);
  peopleFlow_ = new FlowLayout(6, flowBox);
  layout->addWidget(flowBox);
  personField_ = new QLineEdit(section);
  personField_->setObjectName("addPersonField");
  personField_->setAccessibleName("Add a person");
  personField_->setPlaceholderText("Add a person, then press Return");
  layout->addWidget(personField_);
  connect(personField_, &QLineEdit::returnPressed, this, [this] { addPerson(); });
  return section;
}

QWidget* DetailView::buildDatesSection() {
  QVBoxLayout* layout = nullptr;
  QWidget* section = sectionBox(this, "Dates", &layout);
  section->setObjectName("datesSection");
  auto* rows = new QWidget(section);
  dateRows_ = new QVBoxLayout(rows);
  dateRows_->setContentsMargins(0, 0, 0, 0);
  dateRows_->setSpacing(2);
  layout->addWidget(rows);
  dateField_ = new QLineEdit(section);
  dateField_->setObjectName("addDateField");
  dateField_->setAccessibleName("Add a date");
  dateField_->setPlaceholderText("Add a date, like March 4, 1923 or 1923");
  layout->addWidget(dateField_);
  connect(dateField_, &QLineEdit::returnPressed, this, [this] { addDate(); });
  return section;
}

QWidget* DetailView::buildNotesSection() {
  auto* section = new QWidget(this);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* header = new QHBoxLayout();
  header->addWidget(new SectionLabel("Notes", section), 0, Qt::AlignTop);
  notesStatus_ = new QLabel(section);
  notesStatus_->setObjectName("notesStatus");
  notesStatus_->setTextFormat(Qt::PlainText);
  notesStatus_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  detail_style::caption(notesStatus_);
  detail_style::secondary(notesStatus_);
  header->addWidget(notesStatus_, 1);
  layout->addLayout(header);
  section->setObjectName("notesSection");
  QWidget* box = nullptr;
  notesEditor_ = makeBoxedEditor(section, &box, 70);
  notesEditor_->setObjectName("notesEditor");
  box->setMinimumHeight(90);
  layout->addWidget(box);
  // While settingText_ is set, text set by code is not taken as an edit. Each real keystroke
  // updates notes_ and the status, then schedules a save.
  connect(notesEditor_, &QPlainTextEdit::textChanged, this, [this] {
    if (settingText_) return;
    notes_ = notesEditor_->toPlainText().toStdString();
    showNotesState();
    scheduleSave();
  });
  return section;
}

// "Not saved" shows only after a failed save, with an item loaded, while the editor's text still
// differs from the item's stored notes.
void DetailView::showNotesState() {
  const bool notSaved = saveFailure_ && item_ && notes_ != item_->notes;
  notesStatus_->setText(notSaved ? "Not saved" : "");
}

// ---- Showing the lists ----
// Chips and rows are made again only when their list changed. Their buttons
// act through queued calls, so a button's own click has ended when its chip
// or row is deleted.

namespace {

// Items are taken from the front until none are left. Deleting each widget also deletes the
// buttons inside it. Items without a widget, such as spacers, give a null pointer, and deleting
// null does nothing.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

}  // namespace

// Visibility and the note are refreshed on every call. Chips are rebuilt only when the list
// differs from the one last shown or the chip count does not match it.
void DetailView::showUncertain() {
  uncertainSection_->setVisible(!uncertain_.empty() || unreadPieces_.has_value());
  unreadNote_->setVisible(unreadPieces_.has_value());
  if (unreadPieces_) unreadNote_->setText(QString::fromStdString(DetailText::unreadPiecesText(*unreadPieces_)));
  if (uncertain_ == uncertainShown_ && uncertainFlow_->count() == static_cast<int>(uncertain_.size())) return;
  uncertainShown_ = uncertain_;
  clearLayout(uncertainFlow_);
  for (const UncertainWord& word : uncertain_) {
    QToolButton* check = smallButton(nullptr, "object-select", "✓", "I've checked this one");
    check->setObjectName("checkUncertainButton");
    auto* chip = new Chip(QString::fromStdString(DetailText::uncertainChip(word)),
                          [] {
                            QColor tint = Palette::flag();
                            tint.setAlphaF(0.8f);
                            return tint;
                          }(),
                          check);
    chip->setObjectName("uncertainChip");
    // The word is captured by value, so the slot does not depend on the chip or list that held it.
    connect(check, &QToolButton::clicked, this, [this, word] { dismissUncertain(word); },
            Qt::QueuedConnection);
    uncertainFlow_->addWidget(chip);
  }
}

// peopleShown_ is empty until the first call, so the chips are built once even for an empty list.
void DetailView::showPeople() {
  if (peopleShown_ && *peopleShown_ == people_) return;
  peopleShown_ = people_;
  clearLayout(peopleFlow_);
  for (const Person& person : people_) {
    const QString name = QString::fromStdString(person.name);
    QToolButton* remove = smallButton(nullptr, "window-close", "×", "Remove " + name + " from this scan");
    remove->setObjectName("removePersonButton");
    auto* chip = new Chip(name, secondaryTint(), remove);
    chip->setObjectName("personChip");
    const std::int64_t personId = person.id;
    connect(remove, &QToolButton::clicked, this, [this, personId] { removePerson(personId); },
            Qt::QueuedConnection);
    peopleFlow_->addWidget(chip);
  }
}

// Like showPeople: datesShown_ is empty until the first call, and after that rows are rebuilt only
// when the list changes.
void DetailView::showDates() {
  if (datesShown_ && *datesShown_ == dates_) return;
  datesShown_ = dates_;
  clearLayout(dateRows_);
  for (const ItemDate& date : dates_) {
    auto* row = new QWidget();
    row->setObjectName("dateRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QToolButton* confirm =
        smallButton(row, date.confirmed ? "emblem-ok" : "radio", date.confirmed ? "●" : "○",
                    date.confirmed ? "Confirmed" : "Mark this date as right");
    confirm->setObjectName("confirmDateButton");
    auto* value = new QLabel(QString::fromStdString(DateExtractor::pretty(date.value)), row);
    value->setObjectName("dateValue");
    value->setTextFormat(Qt::PlainText);
    // The source takes the room left in the row, cut with an ellipsis when it needs more.
    auto* source = new PanelStyle::ClampedText(QString::fromStdString(date.source), 1, Qt::ElideRight, row);
    source->setObjectName("dateSource");
    detail_style::caption(source);
    source->setColor(PanelStyle::secondary());
    source->setToolTip(Qt::convertFromPlainText(QString::fromStdString(date.source)));
    QToolButton* remove = smallButton(row, "window-close", "×", "Not a date on this scan");
    remove->setObjectName("deleteDateButton");
    layout->addWidget(confirm);
    layout->addWidget(value);
    layout->addWidget(source, 1, Qt::AlignVCenter);
    layout->addWidget(remove);
    // Each slot captures the row's own copy of the date, the one toggleDate and deleteDate act on.
    connect(confirm, &QToolButton::clicked, this, [this, date] { toggleDate(date); }, Qt::QueuedConnection);
    connect(remove, &QToolButton::clicked, this, [this, date] { deleteDate(date); }, Qt::QueuedConnection);
    dateRows_->addWidget(row);
  }
}

// ---- Actions ----

void DetailView::dismissUncertain(const UncertainWord& word) {
  // The word leaves the page at once, before the catalog write. The function returned from the
  // edit runs with link_: it schedules a library reload after 0.4 s, and on a failed write it
  // reports the failure and restores the list saved in before.
  const std::vector<UncertainWord> before = uncertain_;
  uncertain_ = DetailText::dismissing(uncertain_, word);
  const std::int64_t id = itemId_;
  // The pair leaves the list as stored, not this page's copy of it: the words
  // of a reading stored since the page was loaded stay.
  model_.edit(link_, [this, id, word, before](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    catalog.dismissUncertain(id, word);
    const std::optional<std::string> failure = check.failure();
    return [this, failure, before] {
      model_.scheduleReload(0.4);
      if (!failure) return;
      // Still to be checked: the word shows again.
      tellFailure(*failure);
      uncertain_ = before;
      showUncertain();
    };
  });
  showUncertain();
}

// The item id is taken now, so the edit applies to the item this page showed when the chip was
// clicked.
void DetailView::removePerson(std::int64_t personId) {
  const std::int64_t id = itemId_;
  editLists([id, personId](Catalog& catalog) { catalog.untagPerson(id, personId); });
}

// The field is cleared before the write, and the name is sent as typed. A person id of 0 from
// ensurePerson means nothing is tagged.
void DetailView::addPerson() {
  const std::int64_t id = itemId_;
  const std::string name = personField_->text().toStdString();
  personField_->clear();
  editLists(
      [id, name](Catalog& catalog) {
        // No person is made for a scan that has gone meanwhile.
        if (!catalog.getItem(id)) return;
        const std::int64_t personId = catalog.ensurePerson(name);
        if (personId != 0) catalog.tagPerson(id, personId);
      },
      // The name typed comes back to its field, unless something else was typed since.
      [this, name] {
        if (personField_->text().isEmpty()) personField_->setText(QString::fromStdString(name));
      });
}

// Both act on the date as its row shows it: a date that took the row's id
// since (the text changed from 1931 to 1932) is left alone.
void DetailView::toggleDate(const ItemDate& date) {
  // The new state is the opposite of the row's copy, not of the current list.
  const bool confirmed = !date.confirmed;
  const std::int64_t id = itemId_;
  editLists([id, date, confirmed](Catalog& catalog) {
    catalog.setDateConfirmed(id, date.id, date.value, confirmed);
  });
}

void DetailView::deleteDate(const ItemDate& date) {
  const std::int64_t id = itemId_;
  editLists([id, date](Catalog& catalog) { catalog.deleteDate(id, date.id, date.value); });
}

// Text with no recognised date leaves the field as it is and changes nothing. Otherwise only the
// first date found is added, already confirmed, with "added by you" as its source.
void DetailView::addDate() {
  const QString typed = dateField_->text();
  const std::vector<ItemDate> found = DateExtractor::extract(typed.toStdString(), itemId_);
  if (found.empty()) return;
  dateField_->clear();
  const std::int64_t id = itemId_;
  const std::string value = found.front().value;
  editLists(
      [id, value](Catalog& catalog) {
        if (catalog.getItem(id)) catalog.addDate(id, value, "added by you", /*confirmed=*/true);
      },
      [this, typed] {
        // The raw typed text comes back, not the parsed value.
        if (dateField_->text().isEmpty()) dateField_->setText(typed);
      });
}

}  // namespace quorvel::app
