/*
 * Pulls names, nested lists and small texts out of JSON records and plain text for the pages. Most
 * functions walk a span of records, read fields through the lenient readers and return views, so
 * the source document or text must outlive the result. Functions that build new text return owned
 * strings instead.
 */
#include "ui/widgets/lists.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small_lists.hpp"

namespace halvorix::ui {

JsonRefs collect_json_refs(const nlohmann::json& value) {
  JsonRefs out;
  for (const auto& element : items(value)) out.push_back(&element);
  return out;
}

// Elements that are not strings are skipped, but empty strings are kept; the type test is what
// tells the two apart, as as_text gives an empty view for both.
std::vector<std::string_view> collect_json_strs(const nlohmann::json& value) {
  std::vector<std::string_view> out;
  for (const auto& element : items(value))
    if (element.is_string()) out.push_back(as_text(element));
  return out;
}

// Records without a string `check` are left out, so positions in the result do not line up with
// positions in `records`.
std::vector<std::string_view> check_names_of(std::span<const nlohmann::json> records) {
  std::vector<std::string_view> out;
  for (const auto& record : records)
    if (const Json* check = member(record, "check"); check && check->is_string()) out.push_back(as_text(*check));
  return out;
}

// A matching record without a `backend` text still adds an empty view, so the result can hold
// empty names.
std::vector<std::string_view> install_backend_names(std::span<const nlohmann::json> records) {
  std::vector<std::string_view> out;
  for (const auto& record : records)
    if (text_of(record, "owner") == "halvorix") out.push_back(text_of(record, "backend"));
  return out;
}

// A record lacking `urgency` reads as the empty text and therefore matches an empty `urgency`
// argument. A match without a `label` adds an empty view.
std::vector<std::string_view> labels_of_urgency(std::span<const nlohmann::json> records, std::string_view urgency) {
  std::vector<std::string_view> out;
  for (const auto& record : records)
    if (text_of(record, "urgency") == urgency) out.push_back(text_of(record, "label"));
  return out;
}

std::span<const nlohmann::json> tenants_of_record(const nlohmann::json& record) { return list_of(record, "tenants"); }

std::span<const nlohmann::json> regions_of_backend(const nlohmann::json& backend) {
  return list_of(object_of(backend, "capacity_detail"), "regions");
}

// Names come in record order and are not deduplicated: a tenant listed in two records appears
// twice.
std::vector<std::string_view> tenants_named_in(std::span<const nlohmann::json> records) {
  std::vector<std::string_view> out;
  for (const auto& record : records)
    for (const auto& name : tenants_of_record(record))
      if (name.is_string()) out.push_back(as_text(name));
  return out;
}

// Strips the prefix and returns copies, so "f_state" becomes "state". A name of just "f_" passes
// too and gives an empty field name.
std::optional<std::pair<std::string, std::string>> prefixed_form_fields(std::string_view name,
                                                                        std::string_view value) {
  if (!name.starts_with("f_")) return std::nullopt;
  return std::pair{std::string(name.substr(2)), std::string(value)};
}

// Lines holding a fence marker are dropped along with what they enclose, and blank lines outside
// are kept. The lines a, ```, b, ```, c give a and c. A fence that is never closed hides
// everything to the end.
std::vector<std::string_view> lines_outside_fences(std::string_view text) {
  std::vector<std::string_view> out;
  bool fenced = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Past the last line this exceeds the size and ends the loop; a final newline therefore adds
    // no empty line.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view lead = line;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    // Indentation is removed only for this test; the line pushed below keeps it. Text after the
    // marker, such as a language name, does not matter, so any such line flips the state.
    if (lead.size() >= 3 && lead.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) out.push_back(line);
  }
  return out;
}

// Encoding keeps a branch like "feature/x" inside its parameter, as feature%2Fx. The result is
// ready for an href and must not be escaped again.
std::string move_link(std::string_view repo, std::string_view branch) {
  return "/move?repo=" + url_encode_component(repo) + "&amp;from=" + url_encode_component(branch);
}

std::vector<std::string> at_handles(const std::vector<std::string_view>& texts) {
  std::vector<std::string> out;
  for (auto t : texts) out.push_back("@" + std::string(t));
  return out;
}

// Picks one of three wordings: no `ci` strings gives "a person", `ci` without `owners` gives "a
// maintainer", and both add the handles from owner_handles, joined by commas.
std::string ci_owners_text(const nlohmann::json& record) {
  // A JSON null that stands in for a missing member, which collect_json_strs turns into an empty
  // list.
  static const nlohmann::json none;
  const auto listed = [&record](std::string_view key) {
    const Json* m = member(record, key);
    return collect_json_strs(m ? *m : none);
  };
  if (listed("ci").empty()) return "a person";
  const auto listed_owners = listed("owners");
  if (listed_owners.empty()) return "a maintainer";
  const std::vector<std::string> owners(listed_owners.begin(), listed_owners.end());
  std::string out = "a maintainer or ";
  bool first = true;
  for (const auto& handle : owner_handles(owners)) {
    if (!first) out += ", ";
    out += handle;
    first = false;
  }
  return out;
}

// Accepts ASCII letters, digits and "-._", starting with a letter or digit, so "-x", ".." and
// names with a slash are refused. The explicit ranges keep the answer independent of the locale,
// and the empty check must precede front().
bool is_backend_name(std::string_view text) {
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (text.empty() || !alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Names that fail the check are dropped silently, as are records without a name, whose empty text
// is_backend_name refuses.
std::vector<std::string> valid_backend_names(std::span<const nlohmann::json> backends) {
  std::vector<std::string> out;
  for (const auto& b : backends)
    if (const std::string_view name = text_of(b, "name"); is_backend_name(name)) out.emplace_back(name);
  return out;
}

}  // namespace halvorix::ui
