#pragma once
// Small lists and texts of releases, the hang dump, the cloud console, the
// start-up report, the web pages' project bar, a host's join and the API
// document: each turns a record or a directory into the rows its caller
// prints or serves. Nothing here reads beyond what it is handed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::core {

using TextPair = std::pair<std::string, std::string>;

// One file a release publishes, as the release step made it.
struct ReleaseFile {
  std::string name;
  std::string content;
  std::string text;
  friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};

// A published file: its name, "{base}/{name}", the SHA-256 of its content
// in lower-case hex, its text trimmed at both ends and its size in bytes.
struct ReleaseAsset {
  std::string name;
  std::string path;
  std::string sha256;
  std::string text;
  uint64_t size = 0;
  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

std::vector<ReleaseAsset> release_assets(std::string_view base, std::span<const ReleaseFile> files);
// ("{prefix}-{name}", "{prefix}-{name}.sig") for each name, in order.
std::vector<TextPair> signed_asset_names(std::string_view prefix, std::span<const std::string> names);
std::vector<ReleaseFile> release_file_copies(std::span<const ReleaseFile> files);

// The first entry of the directory, in its listing order, whose name begins
// with "hang-"; none when there is none or the directory cannot be read.
std::optional<std::filesystem::path> hang_file(const std::filesystem::path& dir);
// "{secs} s  {kind} `{what}` for {task}" for each call in flight: a missing
// kind or what shows "?", a missing task "no task", and secs is its JSON
// text (null when missing). Entries that are not objects are skipped.
std::vector<std::string> hang_call_lines(const nlohmann::json& calls);

// The first entry of the directory whose name ends in ".json": the cloud
// console's deployed stack record; none when there is none.
std::optional<std::filesystem::path> stack_file(const std::filesystem::path& dir);

// (name, subject) of each alarm object; a missing or non-text member reads
// as the empty text.
std::vector<TextPair> alarm_subjects(const nlohmann::json& alarms);
// (name, title) of each project object, the title being `title` when it is
// a text and the name otherwise.
std::vector<TextPair> project_choices(const nlohmann::json& projects);
// "{key}={value}" for each entry, in key order.
std::vector<std::string> key_value_lines(const std::map<std::string, std::string>& values);
// [{name, description}] in order: the API document's tags.
nlohmann::json tag_objects(std::span<const TextPair> tags);

}  // namespace halvorix::core
