/*
 * Narrows a Rust test run to the crates that changed paths can affect. Cargo's JSON becomes a
 * WorkspaceMetadata, compute_test_scope gives each path to its owning package and asks
 * change_stays_in_crate whether dependents can notice the change, and the resulting TestScope
 * rewrites scripts in narrow. A module whose declaration is not found counts as reaching
 * dependents. File contents come through the caller's reader and are cached for one computation
 * only.
 */
#include "zazo/adapters/cargo_scope.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace halvorix::zazo {

namespace detail_cargo_scope {

bool any_prefix(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

std::string set_text(const std::set<std::string>& names) {
  std::string out = "{";
  bool first = true;
  for (const std::string& n : names) {
    out += first ? "" : ", ";
    first = false;
    out += '"';
    for (char c : n) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// A reader that keeps each path's answer, an absent file included.
TreeFileReader remembering(const TreeFileReader& read) {
  // Held by shared_ptr because std::function may copy the closure, and the copies must fill one
  // cache.
  auto kept = std::make_shared<std::map<std::string, std::optional<std::string>, std::less<>>>();
  return [read, kept](std::string_view path) -> std::optional<std::string> {
    if (auto it = kept->find(path); it != kept->end()) return it->second;
    std::optional<std::string> text = read ? read(path) : std::nullopt;
    kept->emplace(std::string(path), text);
    return text;
  };
}

// The declaration line of `module` in the file's lines, or none.
std::optional<size_t> declaration_of(const std::vector<std::string_view>& lines, std::string_view module) {
  // The semicolon is part of the match, so `util` finds `mod util;` but neither `mod util_net;`
  // nor an inline `mod util {`.
  const std::string wanted = fmt::format("{};", module);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = base::trim_unicode_space(lines[i]);
    // Steps over one attribute on the same line, so `#[cfg(test)] pub mod util;` still matches;
    // attributes_of picks that attribute up again.
    if (l.starts_with("#[") && l.find(']') != std::string_view::npos) l = base::trim_unicode_space(l.substr(l.find(']') + 1));
    for (std::string_view vis : {"pub(crate) ", "pub(super) ", "pub "})
      if (l.starts_with(vis)) {
        l.remove_prefix(vis.size());
        break;
      }
    if (!l.starts_with("mod ")) continue;
    if (base::trim_unicode_space(l.substr(4)) == wanted) return i;
  }
  return std::nullopt;
}

// The declaration's attributes: its own line's and the lines above it.
std::vector<std::string_view> attributes_of(const std::vector<std::string_view>& lines, size_t at) {
  std::vector<std::string_view> out;
  std::string_view own = base::trim_unicode_space(lines[at]);
  if (own.starts_with("#[") && own.find(']') != std::string_view::npos) out.push_back(own.substr(0, own.find(']') + 1));
  // Walks upward from the line above. Comments between attributes are passed over, while a blank
  // line, a lone brace or other code ends the block, so an earlier item's attributes are not taken
  // for this one's.
  for (size_t i = at; i-- > 0;) {
    std::string_view l = base::trim_unicode_space(lines[i]);
    if (l.size() < 2) break;
    if (l.starts_with("#[")) out.push_back(l);
    else if (!l.starts_with("//")) break;
  }
  return out;
}

// The pieces are views into `text`, which must outlive them. A final newline yields a last empty
// piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

bool has_word(std::string_view text, std::string_view word) {
  const auto words = base::unicode_words(text);
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool space_before(std::string_view text, size_t i) {
  if (i == 0) return true;
  // Steps back over UTF-8 continuation bytes to the start of the preceding character: for a
  // three-byte space before i = 3, start goes 2, 1, 0. The decoded length must then end exactly at
  // i.
  size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const base::Utf8Char c = base::utf8_decode_at(text, start);
  return c.ok && start + c.len == i && base::is_unicode_space(c.cp);
}

// Each whole-word "--workspace" replaced by `with`.
std::string replace_workspace(std::string_view line, std::string_view with) {
  constexpr std::string_view kWord = "--workspace";
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t found = line.find(kWord, at);
    if (found == std::string_view::npos) break;
    const size_t end = found + kWord.size();
    const bool whole = space_before(line, found) && (end == line.size() || base::unicode_space_at(line, end) > 0);
    out.append(line.substr(at, found - at));
    out.append(whole ? with : kWord);
    at = end;
  }
  out.append(line.substr(at));
  return out;
}

// The script's logical lines: a line ending in a backslash runs on.
std::vector<std::string_view> logical_lines(std::string_view script) {
  std::vector<std::string_view> out;
  size_t start = 0, at = 0;
  while (at < script.size()) {
    const size_t nl = script.find('\n', at);
    const size_t end = nl == std::string_view::npos ? script.size() : nl + 1;
    const std::string_view physical = script.substr(at, end - at);
    at = end;
    // Because `start` stays put, `cargo test \` and the line below come out as one piece, which
    // lets narrow see a `--doc` on a later line than its `--workspace`. A backslash ending the
    // script has nothing to join.
    if (base::trim_unicode_space_end(physical).ends_with('\\') && at < script.size()) continue;
    out.push_back(script.substr(start, at - start));
    start = at;
  }
  if (start < script.size()) out.push_back(script.substr(start));
  return out;
}

}  // namespace detail_cargo_scope

Result<WorkspaceMetadata> read_cargo_metadata(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context("workspace metadata"));
  }
  if (!j.is_object() || !j.contains("workspace_root") || !j["workspace_root"].is_string())
    return fail("no workspace_root");
  const std::string root = j["workspace_root"].get<std::string>();
  if (!j.contains("packages") || !j["packages"].is_array()) return fail("no packages");
  WorkspaceMetadata meta;
  for (const nlohmann::json& p : j["packages"]) {
    if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) return fail("a package with no name");
    if (!p.contains("manifest_path") || !p["manifest_path"].is_string()) return fail("no manifest_path");
    const std::string name = p["name"].get<std::string>();
    std::string_view dir = p["manifest_path"].get_ref<const std::string&>();
    // With root "/w", "/w/crates/x/Cargo.toml" becomes "crates/x/" and "/w/Cargo.toml" becomes "".
    // The closing slash keeps "crates/x/" from claiming files of "crates/xy/" in
    // compute_test_scope's prefix test.
    if (dir.starts_with(root)) dir.remove_prefix(root.size());
    while (dir.starts_with('/')) dir.remove_prefix(1);
    while (dir.ends_with("Cargo.toml")) dir.remove_suffix(10);
    WorkspacePackage package;
    package.dir = std::string(dir);
    if (p.contains("dependencies") && p["dependencies"].is_array())
      for (const nlohmann::json& d : p["dependencies"])
        if (d.is_object() && d.contains("name") && d["name"].is_string()) package.deps.insert(d["name"].get<std::string>());
    if (p.contains("targets") && p["targets"].is_array()) {
      static constexpr std::array<std::string_view, 6> kLibKinds{"lib", "rlib", "dylib", "cdylib", "staticlib",
                                                                 "proc-macro"};
      bool library = false;
      for (const nlohmann::json& t : p["targets"]) {
        if (!t.is_object() || !t.contains("kind") || !t["kind"].is_array()) continue;
        for (const nlohmann::json& k : t["kind"])
          if (k.is_string() && std::find(kLibKinds.begin(), kLibKinds.end(), k.get<std::string>()) != kLibKinds.end())
            library = true;
      }
      // A later package of the same name replaces the earlier one, so its bin_only mark has to be
      // cleared as well as set.
      if (library) meta.bin_only.erase(name);
      else meta.bin_only.insert(name);
    } else {
      // With no list of targets the package is taken to have a library, so it stays in `--lib` and
      // `--doc` runs.
      meta.bin_only.erase(name);
    }
    meta.packages.insert_or_assign(name, std::move(package));
  }
  // Outside crates are dropped only now, because a package may depend on one listed after it. What
  // remains are the edges between workspace members that dependents_closure follows.
  for (auto& [name, package] : meta.packages)
    std::erase_if(package.deps, [&](const std::string& d) { return !meta.packages.contains(d); });
  return meta;
}

bool change_stays_in_crate(std::string_view dir, std::string_view rel, const TreeFileReader& read) {
  using namespace detail_cargo_scope;
  // No other package links against these targets, so a change here needs only the crate's own
  // tests.
  if (any_prefix(rel, {"tests/", "benches/", "examples/", "src/bin/"})) return true;
  if (!rel.starts_with("src/") || !rel.ends_with(".rs") || rel.size() < 7) return false;
  std::vector<std::string> parts;
  // "src/net/tcp.rs" becomes net, tcp; the 7 is the length of "src/" and ".rs" together.
  // "src/net/mod.rs" ends up as net alone.
  for (std::string_view rest = rel.substr(4, rel.size() - 7);;) {
    const size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!parts.empty() && parts.back() == "mod") parts.pop_back();
  if (parts.empty() || (parts.size() == 1 && (parts[0] == "main" || parts[0] == "lib"))) return false;
  // Climbs towards the crate root, since a test-only ancestor makes the modules below it
  // test-only. For net::tcp it looks for `mod tcp;` in src/net.rs or src/net/mod.rs, then for `mod
  // net;` in src/lib.rs or src/main.rs.
  while (!parts.empty()) {
    const std::string& module = parts.back();
    std::vector<std::string> parents;
    if (parts.size() == 1) {
      parents = {fmt::format("{}src/lib.rs", dir), fmt::format("{}src/main.rs", dir)};
    } else {
      std::string above;
      for (size_t i = 0; i + 1 < parts.size(); ++i) above += (i ? "/" : "") + parts[i];
      parents = {fmt::format("{}src/{}.rs", dir, above), fmt::format("{}src/{}/mod.rs", dir, above)};
    }
    bool declared = false;
    for (const std::string& parent : parents) {
      const std::optional<std::string> text = read ? read(parent) : std::nullopt;
      if (!text) continue;
      const std::vector<std::string_view> lines = split_lines(*text);
      const std::optional<size_t> at = declaration_of(lines, module);
      if (!at) continue;
      const std::vector<std::string_view> attributes = attributes_of(lines, *at);
      auto any = [&](std::string_view needle) {
        return std::any_of(attributes.begin(), attributes.end(),
                           [&](std::string_view a) { return a.find(needle) != std::string_view::npos; });
      };
      // A `#[path]` attribute breaks the link between module name and file name that this lookup
      // rests on, so the change is taken to reach dependents.
      if (any("#[path")) return false;
      // Matched as text: only these two spellings mark a module as test-only, and other conditions
      // count as ordinary code.
      if (any("#[cfg(test)]") || any("#[cfg(all(test,")) return true;
      if (parts.size() == 1) return false;
      declared = true;
      break;
    }
    if (!declared) return false;
    parts.pop_back();
  }
  return false;
}

std::set<std::string> dependents_closure(const WorkspaceMetadata& meta, const std::set<std::string>& changed) {
  // Grows by rounds until one adds nothing: with b depending on a and c on b, {a} becomes {a, b},
  // then {a, b, c}. Dependency cycles end too.
  std::set<std::string> out = changed;
  while (true) {
    std::vector<std::string> added;
    for (const auto& [name, package] : meta.packages) {
      if (out.contains(name)) continue;
      if (std::any_of(package.deps.begin(), package.deps.end(), [&](const std::string& d) { return out.contains(d); }))
        added.push_back(name);
    }
    if (added.empty()) return out;
    out.insert(added.begin(), added.end());
  }
}

TestScope compute_test_scope(const WorkspaceMetadata& meta, const std::vector<std::string>& paths,
                             const TreeFileReader& read) {
  using namespace detail_cargo_scope;
  const TreeFileReader kept = remembering(read);
  std::set<std::string> changed, local;
  for (const std::string& p : paths) {
    if (p == "Cargo.lock" || p == "Cargo.toml" || p == "rust-toolchain" || p == "rust-toolchain.toml" ||
        p.starts_with(".cargo/"))
      return TestScope{ScopeEverything{fmt::format("{} changed", p)}};
    // The deepest directory wins: with packages at "" and "crates/x/", the file
    // "crates/x/src/lib.rs" belongs to the second.
    const std::pair<const std::string, WorkspacePackage>* owner = nullptr;
    for (const auto& entry : meta.packages) {
      if (!p.starts_with(entry.second.dir)) continue;
      // Equal lengths: the name that sorts last wins, as the map is walked in name order.
      if (!owner || entry.second.dir.size() >= owner->second.dir.size()) owner = &entry;
    }
    if (!owner) {
      if (p.starts_with("docs/") || p.ends_with(".md")) continue;
      return TestScope{ScopeEverything{fmt::format("{} changed, in no crate", p)}};
    }
    const std::string& dir = owner->second.dir;
    // A root package has an empty prefix and would otherwise own whatever lies in no other crate.
    // Only docs and the usual cargo places are credited to it; "scripts/ci.sh" selects everything.
    if (dir.empty() && !(any_prefix(p, {"docs/", "src/", "tests/", "benches/", "examples/"}) || p.ends_with(".md") ||
                         p == "build.rs"))
      return TestScope{ScopeEverything{fmt::format("{} changed, in no crate", p)}};
    const std::string_view rel = std::string_view(p).substr(dir.size());
    (change_stays_in_crate(dir, rel, kept) ? local : changed).insert(owner->first);
  }
  // The closure runs over `changed` alone; adding `local` first would pull in dependents of crates
  // where only tests changed. If both are empty, narrow has nothing to run for `--workspace`.
  std::set<std::string> crates = dependents_closure(meta, changed);
  crates.insert(local.begin(), local.end());
  std::set<std::string> bin;
  for (const std::string& c : crates)
    if (meta.bin_only.contains(c)) bin.insert(c);
  if (!bin.empty()) return TestScope{ScopeTargeted{std::move(crates), std::move(bin)}};
  return TestScope{ScopeCrates{std::move(crates)}};
}

std::string TestScope::debug_text() const {
  using detail_cargo_scope::set_text;
  if (const auto* e = std::get_if<ScopeEverything>(&value)) {
    std::string quoted;
    for (char c : e->reason) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return fmt::format("Everything(\"{}\")", quoted);
  }
  if (const auto* c = std::get_if<ScopeCrates>(&value)) return fmt::format("Crates({})", set_text(c->crates));
  const auto& t = std::get<ScopeTargeted>(value);
  return fmt::format("Targeted {{ crates: {}, bin_only: {} }}", set_text(t.crates), set_text(t.bin_only));
}

std::optional<std::string> TestScope::narrow(std::string_view script) const {
  using namespace detail_cargo_scope;
  if (std::holds_alternative<ScopeEverything>(value)) return std::string(script);
  const auto words = base::unicode_words(script);
  if (std::find(words.begin(), words.end(), "--workspace") == words.end()) return std::string(script);
  const std::set<std::string>& crates =
      std::holds_alternative<ScopeCrates>(value) ? std::get<ScopeCrates>(value).crates : std::get<ScopeTargeted>(value).crates;
  if (crates.empty()) return std::nullopt;
  // Cargo accepts `--exclude` only together with `--workspace`, so rewriting to `-p` flags would
  // make the command fail. One such word leaves the whole script unchanged.
  if (std::any_of(words.begin(), words.end(),
                  [](std::string_view w) { return w == "--exclude" || w.starts_with("--exclude="); }))
    return std::string(script);
  static const std::set<std::string> kNone;
  const std::set<std::string>& bin_only =
      std::holds_alternative<ScopeTargeted>(value) ? std::get<ScopeTargeted>(value).bin_only : kNone;
  // {a, b} gives `-p a -p b`. With lib_only, crates without a library are left out, since cargo
  // refuses `--lib` for them; the list can then be empty.
  auto listed = [&](bool lib_only) {
    std::string list;
    for (const std::string& c : crates) {
      if (lib_only && bin_only.contains(c)) continue;
      list += (list.empty() ? "-p " : " -p ") + c;
    }
    return list;
  };
  std::string out;
  bool workspace_line = false, kept_one = false;
  for (std::string_view line : logical_lines(script)) {
    if (!has_word(line, "--workspace")) {
      out.append(line);
      continue;
    }
    workspace_line = true;
    const std::string list = listed(has_word(line, "--doc") || has_word(line, "--lib"));
    if (!list.empty()) {
      out += replace_workspace(line, list);
      kept_one = true;
    } else if (base::trim_unicode_space_start(line).starts_with("cargo ")) {
      // Reached when the line wants libraries and each crate in scope is binary-only. `true` keeps
      // the script valid and succeeding, and the newline keeps the next line apart.
      out += line.ends_with('\n') ? "true\n" : "true";
    } else {
      // A line that starts with something else, such as a variable assignment, is not replaced
      // whole; it gets the full list, binary-only crates included.
      out += replace_workspace(line, listed(false));
      kept_one = true;
    }
  }
  // If each `--workspace` line turned into `true`, the answer is none even when the script has
  // other lines.
  if (workspace_line && !kept_one) return std::nullopt;
  return out;
}

namespace detail_cargo_scope {

class CargoScope final : public ScopeAdapter {
 public:
  std::string_view name() const override { return "cargo"; }
  bool detects(const TreeFileReader& read) const override { return read && read("Cargo.toml").has_value(); }
  std::string_view metadata_command() const override { return "cargo metadata --format-version 1 --no-deps"; }
  Status check_metadata(std::string_view text) const override {
    HX_TRY(read_cargo_metadata(text));
    return ok();
  }
  Result<TestScope> scope_for(std::string_view metadata, const std::vector<std::string>& changed,
                              const TreeFileReader& read) const override {
    HX_ASSIGN(WorkspaceMetadata meta, read_cargo_metadata(metadata));
    return compute_test_scope(meta, changed, read);
  }
};

}  // namespace detail_cargo_scope

const ScopeAdapter& cargo_scope_adapter() {
  // Built on first use and kept until the program ends, so the pointer from adapter_for_tree must
  // not be deleted.
  static const detail_cargo_scope::CargoScope adapter;
  return adapter;
}

const ScopeAdapter* adapter_for_tree(const TreeFileReader& read) {
  const ScopeAdapter& cargo = cargo_scope_adapter();
  return cargo.detects(read) ? &cargo : nullptr;
}

}  // namespace halvorix::zazo
