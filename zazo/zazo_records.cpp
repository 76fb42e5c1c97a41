/*
 * Turns the journal's records into compact JSON and back. The specialisations in halvorix::base
 * describe the records' keys to the JSON layer and give the variants their tag key and words; the
 * functions in halvorix::zazo go through to_json and from_json, which work from those
 * descriptions. A journal's bytes pass through read_journal_text line by line into FactEvent
 * values. Renaming a required key or a tag word changes the stored format, so lines already in a
 * journal would no longer read.
 */
#include "zazo/zazo_records.hpp"

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::base {

// The value's text is kept and written back as it stands, so a view keeps its own key order and
// spacing through a rewrite of the journal.
template <>
struct Codec<zazo::RawJson> {
  static Result<zazo::RawJson> read_json(JsonIn& in) {
    HX_ASSIGN(std::string_view raw, in.check_value());
    return zazo::RawJson{std::string(raw)};
  }
  static void write_json(JsonOut& out, const zazo::RawJson& v) { out.raw(v.text); }
};

// The `at` of an outcome that has none: left out, or null.
template <>
struct Codec<zazo::NoAt> {
  static Result<zazo::NoAt> read_json(JsonIn& in) {
    HX_ASSIGN(bool null, in.read_null());
    if (!null) return fail("invalid type: expected null");
    return zazo::NoAt{};
  }
  static void write_json(JsonOut& out, const zazo::NoAt&) { out.raw("null"); }
};

// With this rule `at` can be read when null but is left out on writing: a clean outcome is written
// as {"how":"clean"}.
inline constexpr KeyRule kNeverWritten{.never_write = true};

template <>
struct Shape<zazo::OutcomeFf> {
  using T = zazo::OutcomeFf;
  static constexpr std::string_view name = "Outcome";
  static constexpr auto keys = KeyList{key("at", &T::at, kNeverWritten)};
};
template <>
struct Shape<zazo::OutcomeClean> {
  using T = zazo::OutcomeClean;
  static constexpr std::string_view name = "Outcome";
  static constexpr auto keys = KeyList{key("at", &T::at, kNeverWritten)};
};
template <>
struct Shape<zazo::OutcomeConflict> {
  using T = zazo::OutcomeConflict;
  static constexpr std::string_view name = "Outcome";
  static constexpr auto keys = KeyList{key("at", &T::at, must)};
};
template <>
struct Tagged<zazo::Outcome> {
  static constexpr std::string_view name = "Outcome";
  static constexpr std::string_view tag = "how";
  // The words stand in the order of Outcome's alternatives: OutcomeFf, OutcomeClean,
  // OutcomeConflict. Keep the two lists in step when a kind is added.
  static constexpr std::array<std::string_view, 3> words{"ff", "clean", "conflict"};
};

template <>
struct Shape<zazo::Planned> {
  using T = zazo::Planned;
  static constexpr std::string_view name = "Planned";
  // `gone`, `broke` and `carried` are left out when empty, so a plan without them is written with
  // the five required keys alone.
  static constexpr auto keys =
      KeyList{key("head", &T::head, must),       key("onto", &T::onto, must),
                 key("bases", &T::bases, must),     key("merge", &T::merge, must),
                 key("paths", &T::paths, must),     key("gone", &T::gone, omit_empty),
                 key("broke", &T::broke, omit_empty), key("carried", &T::carried, omit_empty)};
};

template <>
struct Shape<zazo::JoinedFf> {
  using T = zazo::JoinedFf;
  static constexpr std::string_view name = "Joined";
  static constexpr auto keys = KeyList{key("at", &T::at, must)};
};
template <>
struct Shape<zazo::JoinedMerged> {
  using T = zazo::JoinedMerged;
  static constexpr std::string_view name = "Joined";
  static constexpr auto keys = KeyList{key("at", &T::at, must)};
};
template <>
struct Shape<zazo::JoinedConflict> {
  using T = zazo::JoinedConflict;
  static constexpr std::string_view name = "Joined";
  static constexpr auto keys = KeyList{key("at", &T::at, must)};
};
template <>
struct Tagged<zazo::Joined> {
  static constexpr std::string_view name = "Joined";
  static constexpr std::string_view tag = "how";
  // The middle word is "merged" here, where Outcome has "clean"; outcome_of maps the one kind to
  // the other.
  static constexpr std::array<std::string_view, 3> words{"ff", "merged", "conflict"};
};

template <>
struct Shape<zazo::MergeEvent> {
  using T = zazo::MergeEvent;
  static constexpr std::string_view name = "FactEvent";
  static constexpr auto keys = KeyList{key("to", &T::to, must), key("from", &T::from, must),
                                          key("who", &T::who, must), key("m", &T::m, must)};
};
template <>
struct Shape<zazo::AncEvent> {
  using T = zazo::AncEvent;
  static constexpr std::string_view name = "FactEvent";
  static constexpr auto keys =
      KeyList{key("a", &T::a, must), key("b", &T::b, must), key("yes", &T::yes, must)};
};
template <>
struct Shape<zazo::OutEvent> {
  using T = zazo::OutEvent;
  static constexpr std::string_view name = "FactEvent";
  static constexpr auto keys = KeyList{key("args", &T::args, must), key("out", &T::out, must)};
};
template <>
struct Shape<zazo::ViewEvent> {
  using T = zazo::ViewEvent;
  static constexpr std::string_view name = "FactEvent";
  static constexpr auto keys = KeyList{key("v", &T::v, must)};
};
template <>
struct Shape<zazo::ZazoEvent> {
  using T = zazo::ZazoEvent;
  static constexpr std::string_view name = "FactEvent";
  static constexpr auto keys = KeyList{key("from", &T::from, must), key("p", &T::p, must)};
};
template <>
struct Tagged<zazo::FactEvent> {
  static constexpr std::string_view name = "FactEvent";
  static constexpr std::string_view tag = "k";
  // These follow the order of FactEvent's alternatives. append_view_event spells out the "view"
  // tag by hand and must change together with this list.
  static constexpr std::array<std::string_view, 5> words{"merge", "anc", "out", "view", "zazo"};
};

}  // namespace halvorix::base

namespace halvorix::zazo {

// The commits are dropped, so merges that made different commits still compare equal in
// same_outcome. A conflict keeps its paths, and their order counts in the comparison.
Outcome outcome_of(const Joined& joined) {
  if (std::holds_alternative<JoinedFf>(joined)) return OutcomeFf{};
  if (std::holds_alternative<JoinedMerged>(joined)) return OutcomeClean{};
  return OutcomeConflict{std::get<JoinedConflict>(joined).at};
}

bool same_outcome(const Outcome& a, const Outcome& b) { return a == b; }

std::string write_planned(const Planned& p) { return base::to_json(p); }
Result<Planned> read_planned(std::string_view text) { return base::from_json<Planned>(text); }
std::string write_joined(const Joined& j) { return base::to_json(j); }
Result<Joined> read_joined(std::string_view text) { return base::from_json<Joined>(text); }

std::string write_fact_event(const FactEvent& e) { return base::to_json(e); }

void append_view_event(std::string& out, const RawJson& view) {
  // The tag, then the view's text as it is.
  constexpr std::string_view head = R"({"k":"view","v":)";
  // The 1 is for the closing brace. A view {"from":"x"} becomes {"k":"view","v":{"from":"x"}}. Its
  // text is not checked here, so it must already be one JSON value on a single line.
  out.reserve(out.size() + head.size() + view.text.size() + 1);
  out.append(head).append(view.text).push_back('}');
}
Result<FactEvent> read_fact_event(std::string_view line) { return base::from_json<FactEvent>(line); }

std::vector<FactEvent> read_journal_text(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  std::vector<FactEvent> out;
  // The lines are views into `text`, which must live until the loop ends; the events own their
  // strings. A line cut off in the middle fails to parse and costs that one answer.
  for (std::string_view line : core::output_lines(text, /*drop_final_cr=*/true)) {
    if (line.empty()) continue;
    if (auto event = read_fact_event(line)) out.push_back(std::move(*event));
  }
  return out;
}

std::string zazo_journal_key(std::string_view repo_file_key) { return fmt::format("zazo/{}.jsonl", repo_file_key); }

}  // namespace halvorix::zazo
