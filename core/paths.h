#pragma once
// The data folder and its fixed parts. The root comes from QUORVEL_DATA (a
// leading "~" expanded), else $XDG_DATA_HOME/QuorvelInk, else
// ~/.local/share/QuorvelInk. It is worked out once, on first use, and replaced
// only by useRoot(). Safe to read from any thread.
#include <string>
#include <string_view>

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
// kOpenedArchives folders are kept. Failures are ignored.
constexpr int kOpenedArchives = 8;
void rememberArchive(const std::string& root);
// True when this computer opened an archive in the data folder before and no
// catalog is there now: the disk that holds it is not connected (the folder,
// or its place on a mount point, is missing or empty).
bool archiveMissing(const std::string& root);
// Makes the folder the data root unchanged, then calls ensureCreated().
// Tests use it to point the root at a temporary folder.
void useRoot(const std::string& path);
// Creates the root and its thumbs, models, runtime and logs folders, open to the user alone, and
// closes those that exist to everyone else; failures are ignored.
void ensureCreated();
// From now on the files and folders this process makes are open to the user alone (whatever
// the umask allowed others, it no longer does). The program calls it first of all.
void keepFilesPrivate();
// Gives a file the person saved outside the archive (an export, a book) the
// mode their own umask gives new files, as every other program's files have:
// the process's umask keeps only the archive's own files private.
void giveUsualMode(const std::string& path);
}  // namespace QuorvelPaths

// Writes the bytes to a temporary file beside the path and renames it over the
// path, so readers see the old or the new file whole; the file is the user's
// alone (0600). False on any failure.
bool writeFileAtomically(const std::string& path, std::string_view bytes);

// Puts what the system holds of the file or folder (a folder's entries: a
// file just renamed into it) on the disk. 0, or the error's number; a file
// system that cannot sync a folder (EINVAL) keeps its entries by other means.
// Never for a database file SQLite has open: closing a descriptor of it drops
// SQLite's locks.
int syncToDisk(const std::string& path);

// The whole file, or false when it cannot be read.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace quorvel
