/*
 * Reads, writes and removes files below a root folder by slash-separated relative paths. The three
 * calls share open_parent, which checks the path's components and walks down one openat at a time,
 * each step starting from the descriptor of the folder before it. The last component is then
 * opened or unlinked relative to the final descriptor, so a folder swapped for a link between two
 * steps does not redirect the walk. Links in the root path itself are followed.
 */
#include "zazo/worktree_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace halvorix::zazo {

namespace detail_worktree_files {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // The swap hands the old descriptor to `o`, whose destructor closes it; in open_parent that
    // closes a folder once its child is open.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder that holds the last component of `rel`, opened without
// following links, and that component. Sets errno and gives -1 on failure.
Fd open_parent(const std::filesystem::path& root, std::string_view rel, std::string& leaf) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    parts.push_back(rel.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // An empty component stands for an empty path, a leading or trailing slash, or a doubled one:
  // "a//b" splits into "a", "" and "b" and is refused with EINVAL before anything is opened.
  for (auto p : parts) {
    if (p.empty() || p == "." || p == "..") {
      errno = EINVAL;
      return Fd();
    }
  }
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fd();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fd();
    dir = std::move(next);
  }
  leaf = std::string(parts.back());
  return dir;
}

}  // namespace detail_worktree_files

std::optional<std::string> read_worktree_file(const std::filesystem::path& root, std::string_view rel) {
  std::string leaf;
  auto dir = detail_worktree_files::open_parent(root, rel, leaf);
  if (dir.get() < 0) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat below then
  // turns away what is not a regular file.
  detail_worktree_files::Fd fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

Status write_worktree_file(const std::filesystem::path& root, std::string_view rel, std::string_view bytes) {
  std::string leaf;
  auto dir = detail_worktree_files::open_parent(root, rel, leaf);
  if (dir.get() < 0) return fail_errno(errno, fmt::format("writing {}", rel));
  detail_worktree_files::Fd fd(
      ::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail_errno(errno, fmt::format("writing {}", rel));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, fmt::format("writing {}", rel));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

bool remove_worktree_file(const std::filesystem::path& root, std::string_view rel) {
  std::string leaf;
  auto dir = detail_worktree_files::open_parent(root, rel, leaf);
  if (dir.get() < 0) return false;
  // Without AT_REMOVEDIR a link is removed itself, and a folder makes the call fail.
  return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0;
}

}  // namespace halvorix::zazo
