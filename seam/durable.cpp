/*
 * Replaces whole files through a temporary file and a rename, and appends lines under a file lock.
 * The write_file functions choose mode, flushing and temporary name, and all end in
 * write_temp_and_rename. A durable write keeps one order: write, flush the file, rename, flush the
 * folder. append_line instead changes the file in place and cuts its own bytes off again when the
 * write or the data flush fails.
 */
#include "seam/durable.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/utf8.hpp"

namespace halvorix::seam {

namespace detail_durable {

std::atomic<uint64_t> temp_counter{0};

// The target's parent folder and file name, as a path's last component is
// seen: trailing separators are not a component of their own.
struct Split {
  bool has_parent = false;
  fs::path parent;
  std::string name;  // empty when the target has none (".." or the root)
};

// "a/b/" gives parent "a" and name "b"; "b" gives an empty parent that still counts as one and
// means the current folder; "/" and the empty path give no parent.
Split split_target(const fs::path& target) {
  Split out;
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path p(text);
  if (text.empty() || !p.has_relative_path()) return out;
  out.has_parent = true;
  out.parent = p.parent_path();
  std::string name = p.filename().native();
  if (name != "." && name != "..") out.name = std::move(name);
  return out;
}

Status make_dirs(const fs::path& dir) {
  if (dir.empty()) return ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return ok();
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal before any byte was written is no failure, so the write is tried again.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // Without this a write that takes nothing would loop forever.
    if (n == 0) return fail(Error::from_errno(EIO, "the write accepted nothing"));
    // A write may take only part: of 10 bytes, 4 taken leaves p 4 further on and 6 to go.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

std::unexpected<Error> failed_at(const fs::path& target, Error cause) {
  Error e(fmt::format("{}: {}", target.native(), cause.to_string()));
  // The new message is only text, so the errno is carried over for callers that test it.
  e.set_errno(cause.os_errno());
  return std::unexpected(std::move(e));
}

}  // namespace detail_durable

std::string next_temp_name(const fs::path& target) {
  auto split = detail_durable::split_target(target);
  bool usable = !split.name.empty() && base::utf8_valid(split.name);
  std::string_view name = usable ? std::string_view(split.name) : std::string_view("x");
  // Only uniqueness matters, so relaxed order is enough; the pid keeps processes apart. Target
  // "d/a.json" with pid 42 and counter 0 gives ".a.json.42.0.tmp".
  uint64_t n = detail_durable::temp_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format(".{}.{}.{}.tmp", name, static_cast<long>(::getpid()), n);
}

Status write_temp_and_rename(const fs::path& temp, const fs::path& target, std::string_view bytes,
                             std::optional<uint32_t> mode, bool sync, bool exclusive) {
  auto split = detail_durable::split_target(target);
  if (!split.has_parent) return fail("a path with no parent");
  HX_TRY(detail_durable::make_dirs(split.parent));
  if (auto tsplit = detail_durable::split_target(temp); tsplit.has_parent && tsplit.parent != split.parent)
    HX_TRY(detail_durable::make_dirs(tsplit.parent));

  // O_EXCL refuses a name already in use, so two writers never fill one temporary file; O_TRUNC
  // takes over a leftover at the caller's fixed path.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(temp.c_str(), flags, static_cast<mode_t>(mode.value_or(0666)));
  // Nothing is unlinked here: under O_EXCL the existing file may belong to another writer.
  if (fd < 0) return detail_durable::failed_at(target, Error::from_errno(errno));

  // The caller builds the Error from errno before this runs, so close and unlink cannot overwrite
  // the cause.
  auto abandon = [&](Error cause) {
    ::close(fd);
    ::unlink(temp.c_str());
    return detail_durable::failed_at(target, std::move(cause));
  };
  if (auto w = detail_durable::write_all(fd, bytes); !w) return abandon(std::move(w).error());
  // Must come before the rename, or a crash could leave the target's name on data that never
  // reached the disk.
  if (sync && ::fsync(fd) != 0) return abandon(Error::from_errno(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(Error::from_errno(errno));
  ::close(fd);
  // Makes the rename itself last. An error from here comes after the target has already been
  // replaced.
  if (sync) return sync_dir(split.parent.empty() ? fs::path(".") : split.parent);
  return ok();
}

Status write_atomic_with(const fs::path& target, std::string_view bytes,
                         std::optional<uint32_t> mode, bool sync) {
  auto split = detail_durable::split_target(target);
  if (!split.has_parent) return fail("a path with no parent");
  // Beside the target, because a rename cannot cross file systems.
  fs::path temp = split.parent / next_temp_name(target);
  return write_temp_and_rename(temp, target, bytes, mode, sync, true);
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_atomic_with(target, bytes, std::nullopt, true);
}

Status write_file_atomic_mode(const fs::path& target, std::string_view bytes, uint32_t mode) {
  return write_atomic_with(target, bytes, mode, true);
}

Status write_file_atomic_unsynced(const fs::path& target, std::string_view bytes) {
  return write_atomic_with(target, bytes, std::nullopt, false);
}

Status write_file_via_temp(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  return write_temp_and_rename(temp, target, bytes, std::nullopt, true, false);
}

Status append_line(const fs::path& path, std::string_view bytes, bool sync, std::optional<uint32_t> mode) {
  auto split = detail_durable::split_target(path);
  if (!split.has_parent) return fail("a path with no parent");
  HX_TRY(detail_durable::make_dirs(split.parent));
  struct stat st;
  // Asked before the open, since O_CREAT would hide whether the file was new.
  bool existed = ::stat(path.c_str(), &st) == 0;

  // Reading is needed too, for the look at the last byte below.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode.value_or(0666)));
  if (fd < 0) return fail(Error::from_errno(errno));
  // Appenders of one file take turns (threads and processes alike), so a
  // failed append can cut back its own bytes and nobody else's.
  int locked;
  // The lock belongs to this open of the file, so closing fd releases it on every path out.
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  // The size is taken only under the lock, as another appender may have grown the file during the
  // wait.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  const off_t start = st.st_size;
  // A line cut short by a crash mid-write keeps its end open: the new line
  // starts on a line of its own, not glued to the cut one.
  bool cut = false;
  if (start > 0) {
    char last = '\n';
    // For a file holding "a\nb", start is 3 and the byte at offset 2 is 'b', so appending "c"
    // writes "\nc\n". A failed read counts as not cut.
    cut = ::pread(fd, &last, 1, start - 1) == 1 && last != '\n';
  }
  std::string line;
  line.reserve(bytes.size() + 2);
  if (cut) line.push_back('\n');
  line.append(bytes);
  line.push_back('\n');
  // The whole record or nothing: a write that went only part of the way (a
  // full disk, a quota) is cut back to where the file ended.
  auto w = detail_durable::write_all(fd, line);
  // A failed flush is stored in w, so it takes the same way back as a failed write.
  if (w && sync && ::fdatasync(fd) != 0) w = fail(Error::from_errno(errno));
  if (!w) {
    // Still under the lock, so no other appender's bytes can lie past start.
    if (::fstat(fd, &st) == 0 && st.st_size > start) (void)::ftruncate(fd, start);
    ::close(fd);
    return w;
  }
  if (sync && !existed) {
    auto d = sync_dir(split.parent.empty() ? fs::path(".") : split.parent);
    if (!d) {
      ::close(fd);
      return d;
    }
  }
  ::close(fd);
  return ok();
}

Status rename_durable(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Kept at once, as building the message may change errno.
    int err = errno;
    Error e(fmt::format("{} -> {}: {}", from.native(), to.native(), Error::from_errno(err).to_string()));
    e.set_errno(err);
    return fail(std::move(e));
  }
  auto split = detail_durable::split_target(to);
  if (!split.has_parent) return fail("a path with no parent");
  return sync_dir(split.parent.empty() ? fs::path(".") : split.parent);
}

Status sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  if (::fsync(fd) != 0) {
    // Saved first, because close may set errno itself.
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  ::close(fd);
  return ok();
}

}  // namespace halvorix::seam
