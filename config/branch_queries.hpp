#pragma once
// What the rest of the system asks of a read branch file: the checks an
// event runs (with the checks they need or come after), whether it blocks,
// the entries that run each check, what a check needs of a machine, the
// texts its input key is made from, its whole script, and the highest
// priority among the checks. Every answer is a new value; nothing here
// reads or writes anything.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/branch_file.hpp"
#include "config/event_checks.hpp"

namespace halvorix::config {

// The note that marks a move's secrets as withheld, among a check's inputs.
inline constexpr std::string_view kWithheldSecretsNote = "secrets: withheld until a .ci/ code owner approves";
// The input added to the key of a check that reads the whole history.
inline constexpr std::string_view kHistoryAllInput = "history: all";
inline constexpr std::string_view kDockerCapability = "docker";
inline constexpr std::string_view kGitHistoryCapability = "git-history";
inline constexpr std::string_view kRustTargetPrefix = "rust-target-";

// The file's `on`, or without one a block whose `move` has one entry
// listing every check in name order.
On effective_on(const BranchFile& f);

// The names the event runs (checks_for_event over the effective events),
// closed over `needs` then `after`, each once, in order of discovery. Names
// that are not checks stay in the list and pull nothing in.
std::vector<std::string> event_check_closure(const BranchFile& f, const Event& event);
// The names given, followed by every check they need or come after,
// transitively (`needs` before `after`), each once, in order of discovery.
std::vector<std::string> close_over_needs(const BranchFile& f, std::vector<std::string> names);
// A copy of the file keeping only the checks of event_check_closure.
BranchFile branch_file_for_event(const BranchFile& f, const Event& event);
// Whether the event's run gates.
bool event_blocks(const BranchFile& f, const Event& event);
// Every check name with the labels of the entries that list it, each once,
// in event and entry order.
std::map<std::string, std::vector<std::string>> check_event_labels(const BranchFile& f);

// A check's `requires`, with `docker` when it names an image and
// `git-history` when its history is `all` (each once).
std::vector<std::string> check_requirements(const Check& c);
// What the named check needs of a backend: its requirements, and the rust
// target capability of the first target when the first release step under
// `on.landed` names it as its check.
std::vector<std::string> check_capabilities(const BranchFile& f, std::string_view check);
bool check_needs_history(const Check& c);
// `inputs` with "history: all" appended for a check that reads the whole
// history.
std::vector<std::string> check_key_inputs(const Check& c, std::vector<std::string> inputs);
bool summary_withholds_secrets(const Check& c);

// The entries of `env` (in name order) whose value holds `${cache}`.
std::vector<std::pair<std::string, std::string>> env_entries_with_cache(const std::map<std::string, std::string>& env);
// A text as shell words: the pieces between `${cache}` each single-quoted
// (a quote inside written '\''), joined by "$cache" in double quotes.
std::string quote_cache_placeholder(std::string_view text);
// The script the runner hands to the shell for a check: the cache prologue
// when `${cache}` is used (with the cache entries of `env` exported again),
// the setup commands, then `run` exactly as written.
std::string check_script_prologue(const BranchFile& f, std::string_view check, std::string_view run);

// The highest `priority` among the checks; `normal` for none.
Priority highest_check_priority(const BranchFile& f);

// Capability names of a machine and of a release target.
std::string os_capability(std::string_view os);
std::string arch_capability(std::string_view arch);
std::string target_capability(std::string_view target);
// The target of a "rust-target-<target>" capability.
std::optional<std::string> strip_rust_target_prefix(std::string_view capability);

}  // namespace halvorix::config
