/*
 * Reads a file into memory with plain system calls, telling a missing file (an empty optional)
 * from a failure and closing the descriptor on both ways out of the loop.
 */
#include "base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halvorix::base {

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return fail_errno(err, path.string());
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return fail_errno(err, path.string());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace halvorix::base
