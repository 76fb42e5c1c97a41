#pragma once
// Selections of texts out of the records of an answer, a line reader that
// skips fenced code, the flattening of nested lists into rows, the fields of
// a form under a common prefix, the link to a change's page, and the words
// for who approves a change to the check configuration.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

using JsonRefs = std::vector<const nlohmann::json*>;

// The elements of an array, in order (nothing for another value).
JsonRefs collect_json_refs(const nlohmann::json& value);
// The text elements of an array, in order; other elements skipped.
std::vector<std::string_view> collect_json_strs(const nlohmann::json& value);
// The `check` text of each record that has one.
std::vector<std::string_view> check_names_of(std::span<const nlohmann::json> records);
// The `backend` text (empty when absent) of each record owned by "halvorix".
std::vector<std::string_view> install_backend_names(std::span<const nlohmann::json> records);
// The `label` (empty when absent) of each record whose `urgency` is the one given.
std::vector<std::string_view> labels_of_urgency(std::span<const nlohmann::json> records, std::string_view urgency);
// Every text of every record's `tenants`, record by record.
std::vector<std::string_view> tenants_named_in(std::span<const nlohmann::json> records);
// The rows a row maker gives for each element of every record's `tenants`.
template <class Row>
std::vector<Row> tenant_rows_of(std::span<const nlohmann::json> records,
                                const std::function<Row(const nlohmann::json&)>& make);
// The same for every backend's `capacity_detail`.`regions`.
template <class Row>
std::vector<Row> region_rows_of_backends(std::span<const nlohmann::json> backends,
                                         const std::function<Row(const nlohmann::json&)>& make);
// A form field named "f_<rest>": (rest, value); none for any other name.
std::optional<std::pair<std::string, std::string>> prefixed_form_fields(std::string_view name,
                                                                        std::string_view value);
// The lines of a text outside fenced code blocks.
std::vector<std::string_view> lines_outside_fences(std::string_view text);
// "/move?repo={}&amp;from={}", both percent-encoded.
std::string move_link(std::string_view repo, std::string_view branch);

// A valid backend name: not empty, beginning with an ASCII letter or digit,
// then letters, digits, "-", "." and "_" alone.
bool is_backend_name(std::string_view text);
// The `name` of each element that is a valid backend name; the others skipped.
std::vector<std::string> valid_backend_names(std::span<const nlohmann::json> backends);

// Each text as "@" and the text.
std::vector<std::string> at_handles(const std::vector<std::string_view>& texts);
// Who may approve a change to the check configuration, as plain text for the
// caller to escape: "a person", "a maintainer or @a, @b" or "a maintainer"
// (a name that holds "@" is written as it is).
std::string ci_owners_text(const nlohmann::json& record);

// ---- templates ---------------------------------------------------------------------

std::span<const nlohmann::json> tenants_of_record(const nlohmann::json& record);
std::span<const nlohmann::json> regions_of_backend(const nlohmann::json& backend);

template <class Row>
std::vector<Row> tenant_rows_of(std::span<const nlohmann::json> records,
                                const std::function<Row(const nlohmann::json&)>& make) {
  std::vector<Row> out;
  for (const auto& record : records)
    for (const auto& tenant : tenants_of_record(record)) out.push_back(make(tenant));
  return out;
}

template <class Row>
std::vector<Row> region_rows_of_backends(std::span<const nlohmann::json> backends,
                                         const std::function<Row(const nlohmann::json&)>& make) {
  std::vector<Row> out;
  for (const auto& backend : backends)
    for (const auto& region : regions_of_backend(backend)) out.push_back(make(region));
  return out;
}

}  // namespace halvorix::ui
