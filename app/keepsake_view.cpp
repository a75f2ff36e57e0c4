/*
 * A modal sheet for choosing scans and options, then writing them out as a printable book. On the
 * left, CandidateList holds a snapshot of the library's items, all chosen at first, and
 * CandidateDelegate paints each row with its checkbox, thumbnail, title and detail line. On the
 * right, form fields write straight into options_. The footer shows either a summary, a progress
 * bar or an error, all worked out by the static rule functions. make() asks for a save path,
 * copies the chosen ids and options, and runs KeepsakeBook::make on a worker that posts progress
 * and the result back through link_. While working_ is set, Cancel, Escape, closing and done() are
 * all refused, so the sheet stays open until finished() runs.
 */
#include "app/keepsake_view.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <atomic>

#include "app/components.h"
#include "app/panel_style.h"
#include "core/catalog.h"
#include "core/date_extractor.h"

namespace quorvel::app {

using PanelStyle::Text;

namespace {

// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// Strips only spaces and tabs, not newlines, from both ends: "  Letters \t" becomes "Letters", and
// an empty or all-blank string becomes "". canMake and proposedFileName both use it, so a title
// made only of blanks counts as no title.
std::string trimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Custom roles start above Qt::UserRole, which this model already uses for the item id. Every row
// is drawn at the fixed height kRowHeight, matching setUniformItemSizes on the list.
constexpr int kDetailRole = Qt::UserRole + 1;
constexpr int kThumbnailRole = Qt::UserRole + 2;
constexpr int kRowHeight = 52;

}  // namespace

// The candidates of the sheet with their choice: one row per item, in the
// order the library showed them. The details of a row are made when it is
// first drawn, so that opening the sheet on a large library costs little.
class CandidateList : public QAbstractListModel {
 public:
  // Each candidate starts chosen: chosen_ is filled with 1 for every item and chosenCount_ starts
  // at the item count. The list owns its own vector of items, so the rows stay fixed for the life
  // of the sheet.
  CandidateList(std::vector<ArchiveItem> items, std::unordered_map<std::int64_t, std::string> dates,
                QObject* parent)
      : QAbstractListModel(parent), items_(std::move(items)), dates_(std::move(dates)),
        chosen_(items_.size(), 1), chosenCount_(items_.size()) {}

  // The list is flat, so a valid parent never has children.
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
  }

  // Rows past the end give an empty QVariant. The detail text is not cached: rowDetail runs again
  // on every kDetailRole request.
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const ArchiveItem& item = items_[static_cast<std::size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole: return qs(item.displayTitle());
      case Qt::CheckStateRole:
        return chosen_[static_cast<std::size_t>(index.row())] ? Qt::Checked : Qt::Unchecked;
      case Qt::UserRole: return QVariant::fromValue<qint64>(item.id);
      case kDetailRole: return qs(KeepsakeView::rowDetail(item, dates_));
      case kThumbnailRole:
        // An item without a thumbnail path gives an invalid QVariant, which the delegate takes as
        // the cue to paint the placeholder.
        return item.thumbnailPath ? QVariant(qs(*item.thumbnailPath)) : QVariant();
      default: return {};
    }
  }

  // Adds the checkable flag to the default flags, so views and accessibility see a check state on
  // every row.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return QAbstractListModel::flags(index) | Qt::ItemIsUserCheckable;
  }

  // Only CheckStateRole is accepted. Checked chooses the row, and any other value, such as
  // Unchecked or PartiallyChecked, clears it. Returns true even when the row already had that
  // state, since set() then does nothing.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::CheckStateRole || !index.isValid()) return false;
    set(static_cast<std::size_t>(index.row()), value.toInt() == Qt::Checked);
    return true;
  }

  // Out-of-range rows, including -1 from an invalid index, are ignored.
  void toggle(int row) {
    if (row < 0 || row >= rowCount()) return;
    set(static_cast<std::size_t>(row), !chosen_[static_cast<std::size_t>(row)]);
  }

  // Sends one dataChanged for the whole range and does not call onChoiceChanged, so a caller must
  // refresh the dependent UI itself, as the All/None handler does.
  void setAll(bool chosen) {
    std::fill(chosen_.begin(), chosen_.end(), chosen ? 1 : 0);
    chosenCount_ = chosen ? items_.size() : 0;
    // With no items, index(0) would be invalid, so no signal is sent.
    if (!items_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
  }

  std::size_t chosenCount() const { return chosenCount_; }
  std::size_t size() const { return items_.size(); }

  // Ids come out in row order, which is the order the library listed them.
  std::vector<std::int64_t> chosenIds() const {
    std::vector<std::int64_t> ids;
    ids.reserve(chosenCount_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (chosen_[i]) ids.push_back(items_[i].id);
    }
    return ids;
  }

  // Set by the sheet to refresh the All/None title and the footer. Only single-row changes through
  // set() call it.
  std::function<void()> onChoiceChanged;

 private:
  // Returns early when the state is unchanged, so chosenCount_ cannot drift and no redundant
  // signal goes out.
  void set(std::size_t row, bool chosen) {
    if (static_cast<bool>(chosen_[row]) == chosen) return;
    chosen_[row] = chosen ? 1 : 0;
    // Adding size_t(-1) wraps around to subtract one in unsigned arithmetic. For example,
    // unchoosing a row when 5 are chosen leaves 4.
    chosenCount_ += chosen ? 1 : std::size_t(-1);
    const QModelIndex at = index(static_cast<int>(row));
    emit dataChanged(at, at, {Qt::CheckStateRole});
    if (onChoiceChanged) onChoiceChanged();
  }

  // chosen_ runs parallel to items_ by row and has the same length. chosenCount_ always equals the
  // number of 1 entries in it.
  std::vector<ArchiveItem> items_;
  std::unordered_map<std::int64_t, std::string> dates_;
  std::vector<char> chosen_;
  std::size_t chosenCount_ = 0;
};

namespace {

// Draws a candidate row: the checkbox, the thumbnail, the title and the detail line.
class CandidateDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Every row gets the same 300 by 52 hint, whatever its text.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(300, kRowHeight);
  }

  // The row's click switches the checkbox (and Space the current row's): Qt's
  // own switch, where it would draw a checkbox, would undo that click.
  bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&, const QModelIndex&) override {
    return false;
  }

  // The style first draws only the row's panel (selection and hover), with its text and check
  // indicator removed. The checkbox, thumbnail and two text lines are then painted by hand, from
  // left to right, with x advancing past each part.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    background.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    // Falls back to the application style when the option carries no widget.
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);

    // Insets the content 8 px on both sides.
    const QRect rect = option.rect.adjusted(8, 0, -8, 0);
    int x = rect.left();

    QStyleOptionButton box;
    box.state = QStyle::State_Enabled;
    box.state |= index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                        : QStyle::State_Off;
    // The indicator is square, sized by the style's metric and centred vertically. A 10 px gap
    // follows it.
    const int indicator = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, option.widget);
    box.rect = QRect(x, rect.center().y() - indicator / 2, indicator, indicator);
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);
    x += indicator + 10;

    // A 34 by 42 thumbnail box, centred vertically (42 / 2 = 21) and clipped to corners of radius
    // 3.
    const QRect thumb(x, rect.center().y() - 21, 34, 42);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(thumb), 3, 3);
    painter->setClipPath(clip);
    const QVariant path = index.data(kThumbnailRole);
    std::optional<QImage> image;
    // A cache miss queues a load and paints the placeholder for now. The cache's loaded signal
    // repaints the viewport (see the constructor), and the next paint finds the image.
    if (path.isValid()) {
      image = ThumbnailCache::shared().cached(path.toString());
      if (!image) ThumbnailCache::shared().request(path.toString());
    }
    if (image && !image->isNull()) {
      // Expanding keeps the aspect ratio and fills the box, and the clip crops what overflows. A
      // 100 by 100 image becomes 42 by 42, centred, so 4 px is cut from each side.
      const QSize fitted = image->size().scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
      const QRect target(thumb.center().x() - fitted.width() / 2,
                         thumb.center().y() - fitted.height() / 2, fitted.width(), fitted.height());
      painter->drawImage(target, *image);
    } else {
      paintThumbnailPlaceholder(*painter, thumb);
    }
    painter->restore();
    x += 34 + 10;

    // The text area runs from after the thumbnail to the inset right edge.
    const QRect texts(x, rect.top(), rect.right() - x, rect.height());
    const QFont titleFont = PanelStyle::font(Text::body);
    const QFont detailFont = PanelStyle::font(Text::caption);
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics detailMetrics(detailFont);
    // The title line, a 1 px gap and the detail line form one block, centred vertically in the
    // row.
    const int block = titleMetrics.height() + 1 + detailMetrics.height();
    const int top = texts.center().y() - block / 2;
    painter->save();
    // On a selected row the text takes the palette's highlighted text colour so it stays readable
    // on the highlight.
    const bool selected = option.state & QStyle::State_Selected;
    QColor primary = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    painter->setFont(titleFont);
    painter->setPen(primary);
    painter->drawText(QRect(texts.left(), top, texts.width(), titleMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                              Qt::ElideRight, texts.width()));
    // The detail line uses the same colour at 60% opacity. Both lines are elided at the right to
    // the text width.
    QColor secondary = primary;
    secondary.setAlphaF(0.6f);
    painter->setFont(detailFont);
    painter->setPen(secondary);
    painter->drawText(QRect(texts.left(), top + titleMetrics.height() + 1, texts.width(),
                            detailMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      detailMetrics.elidedText(index.data(kDetailRole).toString(), Qt::ElideRight,
                                               texts.width()));
    painter->restore();
  }
};

}  // namespace

// ---- Pure rules ----

std::string KeepsakeView::summaryText(int chosen) {
  // Estimates two pages per scan plus four more: 3 gives "3 scans · about 10 pages", 1 gives "1
  // scan · about 6 pages", and 0 gives "0 scans · about 4 pages".
  return std::to_string(chosen) + (chosen == 1 ? " scan" : " scans") + " \u00B7 about " +
         std::to_string(2 * chosen + 4) + " pages";
}

std::string KeepsakeView::sourceName(const std::string& libraryTitle) {
  // Only the exact title "Library" is reworded, so the heading reads "From your whole library".
  // Any other title is used as it stands.
  return libraryTitle == "Library" ? "your whole library" : libraryTitle;
}

std::string KeepsakeView::allNoneTitle(std::size_t chosen, std::size_t candidates) {
  // Offers "None" when every candidate is chosen and "All" otherwise. With no candidates at all, 0
  // == 0 makes it "None".
  return chosen == candidates ? "None" : "All";
}

std::string KeepsakeView::initialTitle(const std::string& title, const LibraryFilter& filter,
                                       const std::vector<Person>& people) {
  // A title that differs from the options' default is kept as it is, and so is any title when the
  // filter is not a person.
  if (title != KeepsakeOptions{}.title) return title;
  if (filter.which() != LibraryFilter::Case::person) return title;
  for (const Person& person : people) {
    // The first person whose id matches the filter names the book. If no person matches, the
    // default title stays.
    if (person.id == filter.personId()) return "Letters of " + person.name;
  }
  return title;
}

bool KeepsakeView::canMake(bool working, std::size_t chosen, const std::string& title) {
  // Making needs no book in progress, at least one chosen scan and a title that is not blank.
  return !working && chosen > 0 && !trimBlanks(title).empty();
}

// Joins the pretty first date and the item kind's label with a middle dot. Either part may be
// absent, and with neither the detail is empty.
std::string KeepsakeView::rowDetail(const ArchiveItem& item,
                                    const std::unordered_map<std::int64_t, std::string>& firstDates) {
  std::string detail;
  if (auto date = firstDates.find(item.id); date != firstDates.end()) {
    detail = DateExtractor::pretty(date->second);
  }
  if (item.kind != ItemKind::unknown) {
    if (!detail.empty()) detail += " \u00B7 ";
    detail += label(item.kind);
  }
  return detail;
}

std::string KeepsakeView::proposedFileName(const std::string& title) {
  // The title is trimmed before ".pdf" is appended, and the whole name then passes through
  // AppModel::safeFileName.
  return AppModel::safeFileName(trimBlanks(title) + ".pdf");
}

// ---- The sheet ----

KeepsakeView::KeepsakeView(AppModel& model, QWidget* parent)
    : QDialog(parent), model_(model), link_(std::make_shared<GuiLink>(this)) {
  // The layout is built from top to bottom: header, divider, a body of list and form, divider,
  // footer. The starting title is worked out before the title field is created, so the field shows
  // it.
  setObjectName("keepsakeView");
  setWindowTitle("Make a Keepsake Book");
  setModal(true);
  setFixedSize(fittedToScreen(QSize(900, 640), this));
  options_.title = initialTitle(options_.title, model_.filter(), model_.people());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QVBoxLayout;
  header->setContentsMargins(20, 20, 20, 20);
  header->setSpacing(2);
  header->addWidget(PanelStyle::label("Make a Keepsake Book", Text::title2, this, QFont::DemiBold));
  QLabel* lead = PanelStyle::label(
      "Each scan on a left-hand page, its words typed out on the facing page. Ready to print or "
      "send.",
      Text::callout, this);
  PanelStyle::setTextColor(lead, PanelStyle::secondary());
  header->addWidget(lead);
  column->addLayout(header);
  column->addWidget(PanelStyle::divider(this));

  // Body: the scan list, a divider, the options.
  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  auto* listColumn = new QWidget(this);
  listColumn->setFixedWidth(340);
  auto* listLayout = new QVBoxLayout(listColumn);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(0);
  auto* heading = new QHBoxLayout;
  heading->setContentsMargins(14, 10, 14, 10);
  // The heading names the source through sourceName, without wrapping.
  QLabel* from = PanelStyle::label(qs("From " + sourceName(model_.title())), Text::headline,
                                   listColumn);
  from->setObjectName("sourceHeading");
  from->setWordWrap(false);
  heading->addWidget(from, 1);
  // The button's text is set later by updateChoice, which the constructor calls last.
  allNone_ = new QPushButton(listColumn);
  allNone_->setObjectName("allNoneButton");
  allNone_->setFlat(true);
  allNone_->setCursor(Qt::PointingHandCursor);
  PanelStyle::setTextColor(allNone_, Palette::airBlue());
  QPalette link = allNone_->palette();
  link.setColor(QPalette::ButtonText, Palette::airBlue());
  allNone_->setPalette(link);
  heading->addWidget(allNone_);
  listLayout->addLayout(heading);

  // The candidates and their dates are taken from the model once, when the sheet opens.
  candidates_ = new CandidateList(model_.items(), model_.firstDates(), this);
  // Single-row toggles, from a click or Space, refresh the All/None title and the footer through
  // this callback.
  candidates_->onChoiceChanged = [this] { updateChoice(); };
  list_ = new QListView(listColumn);
  list_->setObjectName("candidateList");
  list_->setModel(candidates_);
  list_->setItemDelegate(new CandidateDelegate(list_));
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The filter lets eventFilter catch Space before the list's own key handling.
  list_->installEventFilter(this);
  listLayout->addWidget(list_, 1);
  // Because the delegate's editorEvent returns false, this handler is the only way a click changes
  // a row.
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    candidates_->toggle(index.row());
  });
  // The connection's context is the viewport, so it ends with the viewport. Any thumbnail load
  // repaints the whole visible list.
  connect(&ThumbnailCache::shared(), &ThumbnailCache::loaded, list_->viewport(),
          [viewport = list_->viewport()] { viewport->update(); });
  connect(allNone_, &QPushButton::clicked, this, [this] {
    // Chooses every row unless all are already chosen, in which case it clears them. With 3 of 5
    // chosen all 5 become chosen, and with 5 of 5 none remain. updateChoice follows because setAll
    // does not fire onChoiceChanged.
    candidates_->setAll(candidates_->chosenCount() != candidates_->size());
    updateChoice();
  });
  body->addWidget(listColumn);
  auto* upright = new QFrame(this);
  upright->setFrameShape(QFrame::VLine);
  upright->setFrameShadow(QFrame::Plain);
  upright->setFixedWidth(1);
  PanelStyle::setTextColor(upright, PanelStyle::tertiary());
  body->addWidget(upright);

  // The options form.
  auto* formScroll = new QScrollArea(this);
  formScroll->setFrameShape(QFrame::NoFrame);
  formScroll->setWidgetResizable(true);
  formScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* form = new QWidget(formScroll);
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(20, 14, 20, 14);
  formLayout->setSpacing(12);

  auto* book = new QGroupBox("The book", form);
  auto* bookForm = new QFormLayout(book);
  title_ = new QLineEdit(qs(options_.title), book);
  title_->setObjectName("titleField");
  bookForm->addRow("Title", title_);
  auto* subtitle = new QLineEdit(qs(options_.subtitle), book);
  subtitle->setObjectName("subtitleField");
  subtitle->setPlaceholderText("Letters home, 1923 \u2013 1951");
  bookForm->addRow("Subtitle (optional)", subtitle);
  auto* compiledBy = new QLineEdit(qs(options_.compiledBy), book);
  compiledBy->setObjectName("compiledByField");
  bookForm->addRow("Compiled by (optional)", compiledBy);
  auto* dedicationBlock = new QVBoxLayout;
  dedicationBlock->setSpacing(4);
  dedicationBlock->addWidget(PanelStyle::label("Dedication (optional)", Text::callout, book));
  auto* dedication = new QPlainTextEdit(qs(options_.dedication), book);
  dedication->setObjectName("dedicationField");
  dedication->setFont(PanelStyle::font(Text::body));
  dedication->setFixedHeight(54);
  dedicationBlock->addWidget(dedication);
  bookForm->addRow(dedicationBlock);
  formLayout->addWidget(book);
  // Title edits also refresh the footer, because the Make button's enabled state depends on the
  // title.
  connect(title_, &QLineEdit::textChanged, this, [this](const QString& text) {
    options_.title = text.toStdString();
    updateFooter();
  });
  connect(subtitle, &QLineEdit::textChanged, this,
          [this](const QString& text) { options_.subtitle = text.toStdString(); });
  connect(compiledBy, &QLineEdit::textChanged, this,
          [this](const QString& text) { options_.compiledBy = text.toStdString(); });
  connect(dedication, &QPlainTextEdit::textChanged, this, [this, dedication] {
    options_.dedication = dedication->toPlainText().toStdString();
  });

  auto* contents = new QGroupBox("What goes in", form);
  auto* contentsLayout = new QVBoxLayout(contents);
  // Builds one checkbox bound to a bool in options_. The inner connection captures a reference to
  // that member, which lives as long as this dialog, the connection's context.
  auto toggle = [&](const char* name, const char* text, bool& field) {
    auto* box = new QCheckBox(text, contents);
    box->setObjectName(name);
    box->setChecked(field);
    connect(box, &QCheckBox::toggled, this, [&field](bool on) { field = on; });
    contentsLayout->addWidget(box);
    return box;
  };
  includeText_ = toggle("includeText", "Typed text beside each scan", options_.includeText);
  includeTranslations_ =
      toggle("includeTranslations", "English translations", options_.includeTranslations);
  toggle("includeNotes", "Your notes", options_.includeNotes);
  toggle("peopleIndex", "Index of people at the back", options_.peopleIndex);
  // Translations can only be ticked while typed text is included. The box is disabled, but the
  // stored includeTranslations value is left as it was.
  includeTranslations_->setEnabled(options_.includeText);
  connect(includeText_, &QCheckBox::toggled, includeTranslations_, &QWidget::setEnabled);
  formLayout->addWidget(contents);

  auto* layoutBox = new QGroupBox("Layout", form);
  auto* layoutForm = new QFormLayout(layoutBox);
  auto* order = new QComboBox(layoutBox);
  order->setObjectName("orderPicker");
  // Each entry shows the label and carries the raw value as data. The current entry is found by
  // that raw value, and findData returns -1, leaving nothing selected, when no entry has it.
  for (KeepsakeOptions::Order o : allOrders()) order->addItem(qs(label(o)), qs(rawValue(o)));
  order->setCurrentIndex(order->findData(qs(rawValue(options_.order))));
  layoutForm->addRow("Order", order);
  auto* paper = new QComboBox(layoutBox);
  paper->setObjectName("paperPicker");
  for (KeepsakeOptions::PageSize p : allPageSizes()) paper->addItem(qs(label(p)), qs(rawValue(p)));
  paper->setCurrentIndex(paper->findData(qs(rawValue(options_.pageSize))));
  layoutForm->addRow("Paper", paper);
  // These are connected after the current index is set, so the starting selection does not write
  // back into options_. A raw value that orderFromRaw cannot read leaves the option unchanged.
  connect(order, &QComboBox::currentIndexChanged, this, [this, order] {
    if (auto o = orderFromRaw(order->currentData().toString().toStdString())) options_.order = *o;
  });
  connect(paper, &QComboBox::currentIndexChanged, this, [this, paper] {
    if (auto p = pageSizeFromRaw(paper->currentData().toString().toStdString())) {
      options_.pageSize = *p;
    }
  });
  formLayout->addWidget(layoutBox);
  formLayout->addStretch(1);
  formScroll->setWidget(form);
  body->addWidget(formScroll, 1);
  column->addLayout(body, 1);
  column->addWidget(PanelStyle::divider(this));

  // Footer.
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(16, 16, 16, 16);
  footer->setSpacing(8);
  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName("bookProgress");
  // The range 0 to 1000 turns a progress fraction into tenths of a percent: 0.4237 shows as 423.
  progressBar_->setRange(0, 1000);
  progressBar_->setTextVisible(false);
  progressBar_->setFixedWidth(160);
  footer->addWidget(progressBar_);
  status_ = new PanelStyle::ClampedText(QString(), 2, Qt::ElideRight, this);
  status_->setObjectName("bookStatus");
  status_->setFont(PanelStyle::font(Text::callout));
  footer->addWidget(status_, 1, Qt::AlignVCenter);
  cancel_ = new QPushButton("Cancel", this);
  cancel_->setObjectName("cancelButton");
  // Only Make is the default button, so Enter starts a book rather than cancelling.
  cancel_->setAutoDefault(false);
  footer->addWidget(cancel_);
  makeButton_ = new QPushButton("Make Book\u2026", this);
  makeButton_->setObjectName("makeBookButton");
  makeButton_->setDefault(true);
  footer->addWidget(makeButton_);
  column->addLayout(footer);
  connect(cancel_, &QPushButton::clicked, this, &KeepsakeView::reject);
  connect(makeButton_, &QPushButton::clicked, this, &KeepsakeView::make);

  // Sets the All/None title and the footer for the starting state, with every candidate chosen.
  updateChoice();
}

KeepsakeView::~KeepsakeView() {
  // A book still being written finishes on its worker (joined below); its
  // results are dropped.
  link_->detach();
}

std::vector<std::int64_t> KeepsakeView::chosenIds() const { return candidates_->chosenIds(); }

void KeepsakeView::updateChoice() {
  allNone_->setText(qs(allNoneTitle(candidates_->chosenCount(), candidates_->size())));
  updateFooter();
}

// The footer has three states, checked in order: working (progress bar and a fixed message), an
// error (shown in red), otherwise the summary of chosen scans. The progress bar is shown only
// while working.
void KeepsakeView::updateFooter() {
  progressBar_->setVisible(working_);
  if (working_) {
    // The fraction is scaled to the bar's 0 to 1000 range and truncated.
    progressBar_->setValue(static_cast<int>(progress_ * 1000));
    status_->setText("Laying out the pages\u2026");
    status_->setColor(PanelStyle::secondary());
  } else if (error_) {
    status_->setText(qs(*error_));
    status_->setColor(PanelStyle::red());
  } else {
    status_->setText(qs(summaryText(static_cast<int>(candidates_->chosenCount()))));
    status_->setColor(PanelStyle::secondary());
  }
  // Cancel is disabled while working, as a match for reject() refusing then.
  cancel_->setEnabled(!working_);
  makeButton_->setEnabled(canMake(working_, candidates_->chosenCount(), options_.title));
}

void KeepsakeView::make() {
  // Checked again here because the default button or Enter can reach make() too.
  if (!canMake(working_, candidates_->chosenCount(), options_.title)) return;
  const std::optional<std::string> path =
      model_.savePanel(Panels::Kind::books, "Save the keepsake book", proposedFileName(options_.title));
  // A dismissed save panel or an empty path leaves the sheet as it was.
  if (!path || path->empty()) return;
  // The chosen ids are taken before working_ is set, and the worker gets them by copy.
  const std::vector<std::int64_t> ids = candidates_->chosenIds();
  working_ = true;
  error_.reset();
  progress_ = 0;
  updateFooter();

  // Everything the worker needs is copied into its capture: the catalog pointer, the ids, the
  // options and the path. Edits to the form after this point do not change the book being written.
  Catalog* catalog = &model_.catalog();
  const KeepsakeOptions options = options_;
  const std::string to = *path;
  GuiLinkPtr link = link_;
  workers_.run([this, catalog, ids, options, to, link](std::stop_token) {
    // At most one progress report waits on the GUI thread at a time; it
    // shows the newest fraction when it runs.
    auto latest = std::make_shared<std::atomic<double>>(0.0);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    // Each report stores the newest fraction. exchange(true) returns the old flag, so only the
    // first report since the last GUI run posts a callback. That callback clears the flag before
    // reading the value, so a later report posts again. For example, reports of 0.1, 0.2 and 0.3
    // before the GUI runs produce one callback showing 0.3.
    auto report = [this, link, latest, waiting](double fraction) {
      latest->store(fraction);
      if (waiting->exchange(true)) return;
      link->post([this, latest, waiting] {
        waiting->store(false);
        // A progress callback that runs after finished() has cleared working_ is dropped, so the
        // bar is not touched once the book is done.
        if (!working_) return;
        progress_ = latest->load();
        progressBar_->setValue(static_cast<int>(progress_ * 1000));
      });
    };
    std::optional<KeepsakeSummary> summary;
    std::optional<std::string> error;
    // Any exception becomes a message: standard exceptions through AppModel::describe, anything
    // else through a generic sentence.
    try {
      summary = KeepsakeBook::make(*catalog, ids, options, to, report);
    } catch (const std::exception& failure) {
      error = AppModel::describe(failure);
    } catch (...) {
      error = "Something went wrong.";
    }
    // The outcome goes back to the GUI thread through the same link, and finished() runs there.
    link->post([this, to, summary, error] { finished(to, summary, error); });
  });
}

void KeepsakeView::finished(const std::string& path, std::optional<KeepsakeSummary> summary,
                            std::optional<std::string> error) {
  // working_ is cleared first, because accept() goes through done(), which refuses while working.
  working_ = false;
  if (summary) {
    model_.bookSaved(path, *summary);
    accept();
    return;
  }
  // A result with neither a summary nor an error still shows a generic message. The sheet stays
  // open so another try can be made, and make() clears the message when it starts.
  error_ = error ? error : std::optional<std::string>("Something went wrong.");
  updateFooter();
}

void KeepsakeView::reject() {
  // Refused while working. This covers the Cancel button and Escape, which QDialog turns into
  // reject().
  if (working_) return;
  QDialog::reject();
}

// Runs for both accept and reject. Only after the dialog really closes is the model told to stop
// showing the book sheet.
void KeepsakeView::done(int result) {
  if (working_) return;
  QDialog::done(result);
  model_.setShowBook(false);
}

void KeepsakeView::keyPressEvent(QKeyEvent* event) {
  // Escape is swallowed while working, so it neither closes the sheet nor reaches the parent.
  if (working_ && event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void KeepsakeView::closeEvent(QCloseEvent* event) {
  // A close request from the window frame is ignored while a book is being written.
  if (working_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace quorvel::app

namespace quorvel::app {

// The key is consumed so the list's own Space handling does not also act on the row. Space does
// nothing when the list has no current row.
bool KeepsakeView::eventFilter(QObject* watched, QEvent* event) {
  // Space switches the current row's checkbox.
  if (watched == list_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space && list_->currentIndex().isValid()) {
    candidates_->toggle(list_->currentIndex().row());
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace quorvel::app
