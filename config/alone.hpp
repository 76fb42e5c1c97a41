#pragma once
// Land-alone rules of a branch file (`alone:`): the changes that never ride
// in a batch with others.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::config {

struct Alone {
  std::vector<std::string> labels;  // labels that make a change land alone
  std::vector<std::string> paths;   // globs over the tree; `*` crosses "/"
  friend bool operator==(const Alone&, const Alone&) = default;
};

// The label that sends a change alone whatever the branch file says.
inline constexpr std::string_view kAloneLabel = "alone";

// Every entry of `paths` must compile as a glob:
// "`alone.paths`: `{}` is not a glob", caused by the glob's own fault.
Status check_alone_paths(const Alone& alone);

// Why a change with these labels (in their order) touching these paths
// (in their order) lands alone: "labelled `{}`" or "it touches `{}`"; none
// when it may ride in a batch.
std::optional<std::string> alone_reason(const Alone& alone, std::span<const std::string> labels,
                                        std::span<const std::string> touched);

// The schema definition "Alone" of the configuration documents.
inline constexpr std::string_view kAloneSchemaName = "Alone";
inline constexpr std::string_view kAloneSchemaId = "halvorix_config::alone::Alone";
nlohmann::json alone_schema();

}  // namespace halvorix::config

template <>
struct halvorix::base::Shape<halvorix::config::Alone> {
  using T = halvorix::config::Alone;
  static constexpr std::string_view name = "Alone";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("labels", &T::labels), key("paths", &T::paths)};
};
