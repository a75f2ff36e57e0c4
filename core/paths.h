#pragma once
// The data folder and its fixed parts. The root comes from QUORVEL_DATA (a
// leading "~" expanded), else $XDG_DATA_HOME/QuorvelInk, else
// ~/.local/share/QuorvelInk. It is worked out once, on first use, and replaced
// only by useRoot(). Safe to read from any thread.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel {

namespace QuorvelPaths {
std::string dataRoot();
std::string thumbnailDir();  // root + "/thumbs"
std::string backupDir();     // root + "/backups"
std::string catalogFile();   // root + "/catalog.db"
std::string logDir();        // root + "/logs"
std::string runtimeDir();    // root + "/runtime"
std::string modelDir();      // root + "/models"

// The root the environment names now (what the first use of dataRoot() takes).
std::string rootFromEnvironment();

// The file where this computer notes the data folders it opened an archive
// in, one a line, the most recent first: "archives" in
// $XDG_CONFIG_HOME/QuorvelInk (else ~/.config/QuorvelInk), a place that is
// there whatever disk the archive is on.
std::string openedArchivesFile();
// Notes that the archive in the data folder was opened here; the last
// kOpenedArchives folders are kept, those in the temporary folder going
// first. Failures are ignored.
constexpr int kOpenedArchives = 32;
void rememberArchive(const std::string& root);
// True when this computer opened an archive in the data folder before and no
// catalog is there now: the disk that holds it is not connected (the folder,
// or its place on a mount point, is missing or empty). Also true, noted or
// not, when the data folder is a link to a folder that is not there.
bool archiveMissing(const std::string& root);
// True when `path` is a symbolic link whose target is not there.
bool danglingLink(const std::string& path);
// Makes the folder the data root unchanged, then calls ensureCreated().
// Tests use it to point the root at a temporary folder.
void useRoot(const std::string& path);
// Creates the root and its thumbs, models, runtime and logs folders, open to the user alone, and
// closes those that exist to everyone else, adding no right of the owner's (a folder the person
// made read-only stays read-only); failures are ignored.
void ensureCreated();
// From now on the files and folders this process makes are open to the user alone (whatever
// the umask allowed others, it no longer does). The program calls it first of all.
void keepFilesPrivate();
// The umask the person started the program with, which the files they save
// outside the archive (an export, a book) follow, as every other program's
// files do: the process's own umask keeps only the archive's files private.
// Recorded by keepFilesPrivate(); before that, the process's umask.
mode_t usualUmask();
// The folder the session keeps its private runtime files in:
// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that
// no one else may enter (0700), as the session makes it; empty otherwise (an
// unset variable, or a folder that someone else owns or may enter).
std::string privateRuntimeFolder();
// True when `path` is a folder (not a link) of this user that no one else may
// enter, write or read.
bool isPrivateFolder(const std::string& path);

// The folders the program keeps its settings and its state in, beside the
// data folder: $XDG_CONFIG_HOME/QuorvelInk (else ~/.config/QuorvelInk) and
// $XDG_STATE_HOME/QuorvelInk (else ~/.local/state/QuorvelInk), a variable
// that is not an absolute path counting as unset; empty when neither the
// variable nor a home folder names one.
std::string configFolder();
std::string stateFolder();

// `path` followed from "/" one name at a time, each link as it is met.
struct FollowedPath {
  // The first file, folder or link met on the way that another user of this
  // computer could change, and so put something of theirs in its place; none
  // when there is none.
  std::optional<std::string> changeable;
  // The path reached with every link followed: what to use from now on.
  std::string resolved;
  // Its last names are not there (yet), or cannot be reached (a folder this
  // user may not enter, a disk that fails).
  bool missing = false;
};
// Who may change `path`: everything met on the way to it must be this user's
// (or root's, whom nothing keeps out), and nobody else may write it: not
// everyone, nor its group when that group has a member besides this user (a
// group of no one else is harmless). A folder on the way that everyone may add
// to but where the sticky bit keeps them from replacing names not theirs is no
// way in. Names missing from the end of `path` are `missing`, not changeable:
// the program makes them as its own.
FollowedPath follow(const std::string& path);
// Why a folder of the program's own cannot be used: "another user of this computer can change
// <the folder, or one it hangs from>"; none when it may be used (or is not there yet).
std::optional<std::string> refusedFolder(const std::string& folder);
}  // namespace QuorvelPaths

// A file the program writes into a folder the person chose (an export, a
// book): the bytes go to a temporary file made new beside the destination,
// under a random name and never through a link (O_EXCL|O_NOFOLLOW), so that
// no one who may write in that folder can point the write elsewhere. Its mode
// is the one the person's umask gives new files, set on the descriptor;
// commit() puts it on the disk and renames it over the destination. Nothing
// but that temporary file is ever removed, and only while it is still the
// file this object made. Errors are the system's, as
// std::filesystem::filesystem_error naming the destination. The folder is
// looked up once, when the object is made: a folder swapped for a link
// meanwhile changes nothing about where the file goes.
class FileInChosenFolder {
 public:
  // Throws when the temporary file cannot be made. `mode`, when given, takes
  // the place of the one the umask gives (a backup is its owner's alone).
  explicit FileInChosenFolder(std::string destination, std::optional<unsigned> mode = std::nullopt);
  // A file that was not committed is removed.
  ~FileInChosenFolder();
  FileInChosenFolder(const FileInChosenFolder&) = delete;
  FileInChosenFolder& operator=(const FileInChosenFolder&) = delete;

  // Appends the bytes; false when the write failed (error() says why), and
  // from then on every call.
  bool write(const void* data, std::size_t size);
  bool write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  // The first failure of write(); empty while there was none.
  std::error_code error() const { return error_; }
  // Syncs and closes the file, renames it over the destination and syncs the
  // folder. Throws on failure (a failed write() included); the temporary file
  // is then removed and the destination left as it was.
  void commit();
  const std::string& destination() const { return destination_; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  [[noreturn]] void fail(std::error_code error);
  void removeTemporary();
  void closeFolder();

  std::string destination_;
  std::string name_;           // the destination's name in its folder
  std::string temporary_;
  std::string temporaryName_;  // the temporary file's name in that folder
  int folder_ = -1;            // the folder, opened once: every step is relative to it
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::error_code error_;
  bool committed_ = false;
};

// Removes the file or folder at `path`, a folder with everything in it. Every
// step is relative to a descriptor opened with O_NOFOLLOW, so a symbolic link is
// only ever unlinked, never followed, even one swapped in meanwhile. Errors are
// ignored: what cannot be removed stays.
void removeTree(const std::string& path);

// Removes the folders in `parent` that runs of this program made and left
// behind when they were killed, and only those: a name `ours` accepts (the
// exact shape the program gives them), this user's, holding the regular file
// `mark` (this user's), and with nobody holding its lock (flock on the folder).
// Links are never followed. Errors are ignored.
void removeAbandonedFolders(const std::string& parent, const std::function<bool(std::string_view)>& ours,
                            const char* mark);

// Writes the bytes to a temporary file beside the path and renames it over the
// path, so readers see the old or the new file whole; the file is the user's
// alone (0600). The temporary file is made new under a name no one can guess
// ahead ("<path>.tmp-<pid>-<random digits>"), never through a link. The file
// and then its folder are synced, so that what it holds outlasts a power cut
// once this returns true. False on any failure, with errno
// telling why (the new file may be in place when only the folder's sync failed).
bool writeFileAtomically(const std::string& path, std::string_view bytes);

// Puts what the system holds of the file or folder (a folder's entries: a
// file just renamed into it) on the disk. 0, or the error's number; a file
// system that cannot sync a folder (EINVAL) keeps its entries by other means.
// Never for a database file SQLite has open: closing a descriptor of it drops
// SQLite's locks.
int syncToDisk(const std::string& path);

// The whole file, or false when it cannot be read, is larger than `most`
// bytes, or is not a regular file of this user's (a link is not followed, and
// a FIFO or a device is never waited on).
bool readWholeFile(const std::string& path, std::string& out, std::size_t most = SIZE_MAX);

}  // namespace quorvel
