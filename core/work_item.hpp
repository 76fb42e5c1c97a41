#pragma once
// Work items: what an author or agent is sent when one of a change's checks
// goes red (the check, the command that reproduces it, the log excerpt, the
// diff it was judged on, its own and standing failures, the attempts so far
// and the landed changes suspected of the red), with their JSON forms.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace halvorix::core {

// A landed change suspected of causing the red.
struct Cause {
  std::optional<uint64_t> change;  // its number on the forge
  std::string title;
  std::string intent;  // what it meant to do
  std::string commit;  // the commit that landed it
  uint64_t landed_at = 0;
  std::vector<std::string> files;
  friend bool operator==(const Cause&, const Cause&) = default;
};

// One attempt made on a work item.
struct Attempt {
  uint32_t n = 0;
  std::string prompt;
  std::optional<std::string> pushed;  // the commit it pushed
  std::string summary;
  std::optional<std::string> host;  // where it ran
  friend bool operator==(const Attempt&, const Attempt&) = default;
};

struct WorkItem {
  std::string repo;
  std::string branch;
  std::string to;
  std::string head;
  std::string check;
  std::string repro;
  std::string excerpt;
  std::vector<std::string> changed;
  std::string diff;
  std::vector<Attempt> attempts;
  std::vector<std::string> failed;    // the change's own failures
  std::vector<std::string> standing;  // failing on the target too
  std::vector<Cause> causes;
  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// The kind of work handed to an author or agent.
enum class WorkKind : uint8_t { fix, rebase, advice };

// The longest diff a work item keeps, in bytes.
inline constexpr size_t kWorkItemDiffLimit = 40000;

// The diff cut at the last line feed before `limit` bytes (never inside a
// character), with "… (diff cut at {limit} bytes of {length})" after it.
std::string cut_diff(std::string_view text, size_t limit);
// "{label}: a, b, c" with at most three items, then " +{} more".
std::string label_with_list(std::string_view label, const std::vector<std::string>& items);

// What a red check's work item is built from.
struct WorkItemSource {
  std::string repo;
  std::string branch;
  std::string to;
  std::string head;
  std::string check;
  std::string repro;
  std::string_view output;  // the check's output
  // The change's own failures, held when the check is red on the target too.
  const std::set<std::string>* own = nullptr;
  std::vector<std::string> changed;
  std::string_view diff;  // the whole diff; cut here
};

// A work item with its failure lists, excerpt and cut diff; no attempts or
// causes yet.
WorkItem build_work_item(const WorkItemSource& src);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::Cause> {
  using T = core::Cause;
  static constexpr std::string_view name = "Cause";
  static constexpr auto keys = KeyList{
      key("change", &T::change, omit_empty), key("title", &T::title, must),
      key("intent", &T::intent, omit_empty), key("commit", &T::commit, must),
      key("landed_at", &T::landed_at, must), key("files", &T::files, must)};
};

template <>
struct Shape<core::Attempt> {
  using T = core::Attempt;
  static constexpr std::string_view name = "Attempt";
  static constexpr auto keys = KeyList{
      key("n", &T::n, must), key("prompt", &T::prompt, must),
      // Written always (null when absent); read as absent when missing.
      key("pushed", &T::pushed, KeyRule{.required = false, .array_default = false}),
      key("summary", &T::summary, must), key("host", &T::host, omit_empty)};
};

template <>
struct Shape<core::WorkItem> {
  using T = core::WorkItem;
  static constexpr std::string_view name = "WorkItem";
  static constexpr auto keys = KeyList{
      key("repo", &T::repo, must),         key("branch", &T::branch, must),
      key("to", &T::to, must),             key("head", &T::head, must),
      key("check", &T::check, must),       key("repro", &T::repro, must),
      key("excerpt", &T::excerpt, must),   key("changed", &T::changed, must),
      key("diff", &T::diff, must),         key("attempts", &T::attempts, must),
      key("failed", &T::failed),           key("standing", &T::standing, omit_empty),
      key("causes", &T::causes, omit_empty)};
};

template <>
struct Words<core::WorkKind> {
  using E = core::WorkKind;
  static constexpr std::string_view name = "WorkKind";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::fix, "fix"}, {E::rebase, "rebase"}, {E::advice, "advice"}}};
};

}  // namespace halvorix::base
