// The test scope of a Rust workspace: what cargo's metadata says, which
// crates a move's changed paths put in scope, and check scripts narrowed to
// them.

#include "zazo/adapters/cargo_scope.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <fmt/core.h>

namespace halvorix::zazo {
namespace {

// Builds one package object of the metadata JSON. `deps` and `kinds` are pasted in as raw JSON, so
// a caller must pass complete objects or a complete array. The manifest path is put under `/w/`,
// the same root `metadata` declares, which is why the reader can give back relative directories
// such as `crates/core/`.
std::string package(std::string_view name, std::string_view manifest, std::string_view deps = "",
                    std::string_view kinds = R"(["lib"])") {
  return fmt::format(R"({{"name":"{}","manifest_path":"/w/{}","dependencies":[{}],"targets":[{{"kind":{}}}]}})", name,
                     manifest, deps, kinds);
}

std::string metadata(const std::vector<std::string>& packages) {
  std::string list;
  for (const auto& p : packages) list += (list.empty() ? "" : ",") + p;
  return fmt::format(R"({{"workspace_root":"/w","packages":[{}],"version":1}})", list);
}

// core <- api <- cli (a binary); tool stands alone; nested under core.
const std::string kMeta = metadata({
    package("core", "crates/core/Cargo.toml"),
    package("nested", "crates/core/sub/Cargo.toml"),
    package("api", "crates/api/Cargo.toml", R"({"name":"core","kind":null},{"name":"serde"})"),
    package("cli", "crates/cli/Cargo.toml", R"({"name":"api","kind":"dev"})", R"(["bin"])"),
    package("tool", "tools/tool/Cargo.toml"),
});

// An in-memory tree. The map is moved into the closure, so the reader outlives the call, but
// `asked` is a borrowed pointer and must outlive the reader. A path is logged before the lookup,
// so misses are recorded as well as hits.
TreeFileReader files(std::map<std::string, std::string> tree, std::vector<std::string>* asked = nullptr) {
  return [tree = std::move(tree), asked](std::string_view path) -> std::optional<std::string> {
    if (asked) asked->emplace_back(path);
    if (auto it = tree.find(std::string(path)); it != tree.end()) return it->second;
    return std::nullopt;
  };
}

TEST(CargoScope, ReadingTheMetadata) {
  auto meta = read_cargo_metadata(kMeta);
  ASSERT_TRUE(meta) << meta.error().to_string();
  EXPECT_EQ(meta->packages.at("core").dir, "crates/core/");
  EXPECT_EQ(meta->packages.at("api").deps, std::set<std::string>{"core"}) << "serde is not in the workspace";
  // `cli` lists only a `bin` target. The other packages take the default `lib` kind and stay out
  // of this set.
  EXPECT_EQ(meta->bin_only, std::set<std::string>{"cli"});

  const struct {
    std::string text;
    std::string error;
  } bad[] = {{"{", "workspace metadata: "},
             {R"({"packages":[]})", "no workspace_root"},
             {R"({"workspace_root":"/w"})", "no packages"},
             {R"({"workspace_root":"/w","packages":[{"manifest_path":"/w/Cargo.toml"}]})", "a package with no name"},
             {R"({"workspace_root":"/w","packages":[{"name":"a"}]})", "no manifest_path"}};
  for (const auto& b : bad) {
    // Only the start of the message is compared, since the rest of a JSON syntax error is the
    // parser's own wording.
    auto read = cargo_scope_adapter().check_metadata(b.text);
    ASSERT_FALSE(read) << b.text;
    EXPECT_TRUE(read.error().to_string().starts_with(b.error)) << read.error().to_string();
  }
  // A root package; no targets at all is a library, an empty list is not.
  auto root = read_cargo_metadata(
      R"({"workspace_root":"/w","packages":[{"name":"r","manifest_path":"/w/Cargo.toml"},{"name":"b","manifest_path":"/w/b/Cargo.toml","targets":[]}]})");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->packages.at("r").dir, "");
  EXPECT_EQ(root->bin_only, std::set<std::string>{"b"});
}

// Scope spreads from a changed crate to its dependents, dev dependencies included: a change in
// `core` reaches `api`, then `cli` through `api`. The text is `Targeted` where the binary-only
// `cli` is in scope and `Crates` where it is not. One path that forces everything outweighs the
// others in its list, and the reason names that path. A file under `crates/core/sub/` belongs to
// `nested`, not to the enclosing `core`.
TEST(CargoScope, WhatTheChangedPathsPutInScope) {
  const WorkspaceMetadata meta = *read_cargo_metadata(kMeta);
  // `tests` is declared under `#[cfg(test)]`, so a change to it cannot affect dependents and the
  // scope stays at `core`. `parse` and `moved` are ordinary modules and spread. `moved` comes
  // right after the test module, so this also checks that the attribute applies to one declaration
  // and not to the next.
  const TreeFileReader tree = files({{"crates/core/src/lib.rs", "pub mod parse;\n\n// unit tests\n#[cfg(test)]\nmod tests;\n"
                                                            "#[path = \"x.rs\"] mod moved;\n"}});
  const struct {
    std::vector<std::string> paths;
    std::string scope;
  } cases[] = {
      {{"crates/api/src/lib.rs"}, R"(Targeted { crates: {"api", "cli"}, bin_only: {"cli"} })"},
      {{"crates/core/src/parse.rs"}, R"(Targeted { crates: {"api", "cli", "core"}, bin_only: {"cli"} })"},
      {{"crates/core/src/tests.rs"}, R"(Crates({"core"}))"},
      {{"crates/core/src/moved.rs"}, R"(Targeted { crates: {"api", "cli", "core"}, bin_only: {"cli"} })"},
      {{"crates/tool/tests/x.rs", "tools/tool/benches/b.rs"}, R"(Everything("crates/tool/tests/x.rs changed, in no crate"))"},
      {{"tools/tool/tests/x.rs", "tools/tool/src/bin/t.rs", "tools/tool/examples/e.rs"}, R"(Crates({"tool"}))"},
      {{"crates/core/sub/src/lib.rs"}, R"(Crates({"nested"}))"},
      {{"crates/api/src/a.rs", "Cargo.lock", "x.sh"}, R"(Everything("Cargo.lock changed"))"},
      {{".cargo/config.toml"}, R"(Everything(".cargo/config.toml changed"))"},
      {{"crates/tool/Cargo.toml"}, R"(Everything("crates/tool/Cargo.toml changed, in no crate"))"},
      {{"tools/tool/Cargo.toml"}, R"(Crates({"tool"}))"},
      {{"README.md", "docs/guide.txt"}, R"(Crates({}))"},
      {{"scripts/run.sh"}, R"(Everything("scripts/run.sh changed, in no crate"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_test_scope(meta, c.paths, tree).debug_text(), c.scope) << c.paths[0];

  // With a package at the root, its own files count and others still force everything.
  const WorkspaceMetadata rooted = *read_cargo_metadata(metadata(
      {package("top", "Cargo.toml"), package("dep", "dep/Cargo.toml", R"({"name":"top"})")}));
  // The root package's directory is the empty string, so `README.md` now belongs to `top` and
  // pulls in its dependent `dep`. Without a root package the same file put nothing in scope. The
  // script below still forces everything, although an empty prefix would match it too.
  EXPECT_EQ(compute_test_scope(rooted, {"README.md"}, tree).debug_text(), R"(Crates({"dep", "top"}))");
  EXPECT_EQ(compute_test_scope(rooted, {"scripts/run.sh"}, tree).debug_text(),
            R"(Everything("scripts/run.sh changed, in no crate"))");
}

// Whether a change stays in its crate is decided from the file that declares the module: for
// `src/a/t.rs` that is `src/a.rs`, which marks `t` as test-only. `src/a.rs` is declared plainly in
// `src/lib.rs`, the crate root has no declaring file, and a `.txt` is no module, so these three
// can affect dependents.
TEST(CargoScope, AParentModuleFileIsReadOncePerScope) {
  std::vector<std::string> asked;
  const TreeFileReader tree = files({{"src/lib.rs", "mod a;\n"}, {"src/a.rs", "#[cfg(test)]\nmod t;\n"}}, &asked);
  EXPECT_TRUE(change_stays_in_crate("", "src/a/t.rs", tree));
  EXPECT_FALSE(change_stays_in_crate("", "src/a.rs", tree));
  EXPECT_FALSE(change_stays_in_crate("", "src/lib.rs", tree));
  EXPECT_FALSE(change_stays_in_crate("", "src/x.txt", tree));

  // The direct calls above have already logged reads, so the log is emptied before the counted
  // run.
  asked.clear();
  const WorkspaceMetadata rooted = *read_cargo_metadata(metadata({package("top", "Cargo.toml")}));
  // The repeated path and the two siblings `b` and `c`, which share `src/lib.rs` as parent, would
  // each cause a second read if results were not kept for the whole computation.
  compute_test_scope(rooted, {"src/a/t.rs", "src/a/t.rs", "src/b.rs", "src/c.rs"}, tree);
  // Sorting brings equal paths together, so `adjacent_find` reaching the end proves that no path
  // was asked for twice.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << "each file read once";
}

// `--workspace` is replaced in place by one `-p` per crate, and the rest of the script, line
// continuations included, keeps its bytes. With `--doc` the binary-only `cli` is left out, since
// doc tests need a library. A line with `--exclude` is left alone, and `--workspaces` does not
// count as the flag.
TEST(CargoScope, NarrowingAScript) {
  const TestScope targeted{ScopeTargeted{{"api", "cli"}, {"cli"}}};
  const struct {
    std::string script;
    std::optional<std::string> narrowed;
  } cases[] = {
      {"cargo test --workspace\n", "cargo test -p api -p cli\n"},
      {"cargo test --workspace --doc\n", "cargo test -p api --doc\n"},
      {"cargo nextest run \\\n  --workspace\necho done\n", "cargo nextest run \\\n  -p api -p cli\necho done\n"},
      {"make lint\n", "make lint\n"},
      {"cargo test --workspace --exclude cli\n", "cargo test --workspace --exclude cli\n"},
      {"cargo test --workspaces --all\n", "cargo test --workspaces --all\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(targeted.narrow(c.script), c.narrowed) << c.script;

  // Only binaries in scope: a library-only line has nothing left to run.
  const TestScope bins{ScopeTargeted{{"cli"}, {"cli"}}};
  // No value means the whole script has nothing left to run, which differs from a script returned
  // unchanged.
  EXPECT_EQ(bins.narrow("cargo test --workspace --lib\n"), std::nullopt);
  // When another command remains, the emptied line becomes `true`, so the script keeps its shape
  // and that step succeeds.
  EXPECT_EQ(bins.narrow("cargo test --workspace --lib\ncargo test --workspace\n"), "true\ncargo test -p cli\n");
  EXPECT_EQ(bins.narrow("x=1 cargo test --workspace --doc"), "x=1 cargo test -p cli --doc");

  // With no crate in scope, a workspace-wide test has nothing to run, but a command without
  // `--workspace` is not narrowed and must still run. A scope of everything returns the script as
  // it came.
  EXPECT_EQ(TestScope{ScopeCrates{}}.narrow("cargo test --workspace\n"), std::nullopt);
  EXPECT_EQ(TestScope{ScopeCrates{}}.narrow("cargo test\n"), "cargo test\n");
  EXPECT_EQ(TestScope{ScopeEverything{"Cargo.lock changed"}}.narrow("cargo test --workspace"), "cargo test --workspace");
}

TEST(CargoScope, TheAdapter) {
  const ScopeAdapter& cargo = cargo_scope_adapter();
  EXPECT_EQ(cargo.name(), "cargo");
  EXPECT_TRUE(cargo.detects(files({{"Cargo.toml", "[workspace]\n"}})));
  EXPECT_FALSE(cargo.detects(files({{"go.mod", "module x\n"}})));
  EXPECT_EQ(cargo.metadata_command(), "cargo metadata --format-version 1 --no-deps");
  // The adapter takes the raw metadata text and does both steps, reading and scoping. `tool` has
  // no dependents, so even a change to its library stays with it.
  auto scope = cargo.scope_for(kMeta, {"tools/tool/src/lib.rs"}, files({}));
  ASSERT_TRUE(scope) << scope.error().to_string();
  EXPECT_EQ(scope->debug_text(), R"(Crates({"tool"}))");
  // Valid JSON that is not an object is an error, even with no changed paths, and does not pass
  // for an empty scope.
  EXPECT_FALSE(cargo.scope_for("[]", {}, files({})));
}

// Detection asks only whether a `Cargo.toml` exists at the root: an empty or malformed one still
// selects cargo, and its errors are left to later steps. Results are compared by address, so the
// lookup must return the same adapter object as `cargo_scope_adapter()`.
TEST(CargoScope, AdapterForTreeByRootManifest) {
  const ScopeAdapter* const cargo = &cargo_scope_adapter();
  const std::vector<std::tuple<const char*, TreeFileReader, const ScopeAdapter*>> cases = {
      {"a root manifest", files({{"Cargo.toml", "[workspace]\n"}}), cargo},
      {"an empty manifest", files({{"Cargo.toml", ""}}), cargo},
      {"a manifest that is not TOML", files({{"Cargo.toml", "[[[ nope"}}), cargo},
      {"a workspace in a subdirectory", files({{"rust/Cargo.toml", "[workspace]\n"}}), nullptr},
      {"no reader", TreeFileReader{}, nullptr},
  };
  for (const auto& [what, read, want] : cases) EXPECT_EQ(adapter_for_tree(read), want) << what;
}

}  // namespace
}  // namespace halvorix::zazo
