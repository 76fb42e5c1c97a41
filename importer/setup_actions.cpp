/*
 * Decides what becomes of a `uses:` step by the action's name. substitute_with_values prepares the
 * step's inputs, and import_toolchain_requires then compares the lowercased name with the known
 * actions, handing checkout, Python and Rust to helpers that read more of the inputs. The answer
 * carries the tools to require, a note for the report, sometimes a command that does the action's
 * work, and how the step was carried over. An action that matches nothing ends as not mapped, so
 * it shows up in the report.
 */
#include "importer/setup_actions.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "importer/substitution.hpp"
#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

// Scalars come out as strings, while maps and lists are copied unchanged and keys are not
// substituted. A missing `with`, or one that is not a mapping, gives a null value. What
// substitution puts in `left` is discarded, so nothing is reported from here.
base::YamlValue substitute_with_values(const base::YamlValue* with, const EvalContext& ctx) {
  if (!with || !with->untagged().is_mapping()) return base::YamlValue();
  const base::YamlValue& m = with->untagged();
  base::YamlValue out = base::YamlValue::mapping();
  for (size_t i = 0; i < m.size(); ++i) {
    std::vector<std::string> left;
    if (auto text = yaml_scalar_text(m.value(i)))
      out.append(m.key(i), base::YamlValue::string(join_pieces(substitute_expressions(*text, ctx, left))));
    else
      out.append(m.key(i), m.value(i));
  }
  return out;
}

// Reads digits up to the first other character, after dropping leading v's: "v18.2" for node gives
// "node18". A range such as ">=18" starts with no digit and gives plain "node".
std::string tool_requirement(std::string_view name, std::optional<std::string_view> version) {
  std::string out(name);
  if (!version) return out;
  std::string_view v = *version;
  while (v.starts_with('v')) v.remove_prefix(1);
  for (char c : v) {
    if (c < '0' || c > '9') break;
    out += c;
  }
  return out;
}

namespace detail_setup_actions {

SetupResult mapped(std::vector<std::string> requires_, std::string note) {
  return {.requires_ = std::move(requires_), .note = std::move(note)};
}
// Leaves the requirements and the command empty, so the step contributes just its report line.
SetupResult plain(std::string note, LineHow how) { return {.note = std::move(note), .how = how}; }

SetupResult requires_one(std::string name) {
  return mapped({name}, fmt::format("requires: [{}]", name));
}

// Having a `ref`, `repository` or `path` settles the matter whatever its value, and submodules and
// LFS are then not looked at. Otherwise those two become git commands in that order.
SetupResult checkout(const base::YamlValue& with) {
  for (std::string_view key : {"ref", "repository", "path"})
    if (yaml_get_text(&with, key))
      return plain(
          "checkout of another ref, repository or path: Halvorix checks out the tested commit only; fetch the other "
          "one in a `run:` step",
          LineHow::not_mapped);
  std::vector<std::string> commands, requires_;
  const auto submodules = yaml_get_text(&with, "submodules");
  // An absent input compares unequal to both words, so it adds no command.
  if (submodules == "true") commands.emplace_back("git submodule update --init");
  else if (submodules == "recursive") commands.emplace_back("git submodule update --init --recursive");
  if (yaml_get_text(&with, "lfs") == "true") {
    commands.emplace_back("git lfs pull");
    requires_.emplace_back("git-lfs");
  }
  SetupResult out = mapped(std::move(requires_), "native: every check runs in the tested commit's tree");
  if (!commands.empty()) {
    out.note += fmt::format("; then `{}`", core::joined(commands, " && "));
    // The same commands twice: joined by `&&` on one line for the note, and by line ends for the
    // script.
    out.command = core::joined(commands, "\n");
  }
  return out;
}

SetupResult python(const base::YamlValue& with) {
  const auto version = yaml_get_text(&with, "python-version");
  std::string req = tool_requirement("python", version ? std::optional<std::string_view>(*version) : std::nullopt);
  // Without leading digits in the version the requirement would be bare `python`; `python3` is
  // asked for instead. "3.12" also ends as `python3`, and its minor survives only in the note.
  if (req == "python") req = "python3";
  if (version && version->find('.') != std::string::npos)
    return mapped({req}, fmt::format("requires: [{}] (GitHub pinned {}; the minor is the backend's python)", req,
                                     *version));
  return mapped({req}, fmt::format("requires: [{}]", req));
}

// The toolchain comes from the `toolchain` input, else from the text after `@`, else it is
// "stable". `@stable` is mapped; `@1.75` names a fixed toolchain, so it is reported as not mapped,
// with cargo still required.
SetupResult rust(std::string_view uses, const base::YamlValue& with) {
  std::string toolchain;
  if (auto t = yaml_get_text(&with, "toolchain")) {
    toolchain = *t;
  } else if (size_t at = uses.find('@'); at != std::string_view::npos) {
    std::string_view rest = uses.substr(at + 1);
    toolchain = std::string(rest.substr(0, rest.find('@')));
  } else {
    toolchain = "stable";
  }
  std::vector<std::string> requires_{"cargo"};
  // Components may be a list or one text with commas: "rustfmt, clippy" adds cargo-fmt and
  // cargo-clippy. Other components add no requirement.
  for (const std::string& item : yaml_text_list(yaml_get(&with, "components")))
    for (std::string_view part : base::split_at(item, ',')) {
      part = base::trim_unicode_space(part);
      if (part == "rustfmt") requires_.emplace_back("cargo-fmt");
      else if (part == "clippy") requires_.emplace_back("cargo-clippy");
    }
  // Comes before the toolchain is judged, so a step with targets gets this note whatever its
  // toolchain, and no requirements.
  if (yaml_get(&with, "targets") || yaml_get(&with, "target"))
    return plain("rust targets: install them on the backend (a check never installs software); then remove this line",
                 LineHow::not_mapped);
  // A leading v is taken as a release tag of the action, as in `@v1`, and not as a toolchain to
  // pin.
  if ((!toolchain.empty() && (toolchain == "stable" || toolchain.starts_with('v'))) ||
      uses.find('@') == std::string_view::npos)
    return mapped(requires_, fmt::format("requires: [{}] (the toolchain is rust-toolchain.toml's, else the backend's "
                                         "stable)",
                                         core::joined(requires_, ", ")));
  SetupResult out = mapped(std::move(requires_),
                           fmt::format("toolchain `{}`: the backend's rustup reads rust-toolchain.toml; pin `{}` there",
                                       toolchain, toolchain));
  out.how = LineHow::not_mapped;
  return out;
}

}  // namespace detail_setup_actions

// The tests run from top to bottom and the first match returns. `uses` is passed to rust() whole,
// because the part after `@` may be the toolchain.
SetupResult import_toolchain_requires(std::string_view uses, const base::YamlValue& with) {
  using namespace detail_setup_actions;
  // "Swatinem/rust-cache@v2" becomes "swatinem/rust-cache". Names compared with `key` therefore
  // have to be written in lower case, or they would never match.
  const std::string key = base::ascii_lower(uses.substr(0, uses.find('@')));
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (key == n) return true;
    return false;
  };
  if (key.starts_with("./") || key.starts_with("docker://"))
    return plain("a local or Docker action has no native equivalent: write its commands as a `run:` step",
                 LineHow::not_mapped);
  // The comparison is exact, so an action's sub-paths need entries of their own.
  if (is({"actions/cache", "actions/cache/save", "actions/cache/restore", "swatinem/rust-cache",
          "mozilla-actions/sccache-action"}))
    return plain("native: warm work dirs per backend, and a result reused by its key", LineHow::mapped);
  if (key == "ruby/setup-ruby") {
    if (yaml_get_text(&with, "bundler-cache") == "true") {
      // With `bundler-cache` the action installs the gems itself, so the install has to be carried
      // over as a command.
      SetupResult out = mapped({"ruby", "bundle"}, "requires: [ruby, bundle]; then `bundle install` (bundler-cache)");
      out.command = "bundle install";
      return out;
    }
    return requires_one("ruby");
  }
  if (key == "actions/setup-go") return requires_one("go");
  if (key == "actions/checkout") return checkout(with);
  if (key == "pnpm/action-setup") return requires_one("pnpm");
  if (key == "oven-sh/setup-bun") return requires_one("bun");
  if (key == "actions/setup-node") {
    const auto version = yaml_get_text(&with, "node-version");
    const std::string req = tool_requirement("node", version ? std::optional<std::string_view>(*version) : std::nullopt);
    return mapped({req}, fmt::format("requires: [{}] (placed on a backend that has it; `cache:` is native: warm work "
                                     "dirs)",
                                     req));
  }
  if (key == "actions/setup-java") return requires_one("java");
  if (key == "actions/setup-python") return python(with);
  if (key == "actions/setup-dotnet") return requires_one("dotnet");
  if (is({"actions-rs/toolchain", "dtolnay/rust-toolchain", "actions-rust-lang/setup-rust-toolchain"}))
    return rust(uses, with);
  if (key == "actions/upload-artifact")
    return plain("does not change the check result; Halvorix keeps the check's log (`halvorix log`), not its files",
                 LineHow::dropped);
  // Unlike an upload, which is dropped, a download may bring files that later steps read, so
  // leaving it out can change the result.
  if (key == "actions/download-artifact")
    return plain("Halvorix keeps no artifacts between checks: build what this check needs in it", LineHow::not_mapped);
  if (is({"codecov/codecov-action", "coverallsapp/github-action"}))
    return plain("a coverage upload does not change the check result", LineHow::dropped);
  return plain("no native equivalent: write what it does as a `run:` step", LineHow::not_mapped);
}

}  // namespace halvorix::importer
