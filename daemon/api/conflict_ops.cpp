// The conflict ops: `remerge`.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/merge_policy.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/conflicts/remerge.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_conflict_ops {

// Takes `changes` as one number, as comma-separated text or as an array, and turns each into a
// list of strings. Any other type leaves the list empty and meets the same refusal as a missing
// argument.
Result<nlohmann::json> remerge_op(const OpCall& call) {
  HX_ASSIGN(std::string repo, arg_required_str(call.args, "repo"));
  std::vector<std::string> names;
  const auto it = call.args.find("changes");
  if (it != call.args.end()) {
    if (it->is_number_unsigned()) {
      names.push_back(std::to_string(it->get<uint64_t>()));
    } else if (it->is_string()) {
      const std::string text = it->get<std::string>();
      size_t at = 0;
      // The `<=` lets the last piece through, and `at` then passes the end to stop the loop. "12,
      // fix-a,,7" is 12 characters with commas at 2, 9 and 10; it gives "12", "fix-a" and "7", the
      // blank piece is skipped, and `at` ends at 13.
      while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece(base::trim_unicode_space(std::string_view(text).substr(at, comma - at)));
        if (!piece.empty()) names.push_back(piece);
        at = comma + 1;
      }
    } else if (it->is_array()) {
      // Stricter than the text form: one empty string, negative number or null refuses the whole
      // call, where text skips blank pieces. Strings are taken as they stand, without trimming.
      for (const auto& v : *it) {
        if (v.is_string() && !v.get<std::string>().empty()) names.push_back(v.get<std::string>());
        else if (v.is_number_unsigned()) names.push_back(std::to_string(v.get<uint64_t>()));
        else return fail(op_invalid("`changes` names at least one change (numbers or branches)"));
      }
    }
  }
  if (names.empty()) return fail(op_invalid("`changes` names at least one change (numbers or branches)"));
  // Stays empty when `policy` is absent, null, blank text or parses to no rules, so `remerge` can
  // tell "no policy given" from a list of rules.
  std::optional<std::vector<config::MergeRule>> rules;
  if (auto p = call.args.find("policy"); p != call.args.end() && !p->is_null()) {
    const bool blank = p->is_string() && base::trim_unicode_space(p->get<std::string>()).empty();
    if (!blank) {
      // Text and objects each have their own parser. The empty Error stands for any other JSON
      // type, and its text is not seen, because the check below replaces every parse failure with
      // one message.
      auto read = p->is_string() ? config::parse_policy_text(p->get<std::string>())
                                 : p->is_object() ? config::parse_policy_value(*p)
                                                  : Result<std::vector<config::MergeRule>>(std::unexpected(Error("")));
      if (!read) return fail(op_invalid("`policy` is `glob=take,…` or an object of glob → take"));
      if (!read->empty()) rules = std::move(*read);
    }
  }
  // Converts the result to plain `nlohmann::json` by way of its text, since this op must return
  // that type.
  return nlohmann::json::parse(conflicts::remerge(*call.ctx.service, repo, names, rules).dump());
}

constexpr OpArm kArms[] = {{"remerge", remerge_op}};

}  // namespace detail_conflict_ops

std::span<const OpArm> conflict_op_arms() { return detail_conflict_ops::kArms; }

}  // namespace halvorix::daemon
