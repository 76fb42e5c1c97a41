/*
 * Writes a job's context as a gzip-compressed ustar archive, from entries held in memory or read
 * from files. For each entry pack_context emits headers for parent directories not yet written,
 * then the entry's own header, its bytes and zero padding to a 512-byte boundary. write_tar_header
 * checks each name and size before building its block, and everything passes through one Gz
 * stream. The archive is complete only once the closing zero blocks are written and the stream is
 * closed successfully.
 */
#include "exec/remote/context_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/core.h>

#include "core/clock.hpp"

namespace halvorix::exec {

namespace detail_context_archive {

// Compares whole components, so `a/../b` is refused while `a..b` passes. Empty and absolute names
// are refused too.
bool valid_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t at = 0;
  while (true) {
    const size_t slash = name.find('/', at);
    if (name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at) == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// Writes zero-padded octal and a NUL, taking digits + 1 bytes: 0644 with 7 digits becomes
// `0000644`. The value must fit, because the width is only a minimum and the copy would drop the
// low digits of a longer number.
void put_octal(std::string& block, size_t at, size_t digits, uint64_t value) {
  const std::string text = fmt::format("{:0{}o}", value, digits);
  std::memcpy(block.data() + at, text.data(), digits);
  block[at + digits] = '\0';
}

// A gzip stream over a file, level 6.
struct Gz {
  // Owned once set: the destructor closes it on early returns, so code that closes it by hand must
  // null it.
  gzFile f = nullptr;
  ~Gz() {
    if (f) gzclose(f);
  }
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      // gzwrite takes an unsigned length and returns an int, so large buffers go in pieces of at
      // most 1 MiB.
      const unsigned n = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 20));
      if (gzwrite(f, bytes.data(), n) != static_cast<int>(n)) {
        int err = 0;
        const char* what = gzerror(f, &err);
        return fail("writing the job's context: {}", err == Z_ERRNO ? std::strerror(errno) : what);
      }
      bytes.remove_prefix(n);
    }
    return ok();
  }
  Status pad(uint64_t size) {
    // A size of 700 needs 324 zero bytes. The outer modulo makes a multiple of 512 need none
    // rather than a whole extra block.
    const uint64_t rest = (512 - size % 512) % 512;
    return write(std::string(rest, '\0'));
  }
};

constexpr uint64_t kMaxEntry = 8589934592ull;  // 11 octal digits hold less

}  // namespace detail_context_archive

Result<std::string> write_tar_header(std::string_view name, uint64_t size, uint32_t mode, char typeflag,
                                     uint64_t mtime) {
  using namespace detail_context_archive;
  if (!valid_name(name)) return fail("`{}` is not a name inside the job's context", name);
  std::string_view field = name;
  std::string_view prefix;
  // The name field holds 100 bytes, so a longer name is split at a slash, which is not stored. The
  // scan runs from the end and takes the first slash that fits: in a 150-byte name with slashes at
  // 20 and 60, it picks 60, leaving a 60-byte prefix and an 89-byte field.
  if (name.size() > 100) {
    size_t split = std::string_view::npos;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] != '/') continue;
      if (name.size() - i - 1 <= 100 && i <= 155) {
        split = i;
        break;
      }
    }
    if (split == std::string_view::npos) return fail("`{}` is too long a name for the job's context", name);
    prefix = name.substr(0, split);
    field = name.substr(split + 1);
  }
  if (size >= kMaxEntry) return fail("`{}` is too large for the job's context ({} bytes)", name, size);
  std::string block(512, '\0');
  std::memcpy(block.data(), field.data(), field.size());
  put_octal(block, 100, 7, mode & 07777);
  // Owner and group are written as 0, so the packing user's ids do not enter the archive.
  put_octal(block, 108, 7, 0);
  put_octal(block, 116, 7, 0);
  put_octal(block, 124, 11, size);
  put_octal(block, 136, 11, mtime);
  // The checksum is defined with its own field counted as eight spaces, so these go in before
  // summing, and every other field must be set before the sum is taken.
  std::memset(block.data() + 148, ' ', 8);
  block[156] = typeflag;
  std::memcpy(block.data() + 257, "ustar", 6);
  std::memcpy(block.data() + 263, "00", 2);
  std::memcpy(block.data() + 345, prefix.data(), prefix.size());
  uint64_t sum = 0;
  // Bytes are summed unsigned, which matters for names beyond ASCII. The total is at most 512 *
  // 255, 377000 in octal, so six digits suffice.
  for (unsigned char c : block) sum += c;
  const std::string check = fmt::format("{:06o}", sum);
  std::memcpy(block.data() + 148, check.data(), 6);
  block[154] = '\0';
  block[155] = ' ';
  return block;
}

Result<uint64_t> pack_context(const std::filesystem::path& path, const std::vector<ContextEntry>& entries) {
  using namespace detail_context_archive;
  // O_EXCL refuses a path that already exists, so an earlier file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(std::strerror(errno)).context("making {}", path.string()));
  Gz gz;
  // On success the stream owns the descriptor and closes it; on failure it is still ours to close.
  gz.f = gzdopen(fd, "wb6");
  if (!gz.f) {
    ::close(fd);
    return fail(Error("no compressor").context("making {}", path.string()));
  }
  // The buffer size can only be set before the first write.
  gzbuffer(gz.f, 8192);
  const uint64_t now = core::now_unix_secs();
  std::set<std::string, std::less<>> dirs;
  for (const ContextEntry& entry : entries) {
    const std::string& name = std::visit([](const auto& e) -> const std::string& { return e.name; }, entry);
    // For `a/b/c.txt` this visits `a` and then `a/b`, so parents precede their contents. The set
    // keeps a directory shared by several entries from being written twice.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string dir = name.substr(0, slash);
      if (dirs.contains(dir)) continue;
      dirs.insert(dir);
      HX_ASSIGN(std::string header, write_tar_header(dir, 0, 0755, '5', now));
      HX_TRY(gz.write(header));
    }
    if (const auto* mem = std::get_if<ContextBytes>(&entry)) {
      HX_ASSIGN(std::string header, write_tar_header(name, mem->bytes.size(), mem->mode, '0', now));
      HX_TRY(gz.write(header));
      HX_TRY(gz.write(mem->bytes));
      HX_TRY(gz.pad(mem->bytes.size()));
      continue;
    }
    const ContextFile& file = std::get<ContextFile>(entry);
    const int in = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
      return fail(Error(std::strerror(errno)).context("reading {} for the job's context", file.path.string()));
    // Closes the input at the end of each iteration and on every early return.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{in};
    struct stat st{};
    // Asking the open descriptor, not the path, ties the size to the very file being read.
    if (::fstat(in, &st) != 0)
      return fail(Error(std::strerror(errno)).context("reading {} for the job's context", file.path.string()));
    if (!S_ISREG(st.st_mode)) return fail("{} is not a file", file.path.string());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    HX_ASSIGN(std::string header, write_tar_header(name, size, st.st_mode & 07777, '0', now));
    HX_TRY(gz.write(header));
    uint64_t copied = 0;
    char buf[8192];
    // The header has already promised `size` bytes, so exactly that many are copied. A file that
    // grew is cut at that size; one that shrank is an error, since the next header would be
    // misplaced.
    while (copied < size) {
      const ssize_t n = ::read(in, buf, std::min<uint64_t>(sizeof buf, size - copied));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail(Error(std::strerror(errno)).context("reading {} for the job's context", file.path.string()));
      if (n == 0) return fail("{} changed while it was packed", file.path.string());
      HX_TRY(gz.write(std::string_view(buf, static_cast<size_t>(n))));
      copied += static_cast<uint64_t>(n);
    }
    HX_TRY(gz.pad(size));
  }
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  HX_TRY(gz.write(std::string(1024, '\0')));
  // Closing flushes the remaining compressed data, so its result decides whether the archive is
  // whole. The handle is cleared before the check to keep the destructor from closing it again.
  const int closed = gzclose(gz.f);
  gz.f = nullptr;
  if (closed != Z_OK) return fail(Error("the compressor did not finish").context("making {}", path.string()));
  std::error_code ec;
  // Measured after the close, so this is the full compressed length.
  const uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) return fail(Error(ec.message()).context("reading {}", path.string()));
  return static_cast<uint64_t>(length);
}

}  // namespace halvorix::exec
