#pragma once
// The records of a repo's zazo journal. A change's zazo (`Planned`) says how
// its head merges onto the target commit it was planned onto and what it
// touches there; a remembered trial merge is a `Joined`; the journal holds
// one line per answer (`FactEvent`), a compact JSON object tagged by "k".
//
//   {"k":"merge","to":..,"from":..,"who":"Name <mail>","m":{"how":"merged","at":..}}
//   {"k":"anc","a":..,"b":..,"yes":true}
//   {"k":"out","args":[..],"out":".."}
//   {"k":"view","v":{..the move's view..}}
//   {"k":"zazo","from":"branch","p":{"head":..,"onto":..,"bases":[..],"merge":{"how":"clean"},"paths":[..]}}
//
// Every field is required (but a zazo's "gone", "broke" and "carried");
// keys a record does not know are skipped; a duplicate field or an unknown
// "k" or "how" makes the line unreadable.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halvorix::zazo {

// How a change's head merges onto its zazo's `onto`. The merged commit itself
// is not kept.
// The `at` of an outcome without one: read when null, never written.
struct NoAt {
  friend bool operator==(const NoAt&, const NoAt&) = default;
};
struct OutcomeFf {  // the head already holds `onto`: the head is the result
  NoAt at;
  friend bool operator==(const OutcomeFf&, const OutcomeFf&) = default;
};
struct OutcomeClean {
  NoAt at;
  friend bool operator==(const OutcomeClean&, const OutcomeClean&) = default;
};
struct OutcomeConflict {
  std::vector<std::string> at;  // the conflicting paths
  friend bool operator==(const OutcomeConflict&, const OutcomeConflict&) = default;
};
using Outcome = std::variant<OutcomeFf, OutcomeClean, OutcomeConflict>;

// The zazo of one change, kept by its source branch.
struct Planned {
  std::string head;                // the head commit it was made for
  std::string onto;                // the target commit it merges the head onto
  std::vector<std::string> bases;  // the merge bases of head on the target
  Outcome merge;
  std::vector<std::string> paths;  // the files the change touches on `onto`
  std::vector<std::string> gone;   // the directories in which it deletes files
  std::optional<std::string> broke;    // where it last merged cleanly, once the target's move broke it
  std::optional<std::string> carried;  // the base it was carried over from without a trial merge
  friend bool operator==(const Planned&, const Planned&) = default;
};

// A remembered trial merge of `from` onto `to`.
struct JoinedFf {
  std::string at;  // the change itself: it already holds the target
  friend bool operator==(const JoinedFf&, const JoinedFf&) = default;
};
struct JoinedMerged {
  std::string at;  // the new merge commit
  friend bool operator==(const JoinedMerged&, const JoinedMerged&) = default;
};
struct JoinedConflict {
  std::vector<std::string> at;  // the conflicting paths
  friend bool operator==(const JoinedConflict&, const JoinedConflict&) = default;
};
using Joined = std::variant<JoinedFf, JoinedMerged, JoinedConflict>;

// The kind of outcome a remembered merge gives (its commit dropped).
Outcome outcome_of(const Joined& joined);
// Whether two outcomes are the same kind, and for two conflicts the same paths.
bool same_outcome(const Outcome& a, const Outcome& b);

// A JSON value kept as its text (a move's view, which this layer carries but
// does not read).
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// The journal's lines.
struct MergeEvent {
  std::string to;
  std::string from;
  std::string who;  // "{name} <{email}>"
  Joined m;
  friend bool operator==(const MergeEvent&, const MergeEvent&) = default;
};
struct AncEvent {
  std::string a;
  std::string b;
  bool yes = false;
  friend bool operator==(const AncEvent&, const AncEvent&) = default;
};
struct OutEvent {
  std::vector<std::string> args;  // the key (for a git output, its arguments)
  std::string out;
  friend bool operator==(const OutEvent&, const OutEvent&) = default;
};
struct ViewEvent {
  RawJson v;
  friend bool operator==(const ViewEvent&, const ViewEvent&) = default;
};
struct ZazoEvent {
  std::string from;
  Planned p;
  friend bool operator==(const ZazoEvent&, const ZazoEvent&) = default;
};
using FactEvent = std::variant<MergeEvent, AncEvent, OutEvent, ViewEvent, ZazoEvent>;

// Compact JSON, keys in their order.
std::string write_planned(const Planned& p);
Result<Planned> read_planned(std::string_view text);
std::string write_joined(const Joined& j);
Result<Joined> read_joined(std::string_view text);

// One journal line, without its newline.
std::string write_fact_event(const FactEvent& e);
// The line of a view's event, as `write_fact_event` writes it, put at the
// end of `out` (a step journals hundreds of views at once).
void append_view_event(std::string& out, const RawJson& view);
Result<FactEvent> read_fact_event(std::string_view line);

// A journal's bytes: decoded as UTF-8 with invalid bytes replaced, cut at
// "\n" (a "\r" before it dropped; the last line needs no newline); the lines
// that read, in file order. Unreadable lines are skipped.
std::vector<FactEvent> read_journal_text(std::string_view bytes);

// "zazo/{file key}.jsonl": the journal of the repo whose repo file key is given.
std::string zazo_journal_key(std::string_view repo_file_key);

}  // namespace halvorix::zazo
