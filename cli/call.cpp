#include "cli/call.hpp"
#include "exec/runner_text.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/json_read.hpp"
#include "cli/answer_text.hpp"
#include "cli/ci_run.hpp"
#include "cli/client/install_client.hpp"
#include "cli/client/login_choice.hpp"
#include "cli/client/text_cut.hpp"
#include "cli/home.hpp"
#include "cli/host_op.hpp"
#include "cli/login.hpp"
#include "cli/op_list.hpp"
#include "forge/forge_helpers.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::cli {

namespace detail_call {

struct SecretParam {
  std::string_view op;
  std::string_view param;
  bool may_be_absent;
};

constexpr SecretParam kSecretParams[] = {
    {"set_secret", "value", true},           {"set_host_secret", "value", false}, {"backend_add", "fields", true},
    {"backend_edit", "fields", true},        {"set_forge_token", "token", false}, {"account_add", "password", false},
    {"account_password", "password", false}, {"webhook_secret", "secret", true},
};

const SecretParam* secret_of(std::string_view op) {
  for (const auto& s : kSecretParams)
    if (s.op == op) return &s;
  return nullptr;
}

bool has_param(const daemon::OpSpec& op, std::string_view name) { return daemon::op_param(op, name) != nullptr; }

bool takes_change(const daemon::OpSpec& op) { return daemon::op_takes_change(op); }

// Whether the op names its change by a branch, and so takes --change and
// --branch in place of --from.
bool from_is_branch(const daemon::OpSpec& op) {
  const daemon::OpParam* from = daemon::op_param(op, "from");
  return from && from->type == "string";
}

// Whether a call made in a checkout is about the checkout's change. `watch`'s
// `from` only narrows what it reports: in a checkout it still watches them all.
bool checkout_names_change(const daemon::OpSpec& op) { return op.name != "watch" && takes_change(op); }

std::string dashes_to_underscores(std::string s) {
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}

std::string underscores_to_dashes(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

bool is_json_word(const std::vector<std::string>& words) {
  if (words.size() != 1) return false;
  if (words[0] == "-") return true;
  std::string_view w = words[0];
  while (!w.empty() && std::isspace((unsigned char)w.front())) w.remove_prefix(1);
  return w.starts_with("{");
}

bool json_text(std::string_view text) {
  while (!text.empty() && std::isspace((unsigned char)text.front())) text.remove_prefix(1);
  return text.starts_with("{");
}

Error secret_error(std::string_view param, std::string_view op) {
  return Error::make("`{}` is a secret: give it on stdin, never in argv (`halvorix call {} … < file`)", param, op);
}

// After leading "#": an optional sign and digits that fit 64 bits.
std::optional<nlohmann::json> whole_number(std::string_view text) {
  while (text.starts_with("#")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (text.front() != '-') {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return nlohmann::json(u);
  }
  int64_t i = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return nlohmann::json(i);
}

std::optional<nlohmann::json> decimal_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || std::isspace((unsigned char)s.front())) return std::nullopt;
  if (!std::isfinite(v)) return nlohmann::json(nullptr);
  return nlohmann::json(v);
}

// Whether a parameter's type (one word, or alternatives "string|array")
// allows this JSON type word.
bool type_allows(std::string_view type, std::string_view word) {
  while (!type.empty()) {
    const size_t bar = type.find('|');
    if (type.substr(0, bar) == word) return true;
    if (bar == std::string_view::npos) break;
    type.remove_prefix(bar + 1);
  }
  return false;
}

// A flag's value for a parameter that takes an object or a list: its JSON
// text. Where the parameter also takes a text, only a value written as an
// object or a list is read as JSON; none when the value stays a text.
Result<std::optional<nlohmann::json>> json_flag_value(std::string_view flag, std::string_view type,
                                                      const std::string& value) {
  const bool object = type_allows(type, "object");
  const bool array = type_allows(type, "array");
  if (!object && !array) return std::optional<nlohmann::json>();
  std::string_view text = trim_blank(value);
  const bool looks = (object && text.starts_with('{')) || (array && text.starts_with('['));
  if (!looks && type_allows(type, "string")) return std::optional<nlohmann::json>();
  const std::string_view wanted = object && array ? "a JSON object or list" : object ? "a JSON object" : "a JSON list";
  const std::string_view example = object ? R"('{"key": "value"}')" : R"('["a", "b"]')";
  auto parsed = base::json_value_from_str(text);
  if (!parsed || !((object && parsed->is_object()) || (array && parsed->is_array())))
    return fail("--{} takes {}, as `--{} {}`{}", flag, wanted, flag, example,
                parsed ? std::string() : ": " + parsed.error().to_string());
  return std::optional<nlohmann::json>(std::move(*parsed));
}

Result<nlohmann::json> parse_json_args(std::string_view text) {
  auto v = base::json_value_from_str(text);
  if (!v) return fail(std::move(v).error().context("args are JSON"));
  return std::move(*v);
}

std::string cut_line_end(std::string text) {
  if (text.ends_with("\n")) {
    text.pop_back();
    if (text.ends_with("\r")) text.pop_back();
  }
  return text;
}

std::string_view example_value(const daemon::OpParam& p) {
  static constexpr std::pair<std::string_view, std::string_view> kByName[] = {
      {"to", "main"},        {"id", "a1b2c3"},      {"at", "1700000000"}, {"who", "alice"},
      {"repo", "acme/web"},  {"from", "my-branch"}, {"base", "main"},     {"name", "alice"},
      {"days", "7"},         {"tail", "20"},        {"wait", "25"},       {"check", "test"},
      {"scope", "read"},     {"limit", "20"},       {"hours", "24"},      {"since", "1700000000"},
      {"branch", "my-branch"}, {"tenant", "acme"},  {"author", "alice"},
  };
  for (const auto& [name, example] : kByName)
    if (name == p.name) return example;
  if (p.type == "number") return "1.5";
  if (p.type == "integer") return "1";
  if (p.type == "object") return R"('{"key": "value"}')";
  if (p.type == "array") return R"('["make", "test"]')";
  return "text";
}

// Standard input, whole; none from a terminal unless asked for.
std::optional<std::string> read_process_stdin(bool even_from_terminal) {
  if (!even_from_terminal && ::isatty(0)) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return text;
}

// The checkout's repo and branch for an operation that takes a change.
void checkout_defaults(const daemon::OpSpec& op, nlohmann::json& args) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return;
  if (has_param(op, "repo") && (!args.contains("repo") || args["repo"].is_null())) {
    auto remotes = git_remotes(dir);
    std::stable_partition(remotes.begin(), remotes.end(), [](const auto& r) { return r.first == "origin"; });
    for (const auto& [name, address] : remotes)
      if (auto repo = repo_from_remote(address)) {
        args["repo"] = *repo;
        break;
      }
  }
  for (const char* k : {"change", "from", "branch"})
    if (args.contains(k) && !args[k].is_null()) return;
  if (auto branch = zazo::run_git(dir, {"symbolic-ref", "--short", "HEAD"}); branch && !trim_blank(*branch).empty())
    args["branch"] = std::string(trim_blank(*branch));
}

Outcome raw_artifact(bool host_mode, const std::optional<std::string>& tenant, nlohmann::json args) {
  args.erase("raw");
  args["offset"] = 0;
  HX_ASSIGN(InstallCaller call, install_caller(host_mode, tenant));
  for (;;) {
    HX_ASSIGN(nlohmann::json page, call("artifact", args));
    if (!page.is_object() || !page.contains("data") || !page["data"].is_string())
      return fail("the answer carried no `data`");
    auto bytes = exec::decode_base64(page["data"].get<std::string>());
    if (!bytes) return fail("the answer's `data` is not base64");
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    if (auto next = base::json_whole(base::json_member(page, "next"))) {
      args["offset"] = *next;
      continue;
    }
    std::fflush(stdout);
    return true;
  }
}

}  // namespace detail_call

using namespace detail_call;

Result<bool> parse_bool_value(std::string_view flag, std::string_view value) {
  std::string lower(value);
  for (char& c : lower) c = char(std::tolower((unsigned char)c));
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return fail("--{} takes true or false, not `{}`", flag, value);
}

Status apply_change_ref(nlohmann::json& args, const daemon::ChangeRef& ref) {
  if (ref.repo) {
    if (args.contains("repo") && args["repo"].is_string() && args["repo"].get<std::string>() != *ref.repo)
      return fail("the change is in {}, but --repo is {}", *ref.repo, args["repo"].get<std::string>());
    args["repo"] = *ref.repo;
  }
  args["change"] = ref.change;
  return ok();
}

std::string param_default_text(const daemon::OpParam& p) {
  if (p.required) return "none";
  std::string_view help = p.help;
  std::optional<std::string_view> found;
  if (size_t mark = help.find("(default)"); mark != std::string_view::npos) {
    std::string_view before = help.substr(0, mark);
    size_t b2 = before.rfind('`');
    if (b2 != std::string_view::npos && b2 > 0) {
      size_t b1 = before.rfind('`', b2 - 1);
      if (b1 != std::string_view::npos) found = before.substr(b1 + 1, b2 - b1 - 1);
    }
  } else if (size_t at = help.find("default"); at != std::string_view::npos) {
    std::string_view rest = help.substr(at + 7);
    while (rest.starts_with(":")) rest.remove_prefix(1);
    while (!rest.empty() && std::isspace((unsigned char)rest.front())) rest.remove_prefix(1);
    if (rest.starts_with("`")) {
      rest.remove_prefix(1);
      found = rest.substr(0, rest.find('`'));
    } else {
      found = trim_blank(rest.substr(0, rest.find_first_of("),;")));
    }
  }
  if (found && !found->empty() && found->size() <= 60) return std::string(*found);
  return p.type == "boolean" ? "off" : "none";
}

std::string op_help_text(const daemon::OpSpec& op) {
  std::string out = fmt::format("{}: {}\n", op.name, op.help);
  const SecretParam* secret = secret_of(op.name);
  for (const daemon::OpParam& p : op.params) {
    if (secret && secret->param == p.name) {
      out += fmt::format("  {} on stdin, never a flag: {}\n", p.name, p.help);
      continue;
    }
    const std::string flag = "--" + underscores_to_dashes(std::string(p.name));
    const std::string example =
        p.type == "boolean" ? fmt::format("{0}   (or {0} true, {0} false)", flag) : fmt::format("{} {}", flag, example_value(p));
    out += fmt::format("  {} <{}>  {}; default {}\n      {}\n      e.g. {}\n", flag, p.type,
                       p.required ? "required" : "optional", param_default_text(p), p.help, example);
  }
  if (from_is_branch(op))
    out +=
        "  --change <integer>  optional\n      the PR: `owner/name#741`, `#741` or `741`, also given bare (instead of "
        "--from, and --repo when the number is one repo's); none: the checkout's branch\n      e.g. --change 123\n  "
        "--branch <string>  optional\n      the branch's one PR (409 `ambiguous` when it has several)\n      e.g. "
        "--branch fix-login\n";
  return out;
}

Result<nlohmann::json> untyped_call_args(const std::vector<std::string>& words, const StdinReader& stdin_text) {
  if (is_json_word(words)) {
    std::optional<std::string> text = words[0] == "-" ? stdin_text(false).value_or("") : words[0];
    if (json_text(*text)) return parse_json_args(*text);
  }
  nlohmann::json args = nlohmann::json::object();
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.starts_with("--")) word.remove_prefix(2);
    const size_t eq = word.find('=');
    const std::string name = dashes_to_underscores(std::string(word.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(word.substr(eq + 1));
    } else if (i + 1 < words.size() && !words[i + 1].starts_with("--")) {
      value = words[++i];
    } else {
      args[name] = true;
      continue;
    }
    if (value == "true") args[name] = true;
    else if (value == "false") args[name] = false;
    else if (auto n = whole_number(value)) args[name] = *n;
    else args[name] = value;
  }
  return args;
}

Result<nlohmann::json> typed_call_args(const daemon::OpSpec& op, const std::vector<std::string>& words,
                                       const StdinReader& stdin_text) {
  const SecretParam* secret = secret_of(op.name);
  if (is_json_word(words)) {
    const bool from_stdin = words[0] == "-";
    const std::string text = from_stdin ? stdin_text(true).value_or("") : words[0];
    if (json_text(text)) {
      HX_ASSIGN(nlohmann::json args, parse_json_args(text));
      if (secret && !from_stdin && args.is_object() && args.contains(secret->param))
        return fail(secret_error(secret->param, op.name));
      return args;
    }
  }
  nlohmann::json args = nlohmann::json::object();
  bool secret_named = false;  // named with "-": read from stdin even from a terminal
  const bool change_words = takes_change(op);
  const bool has_from = from_is_branch(op);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& raw = words[i];
    if (change_words && !raw.starts_with("-") && raw.find('=') == std::string::npos) {
      HX_ASSIGN(daemon::ChangeRef ref, daemon::parse_change_ref(raw));
      HX_TRY(apply_change_ref(args, ref));
      continue;
    }
    std::string_view word = raw;
    if (word.starts_with("--")) word.remove_prefix(2);
    const size_t eq = word.find('=');
    const std::string name = dashes_to_underscores(std::string(word.substr(0, eq)));
    std::optional<std::string> inline_value;
    if (eq != std::string_view::npos) inline_value = std::string(word.substr(eq + 1));
    // The value after "=", else the next word whatever it is (consumed).
    auto take_value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < words.size()) return words[++i];
      return std::nullopt;
    };

    if (secret && name == secret->param) {
      auto value = take_value();
      if (!value || *value != "-") return fail(secret_error(secret->param, op.name));
      secret_named = true;
      continue;
    }
    const daemon::OpParam* p = daemon::op_param(op, name);
    if (!p) {
      if (has_from && name == "change") {
        auto value = take_value();
        if (!value) return fail("--change takes a value");
        HX_ASSIGN(daemon::ChangeRef ref, daemon::parse_change_ref(*value));
        HX_TRY(apply_change_ref(args, ref));
        continue;
      }
      if (has_from && name == "branch") {
        auto value = take_value();
        if (!value) return fail("--branch takes a value");
        args["branch"] = *value;
        continue;
      }
      std::string takes;
      for (const auto& q : op.params) takes += (takes.empty() ? "" : ", ") + std::string(q.name);
      if (has_from) takes += (takes.empty() ? "" : ", ") + std::string("change");
      return fail("`{}` has no argument `{}` (it takes: {})", op.name, name, takes);
    }
    if (p->type == "boolean") {
      if (inline_value) {
        HX_ASSIGN(args[name], parse_bool_value(name, *inline_value));
      } else if (i + 1 < words.size() && !words[i + 1].starts_with("-") && words[i + 1].find('=') == std::string::npos) {
        HX_ASSIGN(args[name], parse_bool_value(name, words[++i]));
      } else {
        args[name] = true;
      }
      continue;
    }
    auto value = take_value();
    if (!value) return fail("--{} takes a value", name);
    if (p->type == "number") {
      auto n = decimal_number(*value);
      if (!n) return fail("--{} takes a number", name);
      args[name] = *n;
    } else if (p->type == "integer") {
      auto n = whole_number(*value);
      if (!n) return fail("--{} takes a whole number", name);
      args[name] = *n;
    } else {
      HX_ASSIGN(std::optional<nlohmann::json> structured, json_flag_value(underscores_to_dashes(name), p->type, *value));
      if (structured) args[name] = std::move(*structured);
      else args[name] = *value;
    }
  }
  if (secret && !(args.contains(secret->param))) {
    std::string text = cut_line_end(stdin_text(secret_named).value_or(""));
    if (!text.empty()) {
      args[secret->param] = text;
    } else if (!(secret->may_be_absent && !secret_named)) {
      return fail("no `{}` on stdin", secret->param);
    }
  }
  return args;
}

Outcome cli_call_op(const std::optional<std::string>& tenant, const std::optional<std::string>& op_word,
                    std::vector<std::string> rest) {
  std::optional<std::string> op = op_word;
  if (op == "help") {
    if (!rest.empty() && !rest.front().starts_with("-")) {
      op = rest.front();
      rest = {"--help"};
    } else {
      op.reset();
    }
  }
  if (!op) {
    fmt::print("{}", op_list_text(daemon::op_table()));
    return true;
  }
  const bool host_mode = is_host_mode();
  const daemon::OpSpec* spec = daemon::lookup_op(*op);
  if (host_mode && !spec) HX_TRY(daemon::find_op(*op));
  if (std::ranges::any_of(rest, [](const std::string& w) { return w == "-h" || w == "--help"; })) {
    if (!spec)
      fmt::print(
          "`{}` is not an operation this build knows; its help is the daemon's. Send it with arguments as flags or one "
          "JSON object.\n",
          *op);
    else
      fmt::print("{}", op_help_text(*spec));
    return true;
  }
  if (host_mode) HX_TRY(daemon_home());
  nlohmann::json args;
  if (!spec) {
    HX_ASSIGN(args, untyped_call_args(rest, read_process_stdin));
  } else {
    HX_ASSIGN(args, typed_call_args(*spec, rest, read_process_stdin));
    if (args.is_object()) {
      if (const char* agent = std::getenv("HALVORIX_AGENT"); agent && has_param(*spec, "agent") && !args.contains("agent")) {
        const std::string_view trimmed = trim_blank(agent);
        if (!trimmed.empty()) args["agent"] = std::string(trimmed);
      }
      if (checkout_names_change(*spec)) checkout_defaults(*spec, args);
    }
  }
  if (*op == "artifact" && args.is_object() && args.contains("raw") && args["raw"] == true)
    return raw_artifact(host_mode, tenant, std::move(args));
  // The op's answer is the command's: as JSON either way, on one line with `--json`.
  if (!host_mode) {
    // Written straight from the answer's bytes, in the form the answer's
    // value would be printed in.
    HX_ASSIGN(LoginInUse login, login_here(tenant));
    HX_ASSIGN(std::string text, call_install_op_text(login, *op, args, json_output() ? -1 : 2));
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    return true;
  }
  HX_ASSIGN(nlohmann::json answer, call_on_install(host_mode, tenant, *op, args));
  fmt::print("{}\n", json_output() ? answer.dump() : pretty_json(answer));
  return true;
}

}  // namespace halvorix::cli
