// Open-work records read from JSON values, and the claimable entries of the
// backlog read back as records.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/work/backlog.hpp"

namespace halvorix::daemon::work_values_test {

using nlohmann::json;

json attempt() { return {{"n", 1}, {"prompt", "p"}, {"pushed", nullptr}, {"summary", "s"}}; }

json cause() { return {{"change", nullptr}, {"title", "t"}, {"commit", "c"}, {"landed_at", 5}, {"files", {"a.c"}}}; }

json item() {
  return {{"repo", "acme/app"}, {"branch", "feature"}, {"to", "main"},       {"head", "h"},
          {"check", "unit"},    {"repro", "make"},     {"excerpt", "boom"},  {"changed", {"a.c"}},
          {"diff", "+x"},       {"attempts", json::array()}};
}

json work() {
  return {{"kind", "fix"}, {"repo", "acme/app"}, {"from", "feature"}, {"head", "h"}, {"items", {item()}}, {"at", 9}};
}

// `path` names a member to set (a discarded value removes it); "items.0.x"
// and "items.0.causes.0.x" reach inside.
json with(json v, const std::string& path, json value) {
  json* at = &v;
  std::string rest = path;
  for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest.erase(0, dot + 1)) {
    const std::string part = rest.substr(0, dot);
    at = part.find_first_not_of("0123456789") == std::string::npos ? &(*at)[std::stoul(part)] : &(*at)[part];
  }
  if (value.is_discarded()) at->erase(rest);
  else (*at)[rest] = std::move(value);
  return v;
}

const json gone(json::value_t::discarded);

TEST(WorkFromValue, DefaultsAndTheFirstErrorOfTheRecordOrItsParts) {
  auto read = work_from_value(with(with(work(), "items.0.causes", {cause()}), "attempts", {attempt()}));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->whose, core::Whose::yours);
  EXPECT_EQ(read->to, "");
  EXPECT_FALSE(read->claimed_by || read->claimed_at || read->lease || read->pushed);
  EXPECT_EQ(read->held + read->handed_back, 0u);
  const core::WorkItem& wi = read->items.at(0);
  EXPECT_TRUE(wi.failed.empty() && wi.standing.empty());
  EXPECT_EQ(wi.causes.at(0).change, std::nullopt);
  EXPECT_EQ(wi.causes.at(0).intent, "");
  EXPECT_EQ(read->attempts.at(0).pushed, std::nullopt);

  struct Case {
    json value;
    std::string error;
  };
  const Case cases[] = {
      {with(work(), "whose", "ours"), "unknown variant `ours`, expected one of `yours`, `us`, `grey`"},
      {with(work(), "head", gone), "missing field `head`"},
      {with(work(), "kind", gone), "missing field `kind`"},
      {with(work(), "claimed_at", 1.5e9), "invalid type: floating point `1500000000.0`, expected u64"},
      {with(work(), "handed_back", -1), "invalid value: integer `-1`, expected usize"},
      {with(work(), "handed_back", 2.0), "invalid type: floating point `2.0`, expected usize"},
      {with(work(), "items.0.changed", gone), "missing field `changed`"},
      {with(work(), "items.0.attempts", gone), "missing field `attempts`"},
      {with(work(), "items.0.attempts", {with(attempt(), "n", -1)}), "invalid value: integer `-1`, expected u32"},
      {with(with(work(), "items.0.causes", {cause()}), "items.0.causes.0.title", gone), "missing field `title`"},
      {with(work(), "attempts", {with(attempt(), "host", 3)}), "invalid type: integer `3`, expected a string"},
      // Of two bad values the one whose key sorts first is the error.
      {with(with(work(), "repo", 1), "at", "x"), "invalid type: string \"x\", expected u64"},
      {with(work(), "to", nullptr), "invalid type: unit value, expected a string"},
      // `to` has its default: the count names the first required field missing.
      {json::array({"yours", "fix", "r", "f"}), "invalid length 5, expected struct Work with 15 elements"},
      {json(7), "invalid type: integer `7`, expected struct Work"},
  };
  for (const auto& c : cases) {
    auto r = work_from_value(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().to_string(), c.error) << c.value.dump();
  }
}

// The listing's entries carry the record's kind as `item` (their `kind` is
// "red", "conflict" or "flake") beside keys of their own.
TEST(ClaimableWork, EntriesReadWithTheirItemAsKindAndTheRestLeftOut) {
  auto entry = [](json v) {
    v["claimable"] = true;
    v["why"] = "claimable now";
    v["blocks"] = 2;
    return v;
  };
  const json rebase = entry(with(with(work(), "item", "rebase"), "from", "rebased"));
  const std::vector<json> entries = {
      entry(with(with(work(), "item", "fix"), "kind", "red")),
      rebase,
      entry(with(with(work(), "item", nullptr), "kind", gone)),          // no kind at all
      entry(with(with(work(), "item", "fix"), "whose", "ours")),        // unknown variant
      entry(with(with(work(), "item", "fix"), "head", gone)),           // no head
      with(entry(with(work(), "item", "advice")), "claimable", false),  // not claimable
      entry(with(with(work(), "item", "advice"), "to", "release")),
  };
  const std::vector<Work> got = claimable_work(entries);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, core::WorkKind::fix);
  EXPECT_EQ(got[1].kind, core::WorkKind::rebase);
  EXPECT_EQ(got[1].from, "rebased");
  EXPECT_EQ(got[2].kind, core::WorkKind::advice);
  EXPECT_EQ(got[2].to, "release");
  // Without an item the listing's own word is read, which names no kind.
  EXPECT_EQ(claimable_entry_work(with(with(rebase, "item", nullptr), "kind", "conflict")), std::nullopt);
}

}  // namespace halvorix::daemon::work_values_test
