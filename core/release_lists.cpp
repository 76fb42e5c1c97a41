/*
 * Turns release files, parsed JSON and directories into the rows a caller prints or serves. The
 * functions share no state and can be called in any order; rows follow the order of their input.
 * JSON is read leniently: a value that is not an array gives an empty list, and members wanted as
 * text go through `text_or`, which puts a fallback in place of a missing or wrongly typed one. The
 * two directory lookups differ only in the name test they hand to `first_entry`.
 */
#include "core/release_lists.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace halvorix::core {

namespace detail_release_lists {

// A member that is present but empty is returned as it is; the fallback covers only a missing
// member, one that is not a string, or a value that is not an object.
std::string text_or(const nlohmann::json& object, const char* key, std::string_view otherwise) {
  if (!object.is_object()) return std::string(otherwise);
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
}

// The first entry of the directory whose name passes the test.
std::optional<std::filesystem::path> first_entry(const std::filesystem::path& dir, bool (*test)(std::string_view)) {
  std::error_code ec;
  // The `error_code` forms of the constructor and of `increment` keep a missing or unreadable
  // directory from throwing: the loop ends and the result is none. The listing order is
  // unspecified, so callers cannot count on which of several matches they get.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (test(it->path().filename().string())) return it->path();
  return std::nullopt;
}

}  // namespace detail_release_lists

std::vector<ReleaseAsset> release_assets(std::string_view base, std::span<const ReleaseFile> files) {
  std::vector<ReleaseAsset> out;
  out.reserve(files.size());
  // Hash and size are taken from `content` as it stands; only `text` is trimmed.
  for (const ReleaseFile& f : files)
    out.push_back(ReleaseAsset{f.name, fmt::format("{}/{}", base, f.name), base::sha256_hex(f.content),
                               std::string(base::trim_unicode_space(f.text)), f.content.size()});
  return out;
}

std::vector<TextPair> signed_asset_names(std::string_view prefix, std::span<const std::string> names) {
  std::vector<TextPair> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    std::string asset = fmt::format("{}-{}", prefix, n);
    // The signature name has to be built before the next line moves `asset` away.
    std::string signature = asset + ".sig";
    out.emplace_back(std::move(asset), std::move(signature));
  }
  return out;
}

std::vector<ReleaseFile> release_file_copies(std::span<const ReleaseFile> files) {
  return std::vector<ReleaseFile>(files.begin(), files.end());
}

std::optional<std::filesystem::path> hang_file(const std::filesystem::path& dir) {
  return detail_release_lists::first_entry(dir, [](std::string_view name) { return name.starts_with("hang-"); });
}

std::vector<std::string> hang_call_lines(const nlohmann::json& calls) {
  using detail_release_lists::text_or;
  std::vector<std::string> out;
  if (!calls.is_array()) return out;
  for (const nlohmann::json& call : calls) {
    if (!call.is_object()) continue;
    auto secs = call.find("secs");
    // `dump` keeps the JSON spelling, so 2.5 shows as 2.5 while the string "3" keeps its quotation
    // marks.
    out.push_back(fmt::format("{} s  {} `{}` for {}", secs == call.end() ? std::string("null") : secs->dump(),
                              text_or(call, "kind", "?"), text_or(call, "what", "?"), text_or(call, "task", "no task")));
  }
  return out;
}

std::optional<std::filesystem::path> stack_file(const std::filesystem::path& dir) {
  return detail_release_lists::first_entry(dir, [](std::string_view name) { return name.ends_with(".json"); });
}

std::vector<TextPair> alarm_subjects(const nlohmann::json& alarms) {
  using detail_release_lists::text_or;
  std::vector<TextPair> out;
  if (!alarms.is_array()) return out;
  // No entry is skipped here: one that is not an object gives a pair of empty texts, so row i
  // belongs to entry i.
  for (const nlohmann::json& a : alarms) out.emplace_back(text_or(a, "name", ""), text_or(a, "subject", ""));
  return out;
}

std::vector<TextPair> project_choices(const nlohmann::json& projects) {
  using detail_release_lists::text_or;
  std::vector<TextPair> out;
  if (!projects.is_array()) return out;
  for (const nlohmann::json& p : projects) {
    if (!p.is_object()) continue;
    std::string name = text_or(p, "name", "");
    // `name` is the fallback and is copied into `title`, so it must be read first and moved only
    // afterwards.
    std::string title = text_or(p, "title", name);
    out.emplace_back(std::move(name), std::move(title));
  }
  return out;
}

std::vector<std::string> key_value_lines(const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [k, v] : values) out.push_back(fmt::format("{}={}", k, v));
  return out;
}

nlohmann::json tag_objects(std::span<const TextPair> tags) {
  // Starting from an explicit array makes an empty input serialise as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, description] : tags) out.push_back({{"name", name}, {"description", description}});
  return out;
}

}  // namespace halvorix::core
