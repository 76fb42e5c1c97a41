#pragma once
// The test scope of a Rust workspace: from cargo's workspace metadata and a
// move's changed paths, the crates a check needs to test (those changed, the
// ones that depend on them, and the ones whose own tests changed), and a
// check script rewritten so each `--workspace` names those crates. Offered
// as the one test-scope adapter, "cargo"; the move judge calls it for
// checks whose `scope` is `affected`.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halvorix::zazo {

// A file of the judged tree by its path from the root; none when it is not
// there or cannot be read.
using TreeFileReader = std::function<std::optional<std::string>(std::string_view path)>;

struct WorkspacePackage {
  std::string dir;             // "" at the root, else "crates/x/"
  std::set<std::string> deps;  // workspace packages only, of every kind
  friend bool operator==(const WorkspacePackage&, const WorkspacePackage&) = default;
};

struct WorkspaceMetadata {
  std::map<std::string, WorkspacePackage> packages;
  std::set<std::string> bin_only;  // packages without a library target
  friend bool operator==(const WorkspaceMetadata&, const WorkspaceMetadata&) = default;
};

// The packages of `cargo metadata --format-version 1 --no-deps` output.
Result<WorkspaceMetadata> read_cargo_metadata(std::string_view text);

struct ScopeEverything {
  std::string reason;
  friend bool operator==(const ScopeEverything&, const ScopeEverything&) = default;
};
struct ScopeCrates {
  std::set<std::string> crates;
  friend bool operator==(const ScopeCrates&, const ScopeCrates&) = default;
};
struct ScopeTargeted {
  std::set<std::string> crates;
  std::set<std::string> bin_only;  // those of `crates` without a library
  friend bool operator==(const ScopeTargeted&, const ScopeTargeted&) = default;
};

// The scope of one move.
struct TestScope {
  std::variant<ScopeEverything, ScopeCrates, ScopeTargeted> value;

  // `Everything("…")`, `Crates({"a", "b"})`, `Targeted { crates: {…}, bin_only: {…} }`.
  std::string debug_text() const;
  // The script to run in this scope (unchanged or with `--workspace`
  // rewritten); none when nothing of it is left to run.
  std::optional<std::string> narrow(std::string_view script) const;
  friend bool operator==(const TestScope&, const TestScope&) = default;
};

// Whether a change to `rel` (the path inside the package at `dir`) reaches
// no other package: tests, benches, examples, binaries, and modules
// declared only for tests.
bool change_stays_in_crate(std::string_view dir, std::string_view rel, const TreeFileReader& read);
// `changed` and every package that depends on one of them, step by step.
std::set<std::string> dependents_closure(const WorkspaceMetadata& meta, const std::set<std::string>& changed);
TestScope compute_test_scope(const WorkspaceMetadata& meta, const std::vector<std::string>& changed,
                             const TreeFileReader& read);

class ScopeAdapter {
 public:
  virtual ~ScopeAdapter() = default;
  virtual std::string_view name() const = 0;
  virtual bool detects(const TreeFileReader& read) const = 0;
  virtual std::string_view metadata_command() const = 0;
  virtual Status check_metadata(std::string_view text) const = 0;
  virtual Result<TestScope> scope_for(std::string_view metadata, const std::vector<std::string>& changed,
                                      const TreeFileReader& read) const = 0;
};

// The cargo adapter; it holds no state.
const ScopeAdapter& cargo_scope_adapter();

// The test-scope adapter that understands the tree `read` reads (a path to
// the file's bytes at the commit, or none): the cargo adapter when there is
// a root "Cargo.toml", whatever it holds; else none.
const ScopeAdapter* adapter_for_tree(const TreeFileReader& read);

}  // namespace halvorix::zazo
