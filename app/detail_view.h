#pragma once
// The page of one scan: the scan with zoom beside its text, title, kind,
// people, dates, uncertain words, notes and translation. Made fresh for each
// item id; what is typed is stored in the catalog as it is typed.
//
// Thread: GUI thread only. The scan is decoded on a worker (ScanPane); the
// page reads the catalog here and writes through the model's edits
// (AppModel::edit()), whose answers come back here while the page lives.
//
// Saving: the transcription and the notes are written 0.8 s after the last
// keystroke (one single-shot timer restarted by each edit), the title when
// Return is pressed, the kind when one is picked, and everything still unsaved
// by saveNow(): before a reading is queued, before a PDF export or a removal,
// when the page is hidden and when it is destroyed. A reload on every change
// of the model's changeTick never overwrites unsaved edits, nor edits on
// their way to the catalog. A save that does not land leaves what was typed
// on the page, says so (the status line, the notice) and is tried again
// every few seconds; closing the page then asks first (mayClose()). Whether
// what was typed is safe on the disk is the model's UnsavedKeeper's to say:
// the page hands it the words from the moment a save fails, at each change,
// until a save lands. A page closed before its save failed hands what was
// typed to the model, which opens the page again with it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "app/background.h"
#include "app/unsaved_keeper.h"
#include "core/catalog.h"
#include "core/models.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QProgressBar;
class QVBoxLayout;
class QHBoxLayout;
class QToolButton;

namespace quorvel::app {

namespace PanelStyle {
class ClampedText;
}
class AppModel;
class ScanPane;
class TranslationSection;
class FlowLayout;

// The page's rules that need no widget, for the views and the tests.
namespace DetailText {
// "Scan" while no item is loaded, else the item's display title.
std::string title(const std::optional<ArchiveItem>& item);
// "<kind label> · <file name>", or "" while no item is loaded.
std::string subtitle(const std::optional<ArchiveItem>& item);
// How the text came to be: "", "Reading…", "Couldn't be read", "Edited by
// you", "Read by the handwriting reader", "No text found", "Read automatically";
// "Not saved" while what was typed could not be stored, else "Couldn't be read"
// also when the catalog failed to read the stored text (unreadable).
std::string statusLine(const std::optional<ArchiveItem>& item, bool corrected,
                       const std::string& engine, const std::string& text, bool notSaved = false,
                       bool unreadable = false);
// The hint under the reading buttons while the item is neither read nor
// waiting; "" for none.
std::string readingHint(bool corrected, const std::string& text,
                        const std::optional<std::string>& estimate);
// "5100 × 6600 · 12.4 MB": the stored pixel size and the file size.
std::string facts(const ArchiveItem& item);
// A byte count as a file size: "Zero KB", "1 byte", "999 bytes", "12 KB",
// "12.4 MB", "1.23 GB" (units of 1000).
std::string fileSize(std::int64_t bytes);
// The description of a scan that is not where the catalog says.
std::string missingDescription(const std::string& path);
// The description of a scan whose file is there but gives no picture (empty,
// damaged, not a picture, too large to decode).
std::string unreadableDescription(const std::string& path);
// 0 when the scan's file is there; else the error of looking for it: ENOENT
// or ENOTDIR when it is not there, EIO when its disk gives read errors.
int scanFileError(const std::string& path);
// The scan pane's title and description when it has no picture, for what
// scanFileError() said: "Scan couldn't be opened" (the file is there),
// "Scan not found" (it is not), "Scan couldn't be read" (looking for it failed).
std::string noPictureTitle(int fileError);
std::string noPictureDescription(const std::string& path, int fileError);
// "<chosen> or <alternative>?"
std::string uncertainChip(const UncertainWord& word);
// Why the page is in Needs Review after a reading that broke off: (pieces
// unread, pieces of the page); no pieces for a scan file that was missing.
std::string unreadPiecesText(std::pair<std::int64_t, std::int64_t> unread);
// The uncertain words left after dismissing `word` (every equal pair goes).
std::vector<UncertainWord> dismissing(const std::vector<UncertainWord>& words,
                                      const UncertainWord& word);
// The stored form of a list of uncertain words: "" for none, else the JSON array.
std::string storedUncertain(const std::vector<UncertainWord>& words);
// The width of the editor column for a page of the given width: 0.44 of it,
// kept between 300 and 560.
int editorWidth(int pageWidth);
// The header's left and right margins together (14 and 10), and the least
// room its title keeps beside the toolbar.
constexpr int kHeaderMargins = 24;
constexpr int kTitleRoom = 200;
// Whether the header's buttons stand beside the title (else on a line of
// their own under it): when they still leave the title its room.
bool toolbarBesideTitle(int pageWidth, int toolbarWidth);
}  // namespace DetailText

class DetailView : public QWidget {
  Q_OBJECT

 public:
  DetailView(AppModel& model, std::int64_t itemId, QWidget* parent = nullptr);
  // Saves what is still unsaved (saveNow()), unless the model is gone already.
  ~DetailView() override;
  std::int64_t itemId() const { return itemId_; }
  // Asks at once for unsaved edits to be stored; called before the page is
  // closed or replaced. Writes nothing once the item is gone from the catalog.
  void saveNow();

  // The page's title and subtitle (DetailText::title, DetailText::subtitle).
  QString pageTitle() const;
  QString pageSubtitle() const;
  // The item as last loaded or written; none while the catalog has no row for the id.
  const std::optional<ArchiveItem>& item() const { return item_; }
  ScanPane* scanPane() const { return scanPane_; }
  TranslationSection* translationSection() const { return translation_; }
  // True while the transcription shown differs from the one last loaded or
  // stored (one on its way to the catalog included).
  bool hasUnsavedText() const { return text_ != savedText_; }
  // Why the last save did not land, while what was typed is still not stored.
  const std::optional<std::string>& saveFailure() const { return saveFailure_; }
  // True when the page may close: nothing typed is known to be unsaved, or the
  // person chose to throw it away (asked through the panels; what is thrown
  // away is then never written and leaves the keeper). `quitting`: the program
  // is about to end; the question then offers to quit and keep the words for
  // the next start (when the keeper has them on the disk), and says so rather
  // than speak of closing the page.
  bool mayClose(bool quitting = false);
  // The program ends without asking (a signal): what is typed here and not
  // known to be stored goes to the keeper's file for the next start.
  void keepForNextStart();
  // The page is closing: stores what is unsaved; what its saves bring back
  // from now on goes to the model.
  void leave();
  // How long a save that did not land waits before it is tried again.
  static constexpr int kRetryMs = 2000;

 signals:
  // The title or subtitle changed.
  void headerChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Load and save (detail_view.cpp).
  void load(bool keepText);
  void scheduleSave();
  // Asks for the title and notes to be stored, and the transcription too
  // when withText; saveNow() is store(true).
  void store(bool withText);
  void saveFacts();
  void setKind(ItemKind kind);
  // Writes through the model's edits, then shows the item's people and dates
  // as they are after it.
  // A write that did not land tells why in the notice and runs failed.
  void editLists(std::function<void(Catalog&)> write, std::function<void()> failed = {});
  // The notice for a change of this item that could not be saved.
  void tellFailure(const std::string& reason);
  // What a save (store()) came back with, on the GUI thread.
  struct SaveResult {
    std::optional<std::string> text;
    std::optional<std::pair<std::string, std::string>> facts;
    bool textStored = false;
    bool factsStored = false;
    std::vector<ItemDate> dates;
    std::optional<ArchiveItem> saved;
    std::optional<std::string> failure;
  };
  void saved(const SaveResult& result);
  // Takes the words the keeper offers for this item (from a closed page or
  // an earlier run) and tries to save them at once.
  void takeUnsaved();
  // What is typed here and not known to be stored, with the reason given.
  UnsavedEdits typedEdits(const std::string& reason) const;
  // While saves fail, what is typed goes to the keeper's file, each time it changes.
  void keepTyped();
  // The page closes with saves on their way: the keeper holds what they
  // carry until they land, and writes it if the program ends first.
  void holdTyped();
  static constexpr const char* kClosedBeforeSaved = "Quorvel Ink was closed before they were saved";
  void showNotice();
  void updateHeader();

  // Layout pieces (detail_view.cpp, detail_view_editor.cpp, detail_view_sections.cpp).
  QWidget* buildToolbar();
  QWidget* buildEditorPane();
  QWidget* buildTitleSection();
  QWidget* buildHighlight();
  QWidget* buildTranscriptionSection();
  QWidget* buildUncertainSection();
  QWidget* buildPeopleSection();
  QWidget* buildDatesSection();
  QWidget* buildNotesSection();

  // Editor pane state shown (detail_view_editor.cpp).
  void showEditorState();
  // "Not saved" beside the notes while the notes typed could not be stored.
  void showNotesState();
  void showHighlight();
  // The reading row or hint; a keystroke passes false and keeps the estimate
  // last asked of the reader.
  void showReadingState(bool askEstimate = true);
  void updateReadButtonLabels();
  void readHandwriting();
  void readPrintedAgain();
  std::optional<std::string> estimate() const;

  // Sections (detail_view_sections.cpp).
  void showUncertain();
  void showPeople();
  void showDates();
  void dismissUncertain(const UncertainWord& word);
  void addPerson();
  void removePerson(std::int64_t personId);
  void addDate();
  void toggleDate(const ItemDate& date);
  void deleteDate(const ItemDate& date);

  AppModel& model_;
  QPointer<AppModel> modelAlive_;  // null once the model is gone
  GuiLinkPtr link_;                // the edits' way back; detached when the page goes
  std::int64_t itemId_;

  // The page's state.
  std::optional<ArchiveItem> item_;
  std::string text_;       // the transcription as shown in the editor
  std::string savedText_;  // the transcription as last loaded or stored
  std::string title_;
  std::string notes_;
  // The transcription, title and notes as the catalog has them once every
  // save asked of it is written, and the saves not yet back.
  std::string queuedText_;
  std::string queuedTitle_;
  std::string queuedNotes_;
  int savesOnTheirWay_ = 0;
  std::string engine_;
  bool corrected_ = false;
  std::vector<Person> people_;
  std::vector<ItemDate> dates_;
  std::vector<UncertainWord> uncertain_;
  // (pieces unread, pieces) of the page's last handwriting reading, when some were.
  std::optional<std::pair<std::int64_t, std::int64_t>> unreadPieces_;
  bool missing_ = false;
  bool textUnreadable_ = false;  // the catalog failed to read the stored text
  bool decodeStarted_ = false;
  std::optional<std::string> estimate_;
  std::optional<std::vector<std::int64_t>> offerDownloadFor_;
  QTimer saveTimer_;
  QTimer retryTimer_;
  std::optional<std::string> saveFailure_;
  // The notice this page set for its failure, taken back once the text lands;
  // compared as shown, since the title or the archive's state may change since.
  std::string failureNotice_;
  bool discarded_ = false;  // the person threw away what could not be saved
  bool keptForQuit_ = false;  // the person chose to quit and keep the words for the next start
  // True while the page is open; the saves on their way read it on the GUI
  // thread to know whether their answer still has a page to go to.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  bool settingText_ = false;  // the editors are being filled from the state

  // Widgets.
  QBoxLayout* header_ = nullptr;
  QWidget* readOnlyBar_ = nullptr;
  QLabel* readOnlyText_ = nullptr;
  QWidget* noticeBar_ = nullptr;
  QLabel* noticeText_ = nullptr;
  QWidget* toolbar_ = nullptr;
  int toolbarWidth_ = 0;
  PanelStyle::ClampedText* titleLabel_ = nullptr;
  PanelStyle::ClampedText* subtitleLabel_ = nullptr;
  QToolButton* favoriteButton_ = nullptr;
  ScanPane* scanPane_ = nullptr;
  QWidget* editorColumn_ = nullptr;
  QLineEdit* titleField_ = nullptr;
  QComboBox* kindPicker_ = nullptr;
  QWidget* highlight_ = nullptr;
  QLabel* highlightQuote_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPlainTextEdit* textEditor_ = nullptr;
  QWidget* readButtons_ = nullptr;
  QPushButton* readAgainButton_ = nullptr;
  QPushButton* handwritingButton_ = nullptr;
  QPushButton* copyButton_ = nullptr;
  int fullButtonsWidth_ = 0;
  QWidget* currentRow_ = nullptr;
  QProgressBar* readingProgress_ = nullptr;
  QProgressBar* readingSpinner_ = nullptr;
  QLabel* readingMessage_ = nullptr;
  QWidget* waitingRow_ = nullptr;
  QLabel* hintLabel_ = nullptr;
  TranslationSection* translation_ = nullptr;
  QWidget* uncertainSection_ = nullptr;
  FlowLayout* uncertainFlow_ = nullptr;
  QLabel* unreadNote_ = nullptr;
  std::vector<UncertainWord> uncertainShown_;
  FlowLayout* peopleFlow_ = nullptr;
  std::optional<std::vector<Person>> peopleShown_;
  QLineEdit* personField_ = nullptr;
  QVBoxLayout* dateRows_ = nullptr;
  std::optional<std::vector<ItemDate>> datesShown_;
  QLineEdit* dateField_ = nullptr;
  QPlainTextEdit* notesEditor_ = nullptr;
  QLabel* notesStatus_ = nullptr;
};

}  // namespace quorvel::app
