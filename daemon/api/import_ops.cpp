// `import_workflow`: another CI's workflow converted into a branch file for a
// target branch, with every line of the workflow reported as mapped, dropped
// or not mapped. Nothing is saved; without `kind` it lists the importers.

#include <nlohmann/json.hpp>

#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "importer/import_types.hpp"

namespace halvorix::daemon {

namespace detail_import_ops {

nlohmann::json importer_listing() {
  nlohmann::json list = nlohmann::json::array();
  for (const importer::Importer& i : importer::importers())
    list.push_back({{"kind", std::string(i.name)}, {"title", std::string(i.title)}});
  return {{"importers", std::move(list)}};
}

Result<nlohmann::json> import_workflow_op(const OpCall& call) {
  const std::optional<std::string> kind = arg_str(call.args, "kind");
  if (!kind) return importer_listing();
  HX_ASSIGN(const importer::Importer* found, importer::find_importer(*kind));
  const std::string name = arg_str(call.args, "name").value_or("workflow.yml");
  const std::string to = arg_str(call.args, "to").value_or("main");
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  HX_ASSIGN(importer::ImportResult result, found->convert({{name, std::move(text)}}, to));
  nlohmann::json lines = nlohmann::json::array();
  for (const importer::ImportLine& l : result.lines)
    lines.push_back({{"file", l.file},
                     {"line", l.line},
                     {"text", l.text},
                     {"how", std::string(importer::how_word(l.how))},
                     {"note", l.note}});
  return nlohmann::json{{"yaml", std::move(result.yaml)},
                        {"checks", result.checks()},
                        {"lines", std::move(lines)},
                        {"unmapped", importer::unmapped_import_lines(result).size()}};
}

constexpr OpArm kArms[] = {
    {"import_workflow", import_workflow_op},
};

}  // namespace detail_import_ops

std::span<const OpArm> import_op_arms() { return detail_import_ops::kArms; }

}  // namespace halvorix::daemon
