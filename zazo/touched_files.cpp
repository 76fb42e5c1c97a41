/*
 * Asks git what changed between two commits and hands the printed text to the parsers in core. One
 * combined listing is cut into a status part and a count part, and a further call gives the hunks;
 * core::collect_touches gets all three together. When the combined listing does not split, the two
 * parts are asked for separately, in the same shape.
 */
#include "zazo/touched_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zazo/hardened.hpp"

namespace halvorix::zazo {

namespace detail_touched_files {

std::optional<std::pair<std::string, std::string>> split_raw_numstat(std::string_view listed) {
  std::string names;
  size_t pos = 0;
  // A count line starts with a digit or '-', so the first byte that is not ':' ends the raw
  // records. ":100644 100644 1a 2b M\0a.txt\0" then "3\t1\ta.txt\0" gives "M\0a.txt\0" and
  // "3\t1\ta.txt\0".
  while (pos < listed.size() && listed[pos] == ':') {
    const size_t meta_end = listed.find('\0', pos);
    if (meta_end == std::string_view::npos) return std::nullopt;
    const std::string_view meta = listed.substr(pos, meta_end - pos);
    const size_t path_end = listed.find('\0', meta_end + 1);
    if (path_end == std::string_view::npos) return std::nullopt;
    const size_t sp = meta.rfind(' ');
    if (sp == std::string_view::npos || sp + 1 == meta.size()) return std::nullopt;
    names.append(meta.substr(sp + 1));
    names.push_back('\0');
    // The length takes in the NUL that ends the path.
    names.append(listed.substr(meta_end + 1, path_end - meta_end));
    pos = path_end + 1;
  }
  return std::pair{std::move(names), std::string(listed.substr(pos))};
}

}  // namespace detail_touched_files

std::optional<std::vector<core::FileTouch>> touched_files(const std::filesystem::path& mirror, std::string_view base,
                                                          std::string_view head) {
  const std::string range = fmt::format("{}...{}", base, head);
  auto diff = [&](std::vector<std::string> formats) {
    std::vector<std::string> args{"-c", "core.quotePath=false", "diff", "--no-renames", "--no-ext-diff"};
    args.insert(args.end(), formats.begin(), formats.end());
    args.push_back(range);
    return hardened_git_text(mirror, args);
  };
  // One git lists the files with their status (the raw records) and their
  // line counts; the hunks come from a listing of their own, whose paths
  // stay quoted as git quotes them by default.
  auto listed = diff({"--raw", "--numstat", "-z"});
  if (!listed) return std::nullopt;
  auto split = detail_touched_files::split_raw_numstat(*listed);
  if (!split) {
    auto names = diff({"--name-status", "-z"});
    if (!names) return std::nullopt;
    auto counts = diff({"--numstat", "-z"});
    if (!counts) return std::nullopt;
    split = std::pair{std::move(*names), std::move(*counts)};
  }
  // Without context lines, each hunk's range covers changed lines alone.
  auto patch = diff({"--no-color", "-U0"});
  if (!patch) return std::nullopt;
  return core::collect_touches(split->first, split->second, *patch);
}

nlohmann::json commit_times(const std::filesystem::path& mirror, std::string_view revision) {
  // For a root commit %P is empty, so the line ends after the two times.
  auto shown = hardened_git_text(mirror, {"show", "-s", "--format=%at %ct %P", std::string(revision)});
  if (!shown) return nullptr;
  return core::commit_times_json(*shown);
}

}  // namespace halvorix::zazo
