/*
 * Checks the questions asked of a branch file once it has been read: which checks an event runs,
 * what a machine must offer for them, how urgent they are, and what shell text goes in front of a
 * check's command. Files are written as YAML and read without the full rule check, so a test can
 * name a check that does not exist. The script is tested twice, first as exact text and then by
 * running it in a real shell.
 */
#include "config/branch_queries.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>

#include "config/branch_load.hpp"
#include "testing/git_repo.hpp"

namespace branch_queries_test {

using namespace halvorix::config;
using Names = std::vector<std::string>;

// Records a failure and hands back an empty file, so the calling test goes on. The error is
// touched only when the expectation fails, because the streamed message is not evaluated
// otherwise.
BranchFile read(std::string_view text) {
  auto f = read_branch_file_yaml(text);
  EXPECT_TRUE(f) << text << " => " << f.error().to_string();
  return f ? *f : BranchFile{};
}

// Names come out in the sorted order of the map, not in the order of the text.
Names names_of(const BranchFile& f) {
  Names out;
  for (const auto& [n, c] : f.checks) out.push_back(n);
  return out;
}

TEST(BranchQueries, ChecksKeptForAnEvent) {
  // Without `on:`, `move` runs all checks and other events such as `push` run none. The cut file
  // still has no `on`; `effective_on` is what spells the default out as a single `move` entry.
  BranchFile bare = read("to: m\nchecks: {b: {run: x}, a: {run: y}}\n");
  EXPECT_EQ(names_of(branch_file_for_event(bare, Event::move())), (Names{"a", "b"}));
  EXPECT_TRUE(branch_file_for_event(bare, Event::push()).checks.empty());
  EXPECT_FALSE(branch_file_for_event(bare, Event::move()).on);
  EXPECT_EQ(effective_on(bare).move.size(), 1u);
  EXPECT_EQ(effective_on(bare).move[0].checks, (Names{"a", "b"}));

  BranchFile f = read(R"(to: m
setup: [s]
checks:
  deploy: {run: d, needs: [build]}
  build: {run: b, after: [lint]}
  lint: {run: l}
  smoke: {run: s, needs: [deploy]}
on:
  move: [deploy, ghost]
  push: [{checks: [lint], blocks: true}]
  manual: [smoke]
)");
  // Listed names come first, then what they reach: `deploy` needs `build`, which runs after
  // `lint`. `ghost` stays in the list though no such check exists.
  EXPECT_EQ(event_check_closure(f, Event::move()), (Names{"deploy", "ghost", "build", "lint"}));
  BranchFile cut = branch_file_for_event(f, Event::move());
  // `ghost` drops out because there is no check to keep. `smoke` needs `deploy` but is not drawn
  // in, since dependencies are followed in one direction.
  EXPECT_EQ(names_of(cut), (Names{"build", "deploy", "lint"}));
  EXPECT_EQ(cut.on, f.on);
  EXPECT_EQ(cut.setup, f.setup);
  // `push` blocks because its entry says so, `move` without saying so, and `manual` not at all.
  EXPECT_TRUE(event_blocks(f, Event::push()));
  EXPECT_TRUE(event_blocks(f, Event::move()));
  EXPECT_FALSE(event_blocks(f, Event::manual()));

  // Labels count direct mentions alone: `build` runs on `move` through `deploy`, yet its label
  // list is empty.
  auto labels = check_event_labels(f);
  EXPECT_EQ(labels.at("deploy"), Names{"move"});
  EXPECT_EQ(labels.at("lint"), Names{"push (blocks)"});
  EXPECT_EQ(labels.at("build"), Names{});
  EXPECT_EQ(labels.at("smoke"), Names{"manual"});
  EXPECT_FALSE(labels.contains("ghost"));
}

TEST(BranchQueries, RequirementsAndCapabilities) {
  Check c;
  c.image = "rust:1";
  c.requires_ = {"docker"};
  // An image implies `docker`, added once even when `requires` already names it.
  EXPECT_EQ(check_requirements(c), Names{"docker"});
  c.history = History::all;
  c.requires_ = {"git-history", "node22"};
  // Names already listed keep their place, and implied ones follow: `git-history` is not repeated,
  // and `docker` goes last.
  EXPECT_EQ(check_requirements(c), (Names{"git-history", "node22", "docker"}));
  Check plain;
  plain.requires_ = {"python3-venv"};
  EXPECT_EQ(check_requirements(plain), Names{"python3-venv"});
  EXPECT_FALSE(check_needs_history(plain));
  plain.requires_.push_back("git-history");
  EXPECT_TRUE(check_needs_history(plain));
  // The need for history becomes an extra input behind the given ones.
  EXPECT_EQ(check_key_inputs(plain, {"a"}), (Names{"a", "history: all"}));
  plain.inputs = {std::string(kWithheldSecretsNote)};
  EXPECT_TRUE(summary_withholds_secrets(plain));
  EXPECT_EQ(kWithheldSecretsNote.size(), 50u);

  BranchFile f = read(R"(to: m
checks: {build: {run: b, image: img}, other: {run: o}}
on:
  move: [build, other]
  landed:
    - release: {name: hx, targets: [x86_64-unknown-linux-gnu, aarch64-apple-darwin], artifact: a, key: K, check: build}
    - release: {name: hy, targets: [t2], artifact: a, key: K, check: other}
)");
  // `docker` comes from the image and the other name from the release step whose `check` is
  // `build`. Its Apple target adds nothing.
  EXPECT_EQ(check_capabilities(f, "build"), (Names{"docker", "rust-target-x86_64-unknown-linux-gnu"}));
  EXPECT_EQ(check_capabilities(f, "other"), Names{});  // only the first release step counts
  EXPECT_EQ(check_capabilities(f, "none"), Names{});

  EXPECT_EQ(os_capability(" Darwin "), "os-macos");
  EXPECT_EQ(os_capability("Linux"), "os-linux");
  EXPECT_EQ(os_capability("win"), "os-windows");
  EXPECT_EQ(arch_capability("AMD64"), "arch-x86_64");
  EXPECT_EQ(arch_capability("arm64"), "arch-aarch64");
  // An unknown architecture passes through with the prefix, where known aliases are mapped to one
  // spelling.
  EXPECT_EQ(arch_capability("riscv64"), "arch-riscv64");
  EXPECT_EQ(strip_rust_target_prefix("rust-target-wasm32"), "wasm32");
  EXPECT_EQ(strip_rust_target_prefix("rust-target-"), std::nullopt);
  EXPECT_EQ(strip_rust_target_prefix("docker"), std::nullopt);
}

TEST(BranchQueries, HighestPriority) {
  EXPECT_EQ(highest_check_priority(BranchFile{}), Priority::normal);
  EXPECT_EQ(highest_check_priority(read("to: m\nchecks: {a: {run: x, priority: low}, b: {run: y, priority: high}}\n")),
            Priority::high);
  // `normal` is the answer for a file without checks, not a lower bound: a lone `low` stays `low`.
  EXPECT_EQ(highest_check_priority(read("to: m\nchecks: {a: {run: x, priority: low}}\n")), Priority::low);
}

TEST(BranchQueries, ScriptPrologue) {
  // The fallback directory is emptied before use, but a directory given from outside is left as it
  // is. The last line sets the lower-case `cache`, which the exports and the check's own
  // `${cache}` refer to.
  const std::string kPrologue =
      "if [ -z \"${HALVORIX_CACHE:-}\" ]; then HALVORIX_CACHE=\"$PWD/.git/halvorix-cache\"; rm -rf "
      "\"$HALVORIX_CACHE\"; fi\nmkdir -p \"$HALVORIX_CACHE\"\ncache=$HALVORIX_CACHE\n";
  BranchFile bare = read("to: m\nchecks: {a: {run: x}}\n");
  EXPECT_EQ(check_script_prologue(bare, "a", "make  \n"), "make  \n");

  BranchFile f = read(R"(to: m
env: {PLAIN: v, PIP: "${cache}/pip", QUOTED: "it's ${cache}"}
setup: ["export A=1  ", "cd sub\r"]
checks:
  own: {run: x, setup: [only]}
  off: {run: x, setup: false}
  inherit: {run: x}
)");
  // `PLAIN` does not mention `${cache}` and so is not exported here. For `it's ${cache}` the quote
  // becomes `'\''`, then the single quotes close around `"$cache"` and open again. Setup lines
  // lose trailing blanks and `\r`.
  EXPECT_EQ(check_script_prologue(f, "inherit", "make"),
            kPrologue + "export PIP=''\"$cache\"'/pip'\nexport QUOTED='it'\\''s '\"$cache\"''\nexport A=1\ncd sub\nmake");
  EXPECT_EQ(check_script_prologue(f, "own", "make"),
            kPrologue + "export PIP=''\"$cache\"'/pip'\nexport QUOTED='it'\\''s '\"$cache\"''\nonly\nmake");

  BranchFile no_cache = read("to: m\nenv: {A: x}\nsetup: [s1]\nchecks: {off: {run: x, setup: false}, in: {run: y}}\n");
  EXPECT_EQ(check_script_prologue(no_cache, "off", "run"), "run");
  EXPECT_EQ(check_script_prologue(no_cache, "in", "run"), "s1\nrun");
  // A name that is not in the file gets the file's setup, like a check that says nothing.
  EXPECT_EQ(check_script_prologue(no_cache, "unknown", "run"), "s1\nrun");
  // A mention in the command alone brings in the prologue; the command itself is not rewritten, as
  // the shell expands it.
  EXPECT_EQ(check_script_prologue(no_cache, "off", "ls ${cache}"), kPrologue + "ls ${cache}");

  EXPECT_EQ(quote_cache_placeholder(""), "''");
  EXPECT_EQ(quote_cache_placeholder("${cache}/bin"), "''\"$cache\"'/bin'");
}

// The exported values reach the shell exactly as written, with the cache
// directory in place of `${cache}`.
TEST(BranchQueries, ScriptRunsInAShell) {
  BranchFile f = read(R"(to: m
env: {V: "${cache}/a b 'c' $HOME \"d\""}
checks: {a: {run: x}}
)");
  halvorix::testing::GitTempDir dir;
  std::string script = check_script_prologue(f, "a", "printf '%s' \"$V\" > out.txt");
  // An empty `HALVORIX_CACHE` forces the fallback directory. The script travels inside single
  // quotes, so each quote in it is closed, escaped and reopened; `-e` turns a failing line into a
  // non-zero exit.
  std::string cmd = "cd '" + dir.path().string() + "' && HALVORIX_CACHE= sh -ec '" + [&] {
    std::string q;
    for (char c : script) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q;
  }() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  std::ifstream in(dir.path() / "out.txt");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, (dir.path() / ".git/halvorix-cache").string() + "/a b 'c' $HOME \"d\"");
}

}  // namespace branch_queries_test
