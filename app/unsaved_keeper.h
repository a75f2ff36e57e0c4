#pragma once
// The one owner of what was typed on the scans' pages and is not yet in the
// archive, as an editor's swap file is of a document's unsaved words. A page
// is the editor of its words; this keeper says whether they are safe on the
// disk. From the moment a save fails, or the program must end with words not
// saved, they are in one file ("unsaved-edits.json" in the data folder, else
// in this user's state folder), rewritten whenever they change; the next
// start of the same archive offers them back. An item's words leave the file
// only once the catalog answered that they landed, or the person threw them
// away; the file goes once it holds nothing.
//
// Thread: GUI thread only. The file is written on a thread of its own, newest
// state last, so that typing never waits for the disk; flush() waits for it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
class SerialQueue;
}

namespace quorvel::app {

// What was typed on an item's page and did not reach the catalog.
struct UnsavedEdits {
  std::optional<std::string> text;
  std::optional<std::pair<std::string, std::string>> facts;  // (title, notes)
  std::string reason;                                         // why it did not land
  bool empty() const { return !text && !facts; }
  bool operator==(const UnsavedEdits&) const = default;
};

class UnsavedKeeper {
 public:
  // `files`: where the file may go, the first that takes it; the others are
  // then removed. None: the words are held in memory only (an archive that
  // is itself deleted at quit). `archive`: the catalog's path, which a file
  // must name to be taken. Reads what an earlier run kept for this archive
  // (the newest of the files): those items are offered (take()).
  UnsavedKeeper(std::vector<std::string> files, std::string archive);
  // Writes what is held and not yet on the disk (saves whose answer never
  // came), then waits for the file.
  ~UnsavedKeeper();
  UnsavedKeeper(const UnsavedKeeper&) = delete;
  UnsavedKeeper& operator=(const UnsavedKeeper&) = delete;

  struct Page {
    std::string itemTitle;
    UnsavedEdits edits;
    bool onDisk = false;   // in the file (else held until landed() or the end)
    bool offered = false;  // for the item's page to take when it opens
  };
  const std::map<std::int64_t, Page>& pages() const { return pages_; }
  std::optional<UnsavedEdits> held(std::int64_t itemId) const;

  // The item's words could not be saved: held and written now. Edits with
  // nothing in them let go of the item. `offer`: a page that opens takes them.
  void keep(std::int64_t itemId, const std::string& itemTitle, UnsavedEdits edits, bool offer = false);
  // The item's words are on their way to the catalog from a page that is
  // closing: held, and written only if the program ends before landed().
  void hold(std::int64_t itemId, const std::string& itemTitle, UnsavedEdits edits);
  // The catalog answered that this text and these facts of the item are
  // stored: what the keeper holds of them, unchanged since, goes.
  void landed(std::int64_t itemId, const std::optional<std::string>& text,
              const std::optional<std::pair<std::string, std::string>>& facts);
  // The person threw the item's words away.
  void discard(std::int64_t itemId);
  // The words offered for the item's page, once: they stay held.
  std::optional<UnsavedEdits> take(std::int64_t itemId);

  // Waits for the file to be written.
  void flush();
  // After flush(): none when the file holds every word kept (or nothing is
  // kept); else why not, in plain words.
  std::optional<std::string> notOnDisk();
  // Called on the writer's thread when a write fails, with why.
  void setOnNotKept(std::function<void(const std::string& why)> onNotKept);

  // What is in a kept file, when the file is this user's alone (a regular
  // file, not a link, that no one else may write), names the archive and
  // can be read; `written` is the time it was written (ms since the epoch).
  struct Snapshot {
    std::map<std::int64_t, Page> pages;
    std::int64_t written = 0;
  };
  static std::optional<Snapshot> read(const std::string& file, const std::string& archive);

 private:
  void write();

  std::vector<std::string> files_;
  std::string archive_;
  std::map<std::int64_t, Page> pages_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<SerialQueue> writer_;
};

}  // namespace quorvel::app
