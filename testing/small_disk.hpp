#pragma once
// A small filesystem of a test's own: a tmpfs of a few hundred KiB mounted on
// a fresh folder, filled to its last byte and freed again, or made read-only
// and writable again, on demand, and unmounted (its folder removed) when the object goes. Mounting takes root
// (CAP_SYS_ADMIN): `mounted()` says whether it worked, and a test that needs
// it skips without it.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_home.hpp"

namespace halvorix::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t kib = 1024) : dir_(make_temp_dir("halvorix-small-disk")) {
    if (dir_.empty()) return;
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
    else why_ = std::strerror(errno);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_; }

  // Writes a filler file until the disk takes no byte more; its size.
  size_t fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<char> block(64 * 1024, 'f');
    size_t written = 0;
    for (size_t size : {block.size(), size_t{4096}, size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(fd, block.data(), size);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
    }
    ::close(fd);
    return written;
  }
  // Removes the filler.
  void free() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }
  // Mounts the disk again read-only (true) or writable (false); whether it
  // worked.
  bool read_only(bool on) {
    const std::string options = "mode=0700";
    return mounted_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0),
                               options.c_str()) == 0;
  }

 private:
  std::filesystem::path filler() const { return dir_ / ".filler"; }

  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace halvorix::testing
