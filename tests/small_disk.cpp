/*
 * Builds three kinds of disk for tests, each tied to its object's life: a tmpfs capped at a given
 * size that can be filled to leave little room, a folder seen again through a bind mount that is
 * then remounted read-only, and ext4 on a loop device over an image file that can be cut short so
 * reads fail. Where a step needs root or a tool and cannot go ahead, its reason goes into whyNot_
 * and mounted_ stays false. Each destructor undoes only the steps that succeeded. Both FailingDisk
 * constructors prepare the image and then share mount().
 */
#include "small_disk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/model_delivery.h"

namespace quorvel::testing {

// path_ can be built from dir_ here only because dir_ is declared before path_ in the class. An
// empty `at` picks a "disk" folder inside the object's own temporary folder.
SmallDisk::SmallDisk(std::size_t bytes, const std::string& at) : path_(at.empty() ? dir_.file("disk") : at) {
  // The folder is made even without root, so path() always names a folder that exists.
  std::filesystem::create_directories(path_);
  if (::geteuid() != 0) {
    whyNot_ = "mounting a small disk needs root";
    return;
  }
  // For bytes = 1048576 this gives "size=1048576,mode=0755"; the mode applies to the tmpfs root,
  // which hides the folder's own mode.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    whyNot_ = std::string("a tmpfs could not be mounted: ") + std::strerror(errno);
    return;
  }
  // The destructor unmounts only when this is set.
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // A plain unmount fails while a file on the disk is still open; the detach then takes the mount
  // away lazily.
  if (mounted_ && ::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
}

// Appends 4096-byte blocks until a write returns 0 or fails (no room left). The end offset is then
// the file's size, which is cut back by `leave`.
void SmallDisk::fill(std::size_t leave) {
  const std::string filler = file(".filler");
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'x');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    // A write interrupted by a signal is tried again. A short positive write keeps the loop going.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    // With a size of 1048576 and leave = 8192, the file is cut to 1040384 bytes. A `leave` larger
    // than the file cuts it to 0.
    if (::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0) != 0) {
      // The disk stays full.
    }
  }
  ::close(fd);
}

// The remove overload used here throws on failure, while a missing file just yields false. So
// empty() before fill() does nothing.
void SmallDisk::empty() const { std::filesystem::remove(file(".filler")); }

ReadOnlyMount::ReadOnlyMount(const std::string& from, const std::string& at) : at_(at) {
  if (::geteuid() != 0) {
    whyNot_ = "a read-only mount needs root";
    return;
  }
  std::filesystem::create_directories(at_);
  // A bind mount does not take MS_RDONLY on its first call, so it is made here and then remounted
  // read-only in a second step.
  if (::mount(from.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    whyNot_ = std::string("the folder could not be mounted again: ") + std::strerror(errno);
    return;
  }
  // bound_ is set before the remount, so the destructor removes the bind even when the read-only
  // step fails.
  bound_ = true;
  if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    whyNot_ = std::string("the mount could not be made read-only: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

ReadOnlyMount::~ReadOnlyMount() {
  if (bound_) ::umount2(at_.c_str(), MNT_DETACH);
}

FailingDisk::FailingDisk() : image_(dir_.file("disk.img")), path_(dir_.file("disk")) {
  std::filesystem::create_directories(path_);
  if (::geteuid() != 0) {
    whyNot_ = "a loop device needs root";
    return;
  }
  // The tools are run by full path; /usr/sbin is not on the PATH that isolateFromTheRunner() sets.
  if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 || ::access("/usr/sbin/losetup", X_OK) != 0) {
    whyNot_ = "mkfs.ext4 or losetup is not installed";
    return;
  }
  try {
    { std::ofstream make(image_); }
    // 32 << 20 is 33554432 bytes (32 MiB) for the ext4 image.
    std::filesystem::resize_file(image_, 32 << 20);
    Shell::run("/usr/sbin/mkfs.ext4", {"-q", "-F", image_});
  } catch (const std::exception& error) {
    whyNot_ = std::string("no ext4 image: ") + error.what();
    return;
  }
  mount();
}

FailingDisk::FailingDisk(const std::string& image) : image_(dir_.file("disk.img")), path_(dir_.file("disk")) {
  std::filesystem::create_directories(path_);
  std::error_code error;
  // image_ lies in this object's fresh temporary folder, so the copy never meets an existing file.
  // Root is checked later, in mount().
  std::filesystem::copy_file(image, image_, error);
  if (error) {
    whyNot_ = "the image could not be copied: " + error.message();
    return;
  }
  mount();
}

// The copy holds only what had reached the image file through the loop device when this is called.
std::unique_ptr<FailingDisk> FailingDisk::pulledNow() const { return std::make_unique<FailingDisk>(image_); }

void FailingDisk::mount() {
  if (::geteuid() != 0) {
    whyNot_ = "a loop device needs root";
    return;
  }
  try {
    // losetup attaches the image to a free loop device and prints that device's name with a
    // trailing newline. The next line strips it so the name can be opened and later handed to
    // losetup -d.
    device_ = Shell::run("/usr/sbin/losetup", {"-f", "--show", image_});
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
  } catch (const std::exception& error) {
    whyNot_ = std::string("no loop device: ") + error.what();
    // Cleared so the destructor does not try to detach a device that was never attached.
    device_.clear();
    return;
  }
  if (::mount(device_.c_str(), path_.c_str(), "ext4", MS_NOSUID | MS_NODEV, "") != 0) {
    whyNot_ = std::string("ext4 could not be mounted: ") + std::strerror(errno);
    return;
  }
  // Replaces the mode of the fresh ext4 root, which hides the folder's own mode once mounted.
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
  mounted_ = true;
}

FailingDisk::~FailingDisk() {
  // Unmounts before the loop device is detached.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (!device_.empty()) {
    try {
      Shell::run("/usr/sbin/losetup", {"-d", device_});
    } catch (const std::exception&) {
      // Freed by the system once the last user of the mount lets go.
    }
  }
}

void FailingDisk::syncDisk() const {
  // syncfs needs a descriptor on the filesystem, which the mount folder provides.
  const int folder = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::syncfs(folder);
  ::close(folder);
}

void FailingDisk::fail() {
  if (!mounted_) return;
  // Syncing first means everything written so far is in the image before it is cut.
  syncDisk();
  // The device takes the file's size when told to. A write it still had
  // under way when the file was cut grows the file again, and the device
  // would then read the part cut off as zeros rather than fail: the cut is
  // made again until the device itself ends at it. From then on it refuses
  // whatever lies past its end, however large the file grows.
  constexpr std::uint64_t kLeft = 1 << 20;
  // The device is opened to issue the block ioctls below.
  const int device = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
  if (device < 0) throw std::runtime_error("the disk could not be made to fail: " + std::string(std::strerror(errno)));
  std::uint64_t size = 0;
  // Up to 100 tries, 10 ms apart: about one second in all.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::resize_file(image_, kLeft);
    // LOOP_SET_CAPACITY makes the device take the backing file's current size. BLKGETSIZE64 reads
    // that size back in bytes, to see whether it is now at most 1048576.
    if (::ioctl(device, LOOP_SET_CAPACITY, 0) == 0 && ::ioctl(device, BLKGETSIZE64, &size) == 0 && size <= kLeft)
      break;
    ::usleep(10000);
  }
  ::close(device);
  if (size > kLeft) throw std::runtime_error("the disk could not be made to fail: it still holds " +
                                             std::to_string(size) + " bytes");
  // Writing 3 drops the page cache along with dentries and inodes, so later reads must go to the
  // cut device instead of memory.
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

}  // namespace quorvel::testing
