/*
 * Keeps the update mode in `update-mode.json` and looks after the releases held under
 * `updates/available-<v>`. Candidates are first filtered and sorted by folder name, then tried
 * from the newest down until one passes `check_staged_release`. Approval renames that folder to
 * `updates/<v>` and prunes the older held ones. Switching the mode to auto runs the same approval
 * at once. State lives on disk and is read afresh by each call.
 */
#include "daemon/supervise/update_mode.hpp"

#include <algorithm>
#include <functional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/supervise/release_intake.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_update_mode {

constexpr std::string_view kChangelogPage = "https://halvorix.dev/changelog";

// Only the first line that starts with `changelog:` counts. If its value is not an https address
// the search stops there, and the default page is returned even when a later line would qualify.
std::string changelog_of(std::string_view notes) {
  for (std::string_view line : core::output_lines(notes)) {
    line = base::trim_unicode_space(line);
    if (!line.starts_with("changelog:")) continue;
    std::string_view rest = base::trim_unicode_space(line.substr(10));
    if (rest.starts_with("https://")) return std::string(rest);
    break;
  }
  return std::string(kChangelogPage);
}

// Shared by both prune functions, which differ only in the predicate. A folder whose tail does not
// parse as a version is left alone, and a missing `updates` folder means there is nothing to do.
void remove_held_if(const std::filesystem::path& home, const std::function<bool(const std::vector<uint64_t>&)>& gone) {
  std::error_code ec;
  std::filesystem::directory_iterator it(home / "updates", ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("available-")) continue;
    auto v = parse_release_version(std::string_view(name).substr(10));
    if (v && gone(*v)) std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace detail_update_mode

std::string_view update_mode_name(UpdateModeWord mode) {
  switch (mode) {
    case UpdateModeWord::automatic: return "auto";
    case UpdateModeWord::notify: return "notify";
    case UpdateModeWord::off: return "off";
  }
  return "auto";
}

Result<UpdateModeWord> parse_update_mode(std::string_view text) {
  const std::string_view t = base::trim_unicode_space(text);
  if (t == "auto") return UpdateModeWord::automatic;
  if (t == "notify") return UpdateModeWord::notify;
  if (t == "off") return UpdateModeWord::off;
  return fail("update mode `{}` is not auto, notify or off", t);
}

UpdateMode read_update_mode(const std::filesystem::path& home) {
  UpdateMode out;
  auto text = base::read_file_if_exists(home / "update-mode.json");
  if (!text || !*text) return out;
  // A parse failure becomes a discarded value, which is not an object, so damaged text takes the
  // same way out as a wrong shape and yields the default mode.
  auto record = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
  if (!record.is_object() || !record["mode"].is_string()) return out;
  auto mode = parse_update_mode(record["mode"].get<std::string>());
  // `parse_update_mode` trims its input, so this second comparison is what turns down padded
  // values: a stored " off " reads as the default, not as off.
  if (!mode || base::trim_unicode_space(record["mode"].get<std::string>()) != record["mode"].get<std::string>())
    return out;
  out.mode = *mode;
  // These two are optional. A wrong type, such as a negative `at`, leaves the field's default and
  // still keeps the mode read above.
  if (record.contains("by") && record["by"].is_string()) out.by = record["by"].get<std::string>();
  if (record.contains("at") && record["at"].is_number_unsigned()) out.at = record["at"].get<uint64_t>();
  return out;
}

Result<UpdateMode> set_update_mode(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                   std::string_view running, UpdateModeWord mode, std::string_view by) {
  UpdateMode record{mode, std::string(by), core::now_unix_secs()};
  // The text is put together by hand to keep the order mode, by, at, for example
  // `{"mode":"off","by":"ops","at":1700000000}`. The mode comes from a fixed set of words, while
  // `by` is free text and goes through `dump` for quoting and escaping.
  std::string text = fmt::format("{{\"mode\":\"{}\"", update_mode_name(mode));
  if (!record.by.empty()) text += ",\"by\":" + nlohmann::json(record.by).dump();
  text += fmt::format(",\"at\":{}}}", record.at);
  HX_TRY(seam::write_file_atomic(home / "update-mode.json", text));
  // Runs after the write, so when staging fails the new mode is already stored.
  if (mode == UpdateModeWord::automatic) HX_TRY(stage_available(home, keys, running));
  return record;
}

nlohmann::json mode_view(UpdateModeWord mode) {
  const char* says = mode == UpdateModeWord::automatic ? "updates on: each new release installs itself"
                     : mode == UpdateModeWord::notify
                         ? "updates on notify: each new release is verified and waits for Update now"
                         : "updates off";
  nlohmann::ordered_json v;
  v["mode"] = std::string(update_mode_name(mode));
  v["off"] = mode == UpdateModeWord::off;
  v["says"] = says;
  // The round trip through text turns the ordered object into the plain `json` that the signature
  // returns.
  return nlohmann::json::parse(v.dump());
}

std::string_view changelog_page() { return detail_update_mode::kChangelogPage; }

std::optional<std::pair<std::vector<uint64_t>, std::string>> newer_release_marker(std::string_view name,
                                                                                 std::string_view current) {
  const std::string text = base::utf8_lossy(name);
  if (!text.starts_with("available-")) return std::nullopt;
  auto v = parse_release_version(std::string_view(text).substr(10));
  if (!v) return std::nullopt;
  const auto floor = parse_release_version(current);
  // Equal versions are dropped as well as lower ones. With 1.9.0 running, `available-1.10.0` stays
  // because 10 is above 9, while `available-1.9` goes because a list that begins the other is the
  // lower.
  if (floor && compare_release_versions(*v, *floor) <= 0) return std::nullopt;
  return std::pair{std::move(*v), text.substr(10)};
}

std::vector<std::pair<std::vector<uint64_t>, std::string>> list_available_releases(const std::filesystem::path& home,
                                                                                   std::string_view version) {
  std::vector<std::pair<std::vector<uint64_t>, std::string>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / "updates", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = base::utf8_lossy(entry.path().filename().string());
    auto marker = newer_release_marker(name, version);
    if (!marker) continue;
    out.emplace_back(std::move(marker->first), name);
  }
  // Callers rely on this order and take the newest from the back. The comparison is numeric, so
  // 1.9 comes before 1.10, which sorting by name would reverse.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return compare_release_versions(a.first, b.first) < 0; });
  return out;
}

std::optional<HeldRelease> newest_held_release(const std::filesystem::path& home,
                                               const std::vector<std::string>& keys, std::string_view running) {
  const auto held = list_available_releases(home, running);
  // Walks backwards so that a newest release that fails its check does not hide an older good one.
  // A result that tests true from `check_staged_release` means the folder is passed over.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    const auto folder = home / "updates" / it->second;
    if (check_staged_release(keys, folder)) continue;
    // Starts from the default page and no release time. `landed.json` only refines these, so a
    // missing or damaged one does not keep the release from being offered.
    HeldRelease out{it->second.substr(10), folder, std::string(detail_update_mode::kChangelogPage), std::nullopt};
    if (auto text = base::read_file_if_exists(folder / "landed.json"); text && *text) {
      auto landed = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
      if (landed.is_object()) {
        if (landed.contains("notes") && landed["notes"].is_string())
          out.changelog = detail_update_mode::changelog_of(landed["notes"].get<std::string>());
        if (landed.contains("landed_at") && landed["landed_at"].is_number_unsigned())
          out.released_at = landed["landed_at"].get<uint64_t>();
      }
    }
    return out;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> stage_available(const std::filesystem::path& home,
                                                   const std::vector<std::string>& keys, std::string_view running) {
  auto held = newest_held_release(home, keys, running);
  if (!held) return std::optional<std::string>();
  const auto dest = home / "updates" / held->version;
  std::error_code ec;
  // When `updates/<v>` already exists it stays as it is and the held copy is deleted. The version
  // is reported as approved either way.
  if (!std::filesystem::exists(dest, ec)) {
    if (auto moved = seam::rename_durable(held->path, dest); !moved)
      return fail(std::move(moved.error()).context(fmt::format("staging {}", held->version)));
  } else {
    std::filesystem::remove_all(held->path, ec);
  }
  prune_superseded_held(home, held->version);
  return std::optional<std::string>(held->version);
}

// Strictly lower only: given 1.5.0 it removes a held 1.4.9 and leaves 1.5.0 and 1.6.0. A version
// that does not parse prunes nothing.
void prune_superseded_held(const std::filesystem::path& home, std::string_view version) {
  const auto v = parse_release_version(version);
  if (!v) return;
  detail_update_mode::remove_held_if(home, [&](const auto& held) { return compare_release_versions(held, *v) < 0; });
}

void prune_installed_held(const std::filesystem::path& home, std::string_view running) {
  const auto v = parse_release_version(running);
  if (!v) return;
  detail_update_mode::remove_held_if(home, [&](const auto& held) { return compare_release_versions(held, *v) <= 0; });
}

}  // namespace halvorix::daemon
