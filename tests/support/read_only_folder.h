// A folder in which no file can be made, for as long as the object lives: without write
// permission for an ordinary user, immutable for root (who ignores permissions).
#pragma once

#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#endif

namespace tarvik::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
#ifndef _WIN32
    if (geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      active_ = true;
      return;
    }
#ifdef __linux__
    active_ = set_immutable(true);
#endif
#endif
  }
  ~ReadOnlyFolder() {
    if (!active_) return;
#ifndef _WIN32
    if (geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
      return;
    }
#ifdef __linux__
    set_immutable(false);
#endif
#endif
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // False where this system gives no way to deny writing (then the test cannot show it).
  bool active() const { return active_; }

 private:
#ifdef __linux__
  bool set_immutable(bool on) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
#endif

  std::filesystem::path folder_;
  bool active_ = false;
};

}  // namespace tarvik::testing
