// `halvorix backend`: the operator's install backends, one kind and a few
// `field=value` items each, through the install's backend ops. A backend's
// key is asked for without echo on a terminal, else read from standard
// input one line per secret field; never taken from the argument list.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "cli/answer_text.hpp"
#include "cli/arms.hpp"
#include "cli/host_op.hpp"
#include "cli/login.hpp"
#include "config/backend_setup.hpp"

namespace halvorix::cli {

namespace detail_backend_arms {

using nlohmann::json;


void set_tty_echo(bool on) {
  bound::Command c("sh", {"-c", on ? "stty echo </dev/tty" : "stty -echo </dev/tty"});
  (void)bound::run_bounded_no_input(c, std::chrono::seconds(5));
}

Result<json> parse_backend_fields(const config::BackendKindSpec& kind, const std::vector<std::string>& items) {
  json fields = json::object();
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return fail("`{}` is not field=value", item);
    std::string_view name_part = std::string_view(item).substr(0, eq);
    while (name_part.starts_with("--")) name_part.remove_prefix(2);
    std::string name(name_part);
    for (char& c : name)
      if (c == '-') c = '_';
    for (const config::SetupField& f : kind.fields)
      if (f.key == name && f.input == config::FieldInput::key_part)
        return fail("{} is part of the key: it is asked for, or read from stdin, never given in the command line",
                    f.label);
    fields[name] = item.substr(eq + 1);
  }
  HX_TRY(config::check_backend_field(kind, fields));
  return fields;
}

Status ask_secret_fields(const config::BackendKindSpec& kind, json& fields) {
  for (const config::SetupField& f : kind.fields) {
    if (f.input != config::FieldInput::key_part) continue;
    std::string line;
    if (::isatty(0)) {
      fmt::print(stderr, "{} ({}): ", f.label, f.help);
      if (std::fflush(stderr) != 0) return fail("writing the prompt failed");
      set_tty_echo(false);
      std::getline(std::cin, line);
      const bool bad = std::cin.bad();
      set_tty_echo(true);
      fmt::print(stderr, "\n");
      if (bad) return fail("reading standard input failed");
    } else {
      std::getline(std::cin, line);
      if (std::cin.bad()) return fail("reading standard input failed");
    }
    const std::string value(base::trim_unicode_space(line));
    if (value.empty()) return fail("no {} given", f.label);
    fields[std::string(f.key)] = value;
  }
  return ok();
}

// The line of what an add, an edit or a removal did (an answer of another
// shape: a member a line).
std::vector<std::string> changed_lines(const json& answer) {
  using base::json_text_member;
  if (!answer.is_object()) return answer_lines(answer);
  if (answer.contains("added"))
    return {fmt::format("added {} ({}), compute id {}", json_text_member(answer, "added"),
                        json_text_member(answer, "kind"), json_text_member(answer, "id"))};
  if (answer.contains("edited")) {
    const std::string key = json_text_member(answer, "key");
    return {fmt::format("edited {} (compute id {}){}", json_text_member(answer, "edited"),
                        json_text_member(answer, "id"),
                        key == "kept" || key == "replaced" ? fmt::format("; its key {}", key) : std::string())};
  }
  if (answer.contains("removed")) return {fmt::format("removed {}", json_text_member(answer, "removed"))};
  return answer_lines(answer);
}

void print_changed(const json& answer) { print_answer(stdout, answer, changed_lines(answer)); }

std::string list_line(const json& b) {
  const bool off = b.is_object() && b.contains("enabled") && b["enabled"].is_boolean() && !b["enabled"].get<bool>();
  const json status = b.is_object() && b.contains("status") ? b["status"] : json();
  std::string state = base::json_text_member(status, "state");
  const std::string said = base::json_text_member(status, "said");
  if (!said.empty()) state = fmt::format("{} ({})", state, said);
  const json breaker = b.is_object() && b.contains("breaker") ? b["breaker"] : json();
  const bool open = breaker.is_object() && breaker.contains("open") && breaker["open"] == true;
  std::string capacity = "headroom";
  if (b.is_object() && b.contains("capacity") && b["capacity"].is_number_unsigned() && b["capacity"].get<uint64_t>() > 0)
    capacity = std::to_string(b["capacity"].get<uint64_t>());
  std::string list;
  if (b.is_object() && b.contains("fields") && b["fields"].is_object())
    for (const auto& [name, value] : b["fields"].items())
      if (value.is_string() && !value.get<std::string>().empty())
        list += (list.empty() ? "" : " ") + fmt::format("{}={}", name, value.get<std::string>());
  return fmt::format("{}\t{}\t{}\t{}key {}\t{}\tbreaker {}\tcapacity {}{}", base::json_text_member(b, "name"), base::json_text_member(b, "id"),
                     base::json_text_member(b, "label"), off ? "off\t" : "", base::json_text_member(b, "key"), state, open ? "open" : "closed",
                     capacity, list.empty() ? "" : "\t" + list);
}

Outcome backend_arm(const Cli& cli) {
  const auto& command = std::get<cmd::Backend>(cli.command);
  // The install is reached only once the command line itself reads.
  std::optional<InstallCaller> caller;
  auto call = [&](const std::string& op, const json& args) -> Result<json> {
    if (!caller) {
      HX_ASSIGN(InstallCaller made, install_caller(is_host_mode(), std::nullopt));
      caller = std::move(made);
    }
    return (*caller)(op, args);
  };
  if (std::holds_alternative<cmd::BackendList>(command.sub)) {
    HX_ASSIGN(json answer, call("backend_list", json::object()));
    const json rows = answer.is_object() && answer.contains("backends") ? answer["backends"] : json();
    if (json_output()) {
      print_answer(stdout, answer, {});
      return true;
    }
    if (!rows.is_array() || rows.empty()) {
      fmt::print("no backends: add one with `halvorix backend add <ec2|brindlow|local> <name>`\n");
      return true;
    }
    for (const json& b : rows) fmt::print("{}\n", list_line(b));
    return true;
  }
  if (const auto* add = std::get_if<cmd::BackendAdd>(&command.sub)) {
    HX_ASSIGN(const config::BackendKindSpec* kind, config::backend_kind_spec(add->kind));
    HX_ASSIGN(json fields, parse_backend_fields(*kind, add->fields));
    HX_TRY(ask_secret_fields(*kind, fields));
    HX_ASSIGN(json answer, call("backend_add", {{"fields", fields}, {"kind", add->kind}, {"name", add->name}}));
    print_changed(answer);
    return true;
  }
  if (const auto* edit = std::get_if<cmd::BackendEdit>(&command.sub)) {
    HX_ASSIGN(json listed, call("backend_list", json::object()));
    std::string kind_word;
    bool found = false;
    if (listed.is_object() && listed.contains("backends") && listed["backends"].is_array())
      for (const json& b : listed["backends"])
        if (b.is_object() && b.contains("name") && b["name"] == edit->name) {
          found = b.contains("kind") && b["kind"].is_string();
          if (found) kind_word = b["kind"].get<std::string>();
          break;
        }
    if (!found) return fail("no backend is named `{}`", edit->name);
    // A joined host is edited as the others are, though it is not set up here.
    const config::BackendKindSpec* kind = &config::joined_host_kind_spec();
    if (kind_word != kind->word) {
      HX_ASSIGN(kind, config::backend_kind_spec(kind_word));
    }
    HX_ASSIGN(json fields, parse_backend_fields(*kind, edit->fields));
    if (edit->key) HX_TRY(ask_secret_fields(*kind, fields));
    if (fields.empty()) return fail("nothing to change: give field=value, or --key");
    HX_ASSIGN(json answer, call("backend_edit", {{"fields", fields}, {"name", edit->name}}));
    print_changed(answer);
    return true;
  }
  if (const auto* remove = std::get_if<cmd::BackendRemove>(&command.sub)) {
    HX_ASSIGN(json answer, call("backend_remove", {{"name", remove->name}}));
    print_changed(answer);
    return true;
  }
  const auto& test = std::get<cmd::BackendTest>(command.sub);
  HX_ASSIGN(json answer, call("backend_test", {{"name", test.name}}));
  const json status = answer.is_object() && answer.contains("status") ? answer["status"] : json();
  const std::string state = base::json_text_member(status, "state");
  const std::string said = base::json_text_member(status, "said");
  print_answer(stdout, answer, {fmt::format("{}: {}{}", test.name, state, said.empty() ? "" : ": " + said)});
  return state == "connected";
}

}  // namespace detail_backend_arms

void add_backend_arms(HandlerTable& table) {
  for (const char* path : {"backend list", "backend add", "backend edit", "backend remove", "backend test"})
    table[path] = detail_backend_arms::backend_arm;
}

}  // namespace halvorix::cli
