#include "small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace quorvel::testing {

SmallDisk::SmallDisk(std::size_t bytes) : path_(dir_.file("disk")) {
  std::filesystem::create_directories(path_);
  if (::geteuid() != 0) {
    whyNot_ = "mounting a small disk needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    whyNot_ = std::string("a tmpfs could not be mounted: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_ && ::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(std::size_t leave) {
  const std::string filler = file(".filler");
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'x');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    if (::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0) != 0) {
      // The disk stays full.
    }
  }
  ::close(fd);
}

}  // namespace quorvel::testing
