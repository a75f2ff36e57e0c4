#pragma once
// A small disk that can be filled: a tmpfs mounted on a fresh folder for the
// life of the object. Mounting needs root; a test skips with whyNot() otherwise.
#include <cstddef>
#include <memory>
#include <string>

#include "test_support.h"

namespace quorvel::testing {

class SmallDisk {
 public:
  // Mounted on a fresh folder of its own, or on `at` when given (a folder
  // that other users of a test can reach).
  explicit SmallDisk(std::size_t bytes, const std::string& at = {});
  // Unmounts (lazily when something still holds a file open on it).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it could not be mounted.
  const std::string& whyNot() const { return whyNot_; }
  // The folder the disk is mounted on.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Fills the disk with one file until no room is left, then gives back
  // about `leave` bytes of it.
  void fill(std::size_t leave = 0);
  // Gives back all the room fill() took.
  void empty() const;

 private:
  TempDir dir_;
  std::string path_;
  bool mounted_ = false;
  std::string whyNot_;
};

// The folder `from` seen again at `at` (made if missing) through a bind
// mount that takes no writes, as a disk mounted read-only is. Unmounted
// (lazily) when it goes. Needs root; a test skips with whyNot() otherwise.
class ReadOnlyMount {
 public:
  ReadOnlyMount(const std::string& from, const std::string& at);
  ~ReadOnlyMount();
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }

 private:
  std::string at_;
  bool bound_ = false;
  bool mounted_ = false;
  std::string whyNot_;
};

// A disk that fails on command, as a pulled USB drive does: ext4 on a loop
// device over a file, mounted on a fresh folder. fail() cuts the device
// short and drops the system's caches, so that what the disk held gives
// read errors (EIO) and every sync fails, while the folder stays mounted.
// Needs root, a free loop device and mkfs.ext4; a test skips with whyNot()
// otherwise.
class FailingDisk {
 public:
  FailingDisk();
  // A disk of its own over a copy of the image file: what a drive pulled
  // at that moment holds, mounted again.
  explicit FailingDisk(const std::string& image);
  // Unmounts (lazily) and lets the loop device go.
  ~FailingDisk();
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  // The folder the disk is mounted on.
  const std::string& path() const { return path_; }
  // Writes what the system holds of this disk to it. Only this disk: a sync
  // of every disk waits on any other test's failed one for as long as that
  // one's writes stay stuck.
  void syncDisk() const;
  void fail();
  // What this disk would hold if it were pulled now (only what was written
  // through to the device, not what waits in the system's cache), plugged
  // in again: a copy of its image file, mounted as a disk of its own.
  std::unique_ptr<FailingDisk> pulledNow() const;

 private:
  void mount();

  TempDir dir_;
  std::string image_;
  std::string path_;
  std::string device_;
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace quorvel::testing
