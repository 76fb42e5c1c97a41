/*
 * Finds the staged releases under updates/ that are newer than the running one, notes what bars
 * each, and picks the newest that nothing bars. Checks go through problem_of, which keeps
 * definitive refusals in a cache shared by the whole process and guarded by a mutex, so a refused
 * folder is not checked again while its files and the keys stay the same. update_status builds the
 * operator's report from the same listing, the folder names and update.json. Apart from that, a
 * release binary can be asked what it keeps for a given engine stamp.
 */
#include "daemon/supervise/update_candidates.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/supervise/release_intake.hpp"

namespace halvorix::daemon {

namespace detail_update_candidates {

// A file's size and modification time, or none when it is missing.
struct Stamp {
  // A missing file has a stamp too, with zeros, so a signature that arrives later changes the
  // comparison and leads to a new check.
  bool present = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Widened to 64 bits before multiplying, as seconds in nanoseconds do not fit in 32.
  return {true, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A refusal with the keys and file stamps it was reached with; it holds only while both are
// unchanged.
struct Verdict {
  std::vector<std::string> keys;
  std::array<Stamp, 3> stamps;
  std::string problem;
};

// Definitive problems only, by release folder.
struct VerdictCache {
  // Guards `verdicts`; it is held for lookups and changes, not during a check.
  std::mutex mutex;
  std::map<std::filesystem::path, Verdict> verdicts;
};

// A local static is built once, on first use, even when several threads arrive together.
VerdictCache& staged_verdicts() {
  static VerdictCache cache;
  return cache;
}

std::array<Stamp, 3> stamps_of(const std::filesystem::path& folder) {
  return {stamp_of(folder / "halvorix"), stamp_of(folder / "halvorix.sha256"), stamp_of(folder / "halvorix.sig")};
}

// The problem that bars the release, or none when it is good. A good result is not cached, so a
// good release is checked again on each call.
std::optional<std::string> problem_of(const std::filesystem::path& folder, const std::vector<std::string>& keys) {
  auto& cache = staged_verdicts();
  // Taken before the check: a file replaced while it runs then no longer matches the stored stamp,
  // and the next call checks again.
  const auto stamps = stamps_of(folder);
  {
    // The lock is dropped before the check so that others need not wait for it. Two threads may
    // check the same folder, and the later result stands.
    std::lock_guard lock(cache.mutex);
    auto it = cache.verdicts.find(folder);
    if (it != cache.verdicts.end() && it->second.keys == keys && it->second.stamps == stamps) return it->second.problem;
  }
  auto problem = check_staged_release(keys, folder);
  std::lock_guard lock(cache.mutex);
  // A problem that may pass is not remembered, and an older verdict for the folder is dropped,
  // since its stamps or keys no longer match.
  if (problem && problem->definitive) cache.verdicts[folder] = Verdict{keys, stamps, problem->text};
  else cache.verdicts.erase(folder);
  if (!problem) return std::nullopt;
  return problem->text;
}

// A missing or unreadable folder gives no names, which reads as nothing staged.
std::vector<std::string> entry_names(const std::filesystem::path& updates) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(updates, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Made valid UTF-8 because the names end up in JSON, and nlohmann's dump throws on invalid
    // bytes.
    names.push_back(base::utf8_lossy(it->path().filename().string()));
  }
  return names;
}

}  // namespace detail_update_candidates

// Dot-separated whole numbers of any count: " 1.10.2 " gives 1, 10, 2. An empty piece ("1..2",
// "1."), a sign of minus, a suffix ("1.4-rc") or a number beyond 64 bits gives none.
std::optional<std::vector<uint64_t>> parse_release_version(std::string_view text) {
  text = base::trim_unicode_space(text);
  std::vector<uint64_t> numbers;
  if (text.empty()) return std::nullopt;
  for (size_t at = 0;;) {
    const size_t dot = text.find('.', at);
    std::string_view piece = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // from_chars takes no plus sign, so a single one is dropped here; "+" alone is then empty and
    // fails.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return numbers;
}

// Compared as numbers, so 1.10 is above 1.9. When one is the start of the other the shorter is
// lower: 1.4 is below 1.4.0.
int compare_release_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

Result<std::vector<UpdateCandidate>> list_update_candidates(const std::filesystem::path& home,
                                                            const std::vector<std::string>& keys,
                                                            std::string_view running) {
  using namespace detail_update_candidates;
  const auto current = parse_release_version(running);
  // Without a readable running version nothing can be called newer, so this is an error and not an
  // empty list.
  if (!current) return fail("the running version");
  const auto updates = home / "updates";
  std::vector<UpdateCandidate> out;
  // Read once, so that a release and its "rejected-" entry are looked up in the same listing.
  const std::vector<std::string> names = entry_names(updates);
  for (const std::string& name : names) {
    auto numbers = parse_release_version(name);
    if (!numbers || compare_release_versions(*numbers, *current) <= 0) continue;
    // A release that once failed to come up is not tried again, however it
    // was staged anew: only a newer one is.
    if (std::find(names.begin(), names.end(), "rejected-" + name) != names.end()) continue;
    const auto folder = updates / name;
    // Refused releases are listed too, with their problem; choosing is left to the caller.
    out.push_back({*numbers, name, folder / "halvorix", problem_of(folder, keys)});
  }
  {
    auto& cache = staged_verdicts();
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.verdicts.begin(); it != cache.verdicts.end();) {
      std::error_code ec;
      // Only verdicts of this home's folders are dropped, once the folder is gone; without this
      // the cache would keep those of pruned releases.
      const bool under = it->first.parent_path() == updates;
      if (under && !std::filesystem::exists(it->first, ec)) it = cache.verdicts.erase(it);
      else ++it;
    }
  }
  // Oldest first, which newest_good_update relies on.
  std::stable_sort(out.begin(), out.end(), [](const UpdateCandidate& a, const UpdateCandidate& b) {
    return compare_release_versions(a.numbers, b.numbers) < 0;
  });
  return out;
}

Result<std::optional<UpdateCandidate>> newest_good_update(const std::filesystem::path& home,
                                                          const std::vector<std::string>& keys,
                                                          std::string_view running) {
  HX_ASSIGN(auto candidates, list_update_candidates(home, keys, running));
  // Walks from the newest down: with 1.5 refused and 1.4 good, 1.4 is given.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
    if (!it->problem) return std::optional<UpdateCandidate>(std::move(*it));
  return std::optional<UpdateCandidate>();
}

Result<nlohmann::json> update_status(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                     std::string_view running) {
  using namespace detail_update_candidates;
  HX_ASSIGN(auto next, newest_good_update(home, keys, running));
  nlohmann::json out = nlohmann::json::object();
  // Stays null when update.json is missing, unreadable or not JSON.
  out["last"] = nullptr;
  if (auto text = base::read_file_if_exists(home / "update.json"); text && *text) {
    auto parsed = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
    if (!parsed.is_discarded()) out["last"] = std::move(parsed);
  }
  out["next"] = next ? nlohmann::json(next->name) : nlohmann::json(nullptr);
  out["paused"] = pause_marker_fresh(home);
  out["refused"] = nlohmann::json::array();
  // Holds only releases newer than the running one and not rejected, as the listing passes over
  // the others.
  if (auto candidates = list_update_candidates(home, keys, running))
    for (const auto& c : *candidates)
      if (c.problem) out["refused"].push_back({{"version", c.name}, {"why", *c.problem}});
  std::vector<std::string> rejected;
  std::vector<std::pair<std::vector<uint64_t>, std::string>> staged;
  for (const std::string& name : entry_names(home / "updates")) {
    // Whatever follows the prefix is reported, version or not. "staged" takes every folder named
    // by a version, also those older than the running one.
    if (name.starts_with("rejected-")) rejected.push_back(name.substr(9));
    else if (auto v = parse_release_version(name)) staged.emplace_back(*v, name);
  }
  // Sorted as text, so "1.10" comes before "1.9"; the staged ones below are sorted by number.
  std::sort(rejected.begin(), rejected.end());
  std::stable_sort(staged.begin(), staged.end(),
                   [](const auto& a, const auto& b) { return compare_release_versions(a.first, b.first) < 0; });
  out["rejected"] = rejected;
  out["running"] = std::string(running);
  out["staged"] = nlohmann::json::array();
  for (const auto& [numbers, name] : staged) {
    const auto folder = home / "updates" / name;
    auto bytes = base::read_file_if_exists(folder / "halvorix");
    auto sums = base::read_file_if_exists(folder / "halvorix.sha256");
    bool verified = false;
    if (bytes && *bytes && sums && *sums) {
      const std::string& s = **sums;
      // The checksum file's first word is the digest, so a file name after it, as sha256sum
      // writes, is ignored. A file without white space is taken whole.
      verified = s.substr(0, s.find_first_of(" \t\r\n\v\f")) == base::sha256_hex(**bytes);
    }
    // Told apart from "verified": a folder can have a matching checksum and no valid signature, or
    // the reverse.
    const bool is_signed = static_cast<bool>(verify_release_signature(keys, folder / "halvorix"));
    out["staged"].push_back({{"version", name}, {"verified", verified}, {"signed", is_signed}});
  }
  return out;
}

// Runs the binary without input under the command line's deadline. An empty word means that the
// run gave no result or printed only white space.
std::string ask_binary_keeps_word(const std::filesystem::path& binary, std::string_view engine_stamp) {
  auto run = bound::run_bounded_no_input(bound::Command(binary.string(), {"keeps", std::string(engine_stamp)}),
                                         std::chrono::seconds(bound::current_deadlines().cli));
  if (!run) return {};
  const std::string out = base::utf8_lossy(run->out);
  return std::string(base::trim_unicode_space(out));
}

// An empty or unfamiliar word is unknown rather than nothing, so only a plain "none" says that no
// results are kept.
Keeps ask_binary_keeps(const std::filesystem::path& binary, std::string_view engine_stamp) {
  const std::string word = ask_binary_keeps_word(binary, engine_stamp);
  if (word.empty()) return Keeps::unknown;
  // The `keeps` command says "all" or "greens" (an earlier form said
  // "green"): each keeps the green results.
  if (word == "green" || word == "greens" || word == "all") return Keeps::keeps;
  if (word == "none") return Keeps::nothing;
  return Keeps::unknown;
}

}  // namespace halvorix::daemon
