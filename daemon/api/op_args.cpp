/*
 * Checks the JSON arguments of an op call, reads single values out of them, and settles which
 * change, repo and caller are meant. check_op_args compares the arguments with the op's declared
 * parameters, while the arg_ readers take one value each and accept texts for numbers and flags.
 * resolve_change_args collects the open moves and has resolve_change_args_in write the repo,
 * change and branch found into a copy of the arguments; for a landed change it tries again with
 * moves rebuilt from the facts log. The last helpers settle agent names, branch names and commit
 * ids.
 */
#include "daemon/api/op_args.hpp"

#include "daemon/service/booking/agent_records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/error_records.hpp"
#include "core/facts_log.hpp"
#include "core/text_helpers.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_op_args {

// Null counts as not given. An empty text does too, unless `empty_counts` is set.
bool given(const nlohmann::json& args, std::string_view name, bool empty_counts) {
  const auto* v = arg_value(args, name);
  if (!v || v->is_null()) return false;
  if (!empty_counts && v->is_string() && v->get_ref<const std::string&>().empty()) return false;
  return true;
}

// Where the move has a change number, the text includes the flag that picks it, so the caller can
// repeat the call with it: `a/b#12 into main (--change a/b#12)`.
std::string move_choice(const MoveView& m) {
  if (m.change) return fmt::format("{0}#{1} into {2} (--change {0}#{1})", m.repo, *m.change, m.to);
  return fmt::format("{} into {}", m.repo, m.to);
}

// The ranges are plain ASCII, so the result does not depend on the locale, and any byte of a
// multi-byte character is refused. The limit of 64 therefore counts characters as well as bytes.
bool agent_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Whether a value other than a text is of one declared type word. A text
// is left to the op's readers whatever the type: a query's and a form's
// values are all texts, and the command line sends texts for numbers,
// objects and lists, which the readers read (and refuse in their own words).
bool of_type(const nlohmann::json& v, std::string_view type) {
  // This settles two cases at once: a text passes for every type word, and a value that is not a
  // text fails for `string`.
  if (v.is_string() || type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  // A float without a fraction counts as an integer: 3.0 passes, 3.5 does not.
  if (type == "integer") return v.is_number_integer() || (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
  if (type == "number") return v.is_number();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;  // a type word this check does not know takes anything
}

// "an integer", "a string or an array": the type words a parameter takes.
std::string type_words(std::string_view types) {
  std::string out;
  for (std::string_view word : base::split_at(types, '|')) {
    if (!out.empty()) out += " or ";
    out += word == "integer" || word == "array" || word == "object" ? "an " : "a ";
    out += word == "boolean" ? "boolean (true or false)" : std::string(word);
  }
  return out;
}

// The type word a parameter is checked by: a `change` is a change number or
// its text, whatever its row says, as its schema has it.
std::string_view checked_type(const OpParam& p) { return p.name == "change" ? "integer|string" : p.type; }

// One matching word is enough, so a `change` checked as `integer|string` takes 741 as well as
// `a/b#741`.
bool of_types(const nlohmann::json& v, std::string_view types) {
  for (std::string_view word : base::split_at(types, '|'))
    if (of_type(v, word)) return true;
  return false;
}

}  // namespace detail_op_args

// The pointer leads into `args` and is good only while that value lives unchanged. A member
// holding null comes back as a non-null pointer to a JSON null, so callers that care must test
// is_null themselves.
const nlohmann::json* arg_value(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// A missing value, an empty text and a value of another type all give the same error. The text is
// not trimmed, so a single space passes.
Result<std::string> arg_required_str(const nlohmann::json& args, std::string_view name) {
  const auto* v = arg_value(args, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return fail("`{}` is required", name);
  return v->get<std::string>();
}

// A value of the wrong type reads as absent here; check_op_args is where it gets refused.
std::optional<std::string> arg_str(const nlohmann::json& args, std::string_view name) {
  const auto* v = arg_value(args, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// There are three outcomes: an error for what is no number, an empty optional for an absent, null
// or blank value, and otherwise the number.
Result<std::optional<double>> arg_number(const nlohmann::json& args, std::string_view name) {
  const auto* v = arg_value(args, name);
  if (!v || v->is_null()) return std::optional<double>();
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    const std::string text(base::trim_unicode_space(v->get_ref<const std::string&>()));
    if (text.empty()) return std::optional<double>();
    char* end = nullptr;
    d = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so the whole text must have been
    // consumed: `12x` is refused rather than read as 12.
    if (end != text.c_str() + text.size()) return fail("`{}` is a number", name);
  } else {
    return fail("`{}` is a number", name);
  }
  // strtod also accepts `inf` and `nan`, and turns `1e999` into infinity; this stops all three.
  if (!std::isfinite(d)) return fail("`{}` is a number", name);
  return std::optional<double>(d);
}

// Only the upper end is checked. Negative numbers pass, and each caller decides what they mean.
Result<std::optional<double>> arg_number_at_most(const nlohmann::json& args, std::string_view name, uint64_t max) {
  HX_ASSIGN(auto n, arg_number(args, name));
  if (n && *n > double(max)) return fail("`{}` is a number of at most {}, not {}", name, max, *n);
  return n;
}

Result<std::optional<uint64_t>> arg_count(const nlohmann::json& args, std::string_view name) {
  HX_ASSIGN(auto n, arg_number_at_most(args, name, kArgCountMax));
  if (!n) return std::optional<uint64_t>();
  // Negative numbers become 0 and fractions are cut, so 2.9 gives 2. The upper bound was checked
  // first because casting a double too large for the target type is undefined.
  return std::optional<uint64_t>(*n <= 0 ? 0 : static_cast<uint64_t>(std::trunc(*n)));
}

Result<std::optional<uint64_t>> arg_reported_count(const nlohmann::json& args, std::string_view name) {
  HX_ASSIGN(auto n, arg_number_at_most(args, name, kArgCountMax));
  // Unlike arg_count, a negative number counts as not reported instead of 0, and fractions are
  // rounded: 2.5 gives 3 here and 2 there.
  if (!n || *n < 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(std::llround(*n)));
}

bool arg_flag(const nlohmann::json& args, std::string_view name) {
  const auto* v = arg_value(args, name);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  // Only these exact lower-case words mean true. Any other text is false, and so is the number 1,
  // which is neither a boolean nor a text.
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::vector<std::string> arg_list(const nlohmann::json& args, std::string_view name) {
  std::vector<std::string> out;
  const auto* v = arg_value(args, name);
  if (!v || !v->is_string()) return out;
  std::string_view text = v->get_ref<const std::string&>();
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, substr takes the whole rest, so the last piece is stored before the loop
    // ends. Blank pieces are dropped: `a, ,b` gives `a` and `b`.
    auto piece = base::trim_unicode_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Unlike arg_str, this hands back an empty text, so callers can tell an empty `kind` from a
// missing one.
std::optional<std::string> arg_kind(const nlohmann::json& args) {
  const auto* v = arg_value(args, "kind");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A failed lookup passes its own error on; only a lookup that finds nothing becomes the
// not-registered error.
Result<Repo> resolve_repo_arg(const seam::TenantStore& store, const nlohmann::json& args) {
  HX_ASSIGN(std::string name, arg_required_str(args, "repo"));
  HX_ASSIGN(auto found, find_repo(store, name));
  if (!found) return fail(repo_not_registered_error(name));
  return std::move(*found);
}

// Unknown names are refused first, then each parameter is checked in declared order, its type
// before its presence. Arguments that are no object skip the first step and read as if nothing was
// given.
Status check_op_args(const OpSpec& op, const nlohmann::json& args) {
  if (args.is_object()) {
    std::vector<std::string> unknown;
    const bool has_from = op_declares(op, "from");
    for (const auto& [k, v] : args.items()) {
      // An op that declares only `from` may still be called with `change`, since
      // resolve_change_args can find the branch from it. `tenant` is let through for every op.
      if (op_declares(op, k) || (k == "change" && has_from) || k == "tenant") continue;
      unknown.push_back(fmt::format("`{}`", k));
    }
    // All unknown names are gathered before answering, so one reply lists them all.
    if (!unknown.empty())
      return fail("`{}` takes no {}; it takes: {}", op.name, core::joined(unknown, ", "),
                  describe_op_params(op));
  }
  // For these two ops an empty text is a value of its own, so it satisfies a required parameter.
  const bool empty_counts = op.name == "set_limits" || op.name == "set_host_limits";
  for (const auto& p : op.params) {
    // `cloud_binds` reads any `days` it is given: what is not a whole
    // number reads a week.
    const bool any_value = op.name == "cloud_binds" && p.name == "days";
    // Null skips the type check and is then treated as not given by the presence check below.
    if (const auto* v = arg_value(args, p.name); v && !v->is_null() && !any_value) {
      const std::string_view types = detail_op_args::checked_type(p);
      if (!detail_op_args::of_types(*v, types))
        return fail("`{}` is {}", p.name, detail_op_args::type_words(types));
    }
    if (!p.required) continue;
    if (detail_op_args::given(args, p.name, empty_counts)) continue;
    // A required `from` is excused when `change` is there, because the branch can be looked up
    // from the change later.
    if (p.name == "from" && arg_value(args, "change")) continue;
    return fail("`{}` is required ({}); `{}` takes: {}", p.name, p.help, op.name, describe_op_params(op));
  }
  return ok();
}

Result<ChangeRef> parse_change_ref(std::string_view given) {
  const auto text = base::trim_unicode_space(given);
  ChangeRef out;
  std::string_view number = text;
  // `owner/name#741` gives both repo and number; `#741` and `741` leave the repo unset.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    auto repo = base::trim_unicode_space(text.substr(0, hash));
    number = text.substr(hash + 1);
    if (!repo.empty()) out.repo = std::string(repo);
  }
  auto n = base::decimal_whole(number);
  if (!n) return fail("`{}` is not a change: write `owner/name#741`, `#741` or `741`", given);
  if (out.repo) {
    // Exactly one slash with text on both sides is required, so `name#741`, `/name#741` and
    // `a/b/c#741` are all refused.
    const auto slash = out.repo->find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == out.repo->size() ||
        out.repo->find('/', slash + 1) != std::string::npos)
      return fail("`{}` is not a change: the repo is `owner/name`", given);
  }
  out.change = *n;
  return out;
}

// Works only on the moves it is given and returns a changed copy of `args`. The change is found by
// its number or, failing that, by its branch; then the repo, and for ops that take one the `from`
// branch, are filled in.
Result<nlohmann::json> resolve_change_args_in(const std::vector<MoveView>& moves, const OpSpec& op,
                                              const nlohmann::json& args) {
  if (!op_takes_change(op)) return args;
  const OpParam* from_param = op_param(op, "from");
  const bool declares_from = from_param && from_param->type == "string";
  nlohmann::json out = args;
  std::optional<std::string> known = arg_str(args, "repo");
  std::optional<uint64_t> number;
  const auto* change = arg_value(args, "change");
  if (change && change->is_string() && !base::trim_unicode_space(change->get_ref<const std::string&>()).empty()) {
    HX_ASSIGN(auto ref, parse_change_ref(change->get_ref<const std::string&>()));
    if (ref.repo) {
      // A repo inside `change` fills in a missing `repo`. If both are given they must agree, so
      // neither silently wins.
      if (!known) known = ref.repo;
      else if (*known != *ref.repo) return fail("`change` is in {}, but `repo` is {}", *ref.repo, *known);
    }
    number = ref.change;
  } else {
    // A number, a blank text or no value ends up here; the last two leave `number` empty.
    HX_ASSIGN(number, arg_count(args, "change"));
  }
  const auto from = arg_str(args, "from");
  const auto branch = arg_str(args, "branch");
  // `branch` is looked up only when neither a change number nor `from` already names the work.
  if (!number && branch && !from) {
    std::vector<const MoveView*> found;
    for (const auto& m : moves)
      if (m.from == *branch && (!known || m.repo == *known)) found.push_back(&m);
    if (found.empty()) return fail("no change is on branch {} (`moves` lists them)", *branch);
    if (found.size() > 1) {
      std::vector<std::string> listed;
      for (const auto* m : found) listed.push_back(detail_op_args::move_choice(*m));
      return fail(op_ambiguous(fmt::format("branch {} is on {} changes, name one: {}", *branch, found.size(),
                                           core::joined(listed, "; "))));
    }
    known = found.front()->repo;
    // A move without a change number can only be named by its branch, so that goes on as `from`.
    if (found.front()->change) number = *found.front()->change;
    else if (out.is_object()) out["from"] = found.front()->from;
  }
  // `branch` has served its purpose by now; the op sees the result through `change`, `from` and
  // `repo`.
  if (out.is_object()) out.erase("branch");
  if (number) {
    if (out.is_object()) out["change"] = *number;
    // A `from` given by the caller is kept, and no lookup is made for it.
    if (declares_from && !arg_str(out, "from")) {
      std::vector<const MoveView*> found;
      for (const auto& m : moves)
        if (m.change == number && (!known || m.repo == *known)) found.push_back(&m);
      if (found.size() == 1) {
        if (out.is_object()) {
          out["repo"] = found.front()->repo;
          out["from"] = found.front()->from;
        }
        return out;
      }
      if (found.empty()) {
        // `explain` with a `cause` may go on without a matching open change.
        if (op.name == "explain" && arg_str(args, "cause")) return out;
        const std::string suffix = known ? fmt::format(" in {}", *known) : std::string();
        const std::string lister =
            known ? fmt::format("halvorix call moves --repo {}", *known) : std::string("halvorix call moves");
        // resolve_change_args recognises this failure by its opening words `no change #`, so
        // rewording the message would switch off its search among landed changes.
        auto e = core::api_error(core::ApiErrorKind::NotFound, "not_found", fmt::format("no change #{}{}", *number, suffix));
        e.hint = fmt::format("no change #{}{}, or your token can't see it: `{}` lists them; what your token reaches: "
                             "`halvorix call repos`",
                             *number, suffix, lister);
        return fail(core::error_from(std::move(e)));
      }
      auto e = core::api_error(core::ApiErrorKind::Conflict, "ambiguous",
                               fmt::format("change #{} is in more than one repo", *number));
      e.hint = fmt::format("give the repo: `halvorix call {} --repo <owner/name> --change {}`", op.name, *number);
      return fail(core::error_from(std::move(e)));
    }
  }
  if (known) {
    if (out.is_object()) out["repo"] = *known;
  } else if (number && op_declares(op, "repo") && !arg_str(out, "repo")) {
    // For an op that needs a repo, the number alone is enough if one open change has it. If none
    // has, `repo` stays unset and no error is raised here.
    std::vector<const MoveView*> found;
    for (const auto& m : moves)
      if (m.change == number) found.push_back(&m);
    if (found.size() > 1) return fail("change #{} is in more than one repo: give `repo`", *number);
    if (found.size() == 1 && out.is_object()) out["repo"] = found.front()->repo;
  }
  return out;
}

namespace detail_op_args {

// The changes of that number that have landed (and so left the open
// changes), one a repo, as moves: the newest `landed` fact of each names
// its branch and target. The days are read newest first.
std::vector<MoveView> landed_moves_numbered(const seam::TenantStore& store, uint64_t number,
                                            const std::optional<std::string>& repo) {
  std::vector<MoveView> out;
  // The facts are a fallback: an unreadable list of days gives no moves and an unreadable day is
  // skipped, so the caller keeps its first error.
  auto days = core::list_fact_days(store);
  if (!days) return out;
  for (auto day = days->rbegin(); day != days->rend(); ++day) {
    auto read = core::read_facts_day(store, *day);
    if (!read) continue;
    for (auto f = read->facts.rbegin(); f != read->facts.rend(); ++f) {
      if (f->kind != "landed" || !f->data.is_object() || (repo && f->repo != *repo)) continue;
      const auto change = f->data.find("change");
      const auto branch = f->data.find("branch");
      const auto to = f->data.find("to");
      if (change == f->data.end() || !change->is_number_unsigned() || change->get<uint64_t>() != number) continue;
      if (branch == f->data.end() || !branch->is_string() || branch->get_ref<const std::string&>().empty()) continue;
      // Reading runs from newest to oldest, so the first fact met for a repo is its latest landing
      // and older ones are passed over.
      if (std::any_of(out.begin(), out.end(), [&](const MoveView& m) { return m.repo == f->repo; })) continue;
      MoveView m;
      m.repo = f->repo;
      m.from = branch->get<std::string>();
      if (to != f->data.end() && to->is_string()) m.to = to->get<std::string>();
      m.change = number;
      // The head comes from the fact's own `change` field, which is not the change number held
      // under the same name in its data.
      m.head = f->change;
      m.state = "landed";
      out.push_back(std::move(m));
    }
    // With a repo given there is at most one match, so older days need no reading. Without one,
    // every day is read, since another repo may have landed the same number.
    if (repo && !out.empty()) break;
  }
  return out;
}

}  // namespace detail_op_args

// Resolves against the open moves first, and tries a second time with landed ones only when that
// fails for want of the change.
Result<nlohmann::json> resolve_change_args(TenantService& service, const OpSpec& op, const nlohmann::json& args) {
  if (!op_declares(op, "from") && !op_declares(op, "change")) return args;
  // The moves are read only to find a change named by its number or its
  // branch; a call naming `repo` and `from` is passed on as it is.
  const bool names_change = arg_value(args, "change") != nullptr || arg_value(args, "branch") != nullptr;
  std::vector<MoveView> moves = names_change ? open_work_items(service) : std::vector<MoveView>{};
  auto out = resolve_change_args_in(moves, op, args);
  // A read about a change that has landed: its change is no longer open,
  // and the facts of its landing name its branch.
  if (out || op_changes_state(op) || !out.error().to_string().starts_with("no change #")) return out;
  // The failed attempt returns only an error, so the number is read from the arguments again, in
  // either of its two forms.
  const std::optional<uint64_t> number = [&]() -> std::optional<uint64_t> {
    const auto* change = arg_value(args, "change");
    if (change && change->is_string()) {
      auto ref = parse_change_ref(change->get_ref<const std::string&>());
      return ref ? std::optional<uint64_t>(ref->change) : std::nullopt;
    }
    auto counted = arg_count(args, "change");
    return counted ? *counted : std::nullopt;
  }();
  if (!number) return out;
  std::optional<std::string> repo = arg_str(args, "repo");
  if (const auto* change = arg_value(args, "change"); !repo && change && change->is_string())
    if (auto ref = parse_change_ref(change->get_ref<const std::string&>()); ref && ref->repo) repo = ref->repo;
  std::vector<MoveView> landed = detail_op_args::landed_moves_numbered(service.tenant_store(), *number, repo);
  if (landed.empty()) return out;
  moves.insert(moves.end(), std::make_move_iterator(landed.begin()), std::make_move_iterator(landed.end()));
  // The first pass found no open change of this number in the repo asked for, so a match now comes
  // from the landed ones. If several repos landed that number and none was named, the usual
  // ambiguity error results.
  return resolve_change_args_in(moves, op, args);
}

Result<TokenHolder> apply_agent_arg(const seam::TenantStore& store, const TokenHolder& token,
                                    const nlohmann::json& args) {
  auto agent = arg_str(args, "agent");
  // Without an `agent`, or with the token's own name, the token passes through unchanged.
  if (!agent || *agent == token.who) return token;
  if (!detail_op_args::agent_name_ok(*agent))
    return fail("`agent` is a name of at most 64 letters, digits, `-`, `_` or `.`, not `{}`", *agent);
  HX_ASSIGN(auto seen, read_agent_host(store, *agent));
  if (seen) {
    // The recorded `via` names the token behind an agent, with `who` standing in when there is
    // none. If `bot-1` was seen via `ci`, the token `ci` may use that name and others are denied;
    // a name with no record is open.
    const std::string& holder = seen->via ? *seen->via : seen->who;
    if (holder != token.who)
      return fail(op_denied(fmt::format("the agent {} calls through another token ({}): pick a name of your own",
                                        *agent, holder)));
  }
  // Only the name changes in the copy; everything else, such as the scopes, stays that of the
  // token.
  TokenHolder caller = token;
  caller.who = *agent;
  return caller;
}

Status check_branch_name(std::string_view text) {
  // The emptiness test must come first, as front and back need at least one character.
  // `feature/x-1` passes, while `-x`, `a/` and `a..b` are refused.
  bool ok = !text.empty() && text.front() != '-' && text.front() != '.' && text.front() != '/' &&
            text.back() != '/' && text.find("..") == std::string_view::npos;
  for (char c : text) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
  }
  if (!ok) return fail("`{}` is not a branch name", text);
  return {};
}

// The shorter id must be a prefix of the longer one, and both need at least 7 characters.
// `abc1234` matches `abc1234def`, but `abc123` matches nothing, not even itself. Letter case
// counts.
bool same_commit(std::string_view a, std::string_view b) {
  if (a.size() <= 6 || b.size() <= 6) return false;
  return a.size() <= b.size() ? b.starts_with(a) : a.starts_with(b);
}

core::Attempt* match_record_sha(core::Attempt* record, std::string_view id) {
  // The order matters: the null test guards the record, and the test of `pushed` guards reading
  // it. A record with `host` set never matches; otherwise the caller's own pointer comes back.
  if (!record || !record->pushed || record->host || !same_commit(*record->pushed, id)) return nullptr;
  return record;
}

}  // namespace halvorix::daemon
