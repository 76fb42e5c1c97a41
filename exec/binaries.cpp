/*
 * Turns a pinned URL and hash into an executable file in a local cache. A request takes the lock
 * of its target path, returns the file if it is there, and otherwise downloads into memory,
 * compares the hash and only then touches the disk. The file is written or unpacked in a private
 * working directory under the same root and renamed into place last, so a half-made file does not
 * show up under the cached name. Processes share no lock; the final rename settles races between
 * them.
 */
#include "exec/binaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "bound/http.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

namespace detail_binaries {

std::string lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change, whatever the locale; that is enough for hex digits.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::unexpected<Error> os_error(const std::error_code& ec) { return std::unexpected(Error::from_errno(ec.value())); }

Status write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail_errno(errno, path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails late, as on a
  // full disk.
  out.close();
  if (!out) return fail_errno(errno, path.string());
  return {};
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  // The error code overload keeps this from throwing; a path that cannot be examined counts as not
  // there.
  return fs::is_regular_file(path, ec);
}

// One mutex per cached file, kept for the life of the process.
std::shared_ptr<std::mutex> file_lock(const std::string& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::lock_guard g(table_lock);
  // The table's own lock covers just this lookup. The caller locks the returned mutex afterwards,
  // so a long download of one file does not hold up requests for others.
  auto& slot = table[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Removes the working directory however the request ends.
struct DirGone {
  fs::path dir;
  ~DirGone() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace detail_binaries

fs::path binaries_cache_dir() {
  fs::path root;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg) {
    root = xdg;
  } else if (home) {
    root = fs::path(home) / ".cache";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  }
  return root / "halvorix" / "binaries";
}

Result<fs::path> make_download_dir(const fs::path& root) {
  static std::atomic<uint64_t> counter{0};
  // The pid keeps processes apart and the counter keeps threads apart, so two downloads at once
  // get different directories.
  const fs::path dir = root / fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return detail_binaries::os_error(ec);
  return dir;
}

fs::path pinned_binary_dir(const fs::path& root, std::string_view name, const config::Binary& binary) {
  const std::string sha = detail_binaries::lower(binary.sha256);
  // The hash is of the download, not of the member, so two members of one archive would share a
  // directory. For the name "tool", the member "bin/tool" gets "{sha}-{16 hex}/tool", while no
  // member or "tool" itself gets "{sha}/tool".
  if (!binary.path || *binary.path == name) return root / sha;
  return root / fmt::format("{}-{}", sha, base::sha256_hex(*binary.path).substr(0, 16));
}

Result<fs::path> fetch_pinned_binary_into(const fs::path& root, std::string_view name, const config::Binary& binary) {
  using namespace detail_binaries;
  const std::string declared = lower(binary.sha256);
  const fs::path pin_dir = pinned_binary_dir(root, name, binary);
  const fs::path cached = pin_dir / std::string(name);

  // Held until the return, so threads asking for the same file wait for the first download and
  // then find its result in the check below.
  const std::shared_ptr<std::mutex> lock = file_lock(cached.string());
  std::lock_guard held(*lock);
  if (regular_file_at(cached)) return cached;

  const bound::Deadlines deadlines = bound::current_deadlines();
  // The whole download may take as long as a git command.
  bound::Deadlines within = deadlines;
  within.total = deadlines.git;
  bound::HttpRequest request = bound::http_request(bound::bounded_http_agent_within(within, std::nullopt), "GET",
                                                   binary.url);
  // One byte above the limit lets a body of exactly 512 MiB pass while a longer one can still be
  // told from it.
  request.body_cap = pinned_binary_limit + 1;
  auto got = bound::bounded_http_request(request);
  if (!got) return std::unexpected(std::move(got.error()).context("downloading {} from {}", name, binary.url));
  if (got->status < 200 || got->status >= 300)
    return std::unexpected(
        Error::make("status {}", got->status).context("downloading {} from {}", name, binary.url));
  if (got->body_over_cap || got->body.size() > pinned_binary_limit)
    return fail("{}: {} is over {} MiB", name, binary.url, pinned_binary_limit >> 20);
  const std::string body = std::move(got->body);

  const std::string hash = base::sha256_hex(body);
  // Nothing has been written yet, so a mismatch leaves no trace in the cache. The declared hash
  // was lowercased above, so its letter case does not matter.
  if (hash != declared)
    return fail("{}: {} has sha256 {}, not the declared {}: refused", name, binary.url, hash, declared);

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return os_error(ec);
  HX_ASSIGN(const fs::path work, make_download_dir(root));
  // Declared after the directory exists and before anything is put in it, so each return below
  // removes it.
  const DirGone gone{work};
  const fs::path staged = work / std::string(name);

  if (binary.url.ends_with(".tar.gz") || binary.url.ends_with(".tgz")) {
    const fs::path archive = work / "archive.tar.gz";
    HX_TRY(write_file(archive, body));
    // Without a declared member, the archive must hold one named exactly like the binary.
    const std::string member = binary.path.value_or(std::string(name));
    const fs::path unpack = work / "x";
    fs::create_directory(unpack, ec);
    if (ec) return os_error(ec);
    bound::Command tar("tar", {"-xzf", archive.string(), "-C", unpack.string(), member});
    auto ran = bound::run_bounded(tar, std::nullopt, std::chrono::seconds(deadlines.cli));
    if (!ran) return std::unexpected(std::move(ran.error()).context("unpacking with tar"));
    if (!ran->success())
      return fail("{}: `{}` is not in {}: {}", name, member, binary.url,
                  std::string(base::trim_unicode_space(base::utf8_lossy(ran->err))));
    // A nested member such as "bin/tool" is moved out to the plain name here, so both branches
    // leave the same staged file.
    fs::rename(unpack / member, staged, ec);
    if (ec) return os_error(ec);
  } else {
    HX_TRY(write_file(staged, body));
  }
  // The mode is set before the rename, since the file can be run as soon as it appears under its
  // cached name.
  fs::permissions(staged, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return os_error(ec);
  fs::create_directories(pin_dir, ec);
  if (ec) return os_error(ec);
  fs::rename(staged, cached, ec);
  if (ec) {
    // Another process may have put its copy there first; that copy went through the same hash
    // check, so it serves as well.
    if (regular_file_at(cached)) return cached;
    return fail("{}: could not cache it in {}", name, pin_dir.string());
  }
  return cached;
}

Result<fs::path> fetch_pinned_binary(std::string_view name, const config::Binary& binary) {
  return fetch_pinned_binary_into(binaries_cache_dir(), name, binary);
}

}  // namespace halvorix::exec
