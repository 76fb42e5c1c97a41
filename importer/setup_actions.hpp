#pragma once
// A `uses:` step classified: the capabilities the check then requires of its
// backend (a check never installs software), a setup command when the
// action's work has a plain counterpart, and how the step was carried over.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml_read.hpp"
#include "importer/expression.hpp"
#include "importer/import_types.hpp"

namespace halvorix::importer {

struct SetupResult {
  std::vector<std::string> requires_{};
  std::string note{};
  std::optional<std::string> command{};
  LineHow how = LineHow::mapped;
};

// `uses` as written; `with` already substituted (a mapping, or null).
SetupResult import_toolchain_requires(std::string_view uses, const base::YamlValue& with);
// The step's `with:` with each text's expressions substituted plainly.
base::YamlValue substitute_with_values(const base::YamlValue* with, const EvalContext& ctx);
// The tool's name and the leading digits of its version ("node", "20.x":
// "node20"; "node", "lts/*": "node").
std::string tool_requirement(std::string_view name, std::optional<std::string_view> version);

}  // namespace halvorix::importer
