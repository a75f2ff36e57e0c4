#pragma once
// The one error value of the core: a single user-facing English sentence,
// shown to the user unchanged.
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvel {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// Thrown when an operation stops because its caller cancelled it.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("Cancelled") {}
};

// Why a file saved outside the archive (an export, a book) did not land, as
// plainWriteReason() below says it, but naming the folder the person chose:
// "you don't have permission to save in /mnt/family", "the folder
// /mnt/family isn't there", "tree.ged is too large for the disk that holds
// /mnt/usb". An error it does not know gives the system's own words,
// starting lower-case.
std::string plainSaveReason(std::error_code code, const std::string& destination);

// Why a write did not land, in words a person understands, from SQLite's or
// the system's message or from an error code: "the disk that holds
// /home/anna/.local/share/QuorvelInk is full". `path` is the file that was
// written (or a folder on its disk); the nearest folder of it that exists names
// the disk. A lower-case phrase without a full stop, to end a sentence with;
// a message it does not know comes back unchanged.
std::string plainWriteReason(const std::string& message, const std::string& path);
std::string plainWriteReason(std::error_code code, const std::string& path);

// What is wrong with the place of the file `path`, found by looking there, in
// the same kind of phrase: "the folder /media/anna/Archive isn't there" (a
// disk not connected), "the disk that holds /media/anna/Archive gives read
// errors" (a disk pulled or failing); none when neither is found.
std::optional<std::string> placeProblem(const std::string& path);
// 0 when the file at `path` is there and its disk gives it (blocks spread
// over it, read past the system's cache where the file system allows it);
// else why not, as an errno: ENOENT or ENOTDIR when it is not there, EIO when
// its disk gives read errors or gives it cut short, another error of looking
// for it or opening it. Only a regular file is read. Blocks: never on the
// window's thread.
int readError(const std::string& path);
// True for a plainWriteReason() that no later try of this run can mend: the
// folder is gone, or its disk fails. Once such a disk is back, the program
// must be started again to reach it.
bool needsRestart(const std::string& reason);

}  // namespace quorvel
