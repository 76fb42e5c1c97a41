/*
 * Hands three texts to git as files in a temporary folder and reads its standard output back. The
 * hunk reader asks for diff3 output with labelled markers and walks it line by line through four
 * states, collecting plain lines into clean hunks and the three parts of a conflict into one
 * conflicted hunk. It relies on the marker lines being unique, so the inputs are searched for them
 * before git runs.
 */
#include "zazo/resolve/line_merge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "zazo/git_process.hpp"
#include "zazo/resolve/driver_support.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

namespace detail_line_merge {

// Removes the folder on every way out of the run. The error code overload keeps a failed removal
// from throwing out of the destructor.
struct TempFolder {
  std::filesystem::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

bool write_all(const std::filesystem::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool good = true;
  // A write may take only part of the text, so the loop goes on from the bytes already written and
  // retries when a signal interrupts it.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      good = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Close stands first so that the descriptor is released even after a failed write.
  return ::close(fd) == 0 && good;
}

// Must equal the number in the --marker-size argument below. If they differed, no marker would
// match and the conflict text would come back as clean lines.
constexpr size_t kMarkerSize = 41;

}  // namespace detail_line_merge

std::optional<std::string> run_git_merge_file(const std::vector<std::string>& args, std::string_view base,
                                              std::string_view ours, std::string_view theirs) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/halvorix-merge-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::nullopt;
  detail_line_merge::TempFolder folder{std::filesystem::path(buf.data())};
  auto ours_file = folder.path / "ours", base_file = folder.path / "base", theirs_file = folder.path / "theirs";
  if (!detail_line_merge::write_all(ours_file, ours) || !detail_line_merge::write_all(base_file, base) ||
      !detail_line_merge::write_all(theirs_file, theirs))
    return std::nullopt;
  std::vector<std::string> full{"merge-file"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(ours_file.string());
  full.push_back(base_file.string());
  full.push_back(theirs_file.string());
  auto run = spawn_git({}, full);
  if (!run || !run->exited() || run->exit_code() >= 128) return std::nullopt;
  if (!valid_utf8(run->out)) return std::nullopt;
  return std::move(run->out);
}

std::optional<std::vector<Hunk>> merge_file_three_way(std::string_view base, std::string_view ours,
                                                      std::string_view theirs) {
  const size_t n = detail_line_merge::kMarkerSize;
  const std::string start_ours = std::string(n, '<') + " ours";
  const std::string start_base = std::string(n, '|') + " base";
  const std::string separator = std::string(n, '=');
  const std::string end_theirs = std::string(n, '>') + " theirs";
  if (any_marker_line({base, ours, theirs}, ConflictMarkers{start_ours, start_base, separator, end_theirs}))
    return std::nullopt;

  auto merged = run_git_merge_file({"-p", "--diff3", "-L", "ours", "-L", "base", "-L", "theirs", "--marker-size=41"},
                                   base, ours, theirs);
  if (!merged) return std::nullopt;

  std::vector<Hunk> hunks;
  CleanHunk clean;
  ConflictHunk conflict;
  // The part of the output being read. For a, start_ours, b, start_base, separator, c, end_theirs
  // the result is a clean hunk {a} and a conflict with ours {b}, an empty base and theirs {c}.
  enum class Where { outside, ours, base, theirs } where = Where::outside;
  for (auto& line : split_text_lines(*merged)) {
    switch (where) {
      case Where::outside:
        if (line == start_ours) {
          // Two conflicts with nothing between them must not leave an empty clean hunk.
          if (!clean.lines.empty()) hunks.emplace_back(std::move(clean));
          clean = CleanHunk{};
          conflict = ConflictHunk{};
          where = Where::ours;
        } else {
          clean.lines.push_back(std::move(line));
        }
        break;
      case Where::ours:
        if (line == start_base) where = Where::base;
        else conflict.ours.push_back(std::move(line));
        break;
      case Where::base:
        if (line == separator) where = Where::theirs;
        else conflict.base.push_back(std::move(line));
        break;
      case Where::theirs:
        if (line == end_theirs) {
          hunks.emplace_back(std::move(conflict));
          conflict = ConflictHunk{};
          where = Where::outside;
        } else {
          conflict.theirs.push_back(std::move(line));
        }
        break;
    }
  }
  // Output that ends inside a conflict is incomplete, so it is refused.
  if (where != Where::outside) return std::nullopt;
  if (!clean.lines.empty()) hunks.emplace_back(std::move(clean));
  return hunks;
}

}  // namespace halvorix::zazo
