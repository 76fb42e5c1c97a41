/*
 * Checks two texts derived from a `BranchFile`: a short YAML form that omits defaults, and a
 * canonical form that stays the same when only queue settings change. The short form is tested
 * from its parts upwards, first the rule for a default entry and the pruning of a YAML tree, then
 * the finished text, which must read back as an equal record. The canonical form is tested by
 * comparing variants of one small file with a plain baseline.
 */
#include "config/branch_forms.hpp"

#include <gtest/gtest.h>

#include "config/branch_load.hpp"

namespace halvorix::config::branch_forms_test {

using base::YamlValue;

// Read, not validated: a file without checks reads too.
BranchFile must(std::string_view text) {
  auto f = read_branch_file_yaml(text);
  EXPECT_TRUE(f) << (f ? "" : f.error().to_string());
  // Falls back to a default record so the caller can go on after the failure is recorded; an
  // `ASSERT` cannot be used in a function that returns a value.
  return f ? *f : BranchFile{};
}

// Whether an entry is a default depends on key and value together: `60m` counts under `deadline`
// but not under `timeout`, and an empty map counts under `env` but not under `checks`. A null
// counts even under the unknown key `x`, a zero does not, and a tagged key is not matched by its
// inner text.
TEST(BranchForms, DefaultEntries) {
  auto s = [](std::string k) { return YamlValue::string(std::move(k)); };
  EXPECT_TRUE(is_default_entry(s("x"), YamlValue()));
  EXPECT_TRUE(is_default_entry(s("always"), YamlValue::boolean(false)));
  EXPECT_FALSE(is_default_entry(s("always"), YamlValue::boolean(true)));
  EXPECT_FALSE(is_default_entry(s("n"), YamlValue::u64(0)));
  EXPECT_TRUE(is_default_entry(s("deadline"), s("60m")));
  EXPECT_FALSE(is_default_entry(s("deadline"), s("90m")));
  EXPECT_FALSE(is_default_entry(s("timeout"), s("60m")));
  EXPECT_TRUE(is_default_entry(s("env"), YamlValue::mapping()));
  EXPECT_FALSE(is_default_entry(s("checks"), YamlValue::mapping()));
  EXPECT_TRUE(is_default_entry(s("guarded"), YamlValue::sequence()));
  EXPECT_FALSE(is_default_entry(YamlValue::tagged("!t", s("scope")), s("all")));

  // Removing from the middle moves the last entry into the hole.
  YamlValue m = YamlValue::mapping();
  m.insert(s("a"), s("1"));
  m.insert(s("b"), YamlValue());
  m.insert(s("c"), s("3"));
  m.insert(s("d"), s("4"));
  // Pruning works in place, so the copy leaves `m` whole for the comparison below.
  YamlValue pruned = m;
  prune_default_entries(pruned);
  ASSERT_EQ(pruned.size(), 3u);
  // Dropping `b` from a, b, c, d leaves a, d, c, so index 1 now holds `d`.
  EXPECT_EQ(pruned.key(1).str(), "d");
  // Only `b` is reported, so the changed order of `c` and `d` does not count as a removal. A path
  // is a list of keys, here just one because the entry was at the top level.
  const auto paths = removed_key_paths(pruned, m);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], std::vector<YamlValue>{s("b")});
}

TEST(BranchForms, ShortFormDropsDefaultsAndReadsBackEqual) {
  const char* text =
      "to: main\ndeadline: 60m\non_green: merge\npromote: 'off'\nguarded: []\nenv: {}\n"
      "checks:\n"
      "  lint: {run: make lint, priority: normal, scope: all, always: false}\n"
      "  test: {run: make test, priority: high, always: true, needs: [lint]}\n";
  const BranchFile f = must(text);
  const std::string short_text = short_branch_yaml(f);
  // `priority` and `always` are searched together with their default values because `test` keeps
  // both keys with other values. `baseline`, `inputs`, `rules` and `backend` are not in the input
  // at all, so finding one would mean a default had been written out.
  for (const char* gone : {"deadline", "on_green", "promote", "guarded", "env", "scope", "always: false",
                           "priority: normal", "baseline", "inputs", "rules", "backend"})
    EXPECT_EQ(short_text.find(gone), std::string::npos) << gone << "\n" << short_text;
  for (const char* kept : {"to: main", "priority: high", "always: true", "needs:"})
    EXPECT_NE(short_text.find(kept), std::string::npos) << kept << "\n" << short_text;
  EXPECT_EQ(must(short_text), f) << short_text;
  // A deadline other than the default stays, and an empty `checks` stays.
  EXPECT_NE(short_branch_yaml(must("to: main\ndeadline: 90m\nchecks: {}\n")).find("deadline: 90m"),
            std::string::npos);
  EXPECT_NE(short_branch_yaml(must("to: main\nchecks: {}\n")).find("checks: {}"), std::string::npos)
      << short_branch_yaml(must("to: main\nchecks: {}\n"));
}

TEST(BranchForms, ShortFormPutsBackWhatChangesTheRecord) {
  // `compile_probe` is true by default: its false is written, and dropping it
  // as a default would read back true, so it comes back, at the end.
  const BranchFile f = must("to: main\ncompile_probe: false\nchecks: {a: {run: x}}\n");
  const std::string short_text = short_branch_yaml(f);
  // Equality is the real requirement: an entry may be dropped only if reading the text without it
  // still gives the same record.
  EXPECT_EQ(must(short_text), f) << short_text;
  EXPECT_TRUE(std::string_view(short_text).ends_with("compile_probe: false\n")) << short_text;
}

TEST(BranchForms, CanonicalTextLeavesOutWhatOnlySteersTheQueue) {
  const std::string base = "checks:\n  a: {run: make a}\n  b: {run: make b}\n";
  const auto canonical = [](std::string_view text) {
    // A failed conversion is recorded here and then yields an empty string, so two failures cannot
    // pass unnoticed as equal texts.
    auto t = branch_file_canonical_text(must(text));
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? *t : std::string();
  };
  const std::string plain = canonical("to: main\n" + base);
  // Each variant keeps the commands of `base` and alters only settings outside them, so its text
  // must match the baseline exactly. The last one does this inside check `a`, with `debounce`,
  // `priority` and `supersede` together.
  for (const std::string& other :
       {std::string("to: release\n") + base, "to: main\napprove: true\n" + base,
        "to: main\nguarded: [docs/**]\n" + base, "to: main\nalone: {labels: [solo]}\n" + base,
        "to: main\non_green: none\n" + base, "to: main\ndebounce: 30\n" + base,
        "to: main\nfix_lane: {labels: [fix]}\n" + base, "to: main\nsupersede: queue\n" + base,
        "to: main\nbuild_cache: {slots: false}\n" + base,
        std::string("to: main\nchecks:\n  a: {run: make a, debounce: 5, priority: high, supersede: finish}\n  b: "
                    "{run: make b}\n")})
    EXPECT_EQ(canonical(other), plain) << other;
  // The opposite direction: a changed command, even by the case of one letter, and an added `env`
  // entry must both alter the text.
  EXPECT_NE(canonical("to: main\nchecks:\n  a: {run: make A}\n  b: {run: make b}\n"), plain);
  EXPECT_NE(canonical("to: main\nenv: {X: '1'}\n" + base), plain);
  EXPECT_EQ(plain.find("to:"), std::string::npos) << plain;
}

}  // namespace halvorix::config::branch_forms_test
