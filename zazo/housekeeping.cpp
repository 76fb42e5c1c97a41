/*
 * Estimates whether git has housekeeping to do by counting entries in two folders of the object
 * store, without starting git.
 */
#include "zazo/housekeeping.hpp"

#include <optional>
#include <string_view>
#include <system_error>

namespace halvorix::zazo {

bool housekeeping_may_be_due(const std::filesystem::path& git_dir) {
  auto count = [](const std::filesystem::path& dir, std::string_view suffix) -> std::optional<size_t> {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (it->path().filename().native().ends_with(suffix)) ++n;
    // A missing folder is no error and counts as zero; other errors give no count, which the
    // caller turns into yes.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return n;
  };
  const auto loose = count(git_dir / "objects" / "17", "");
  const auto packs = count(git_dir / "objects" / "pack", ".pack");
  return !loose || !packs || *loose > 20 || *packs > 40;
}

}  // namespace halvorix::zazo
