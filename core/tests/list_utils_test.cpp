/*
 * Pins the edge cases of small helpers that split text, filter lists and read numbers, JSON and
 * tool output. Each helper gets literal input and its full result is compared, so order,
 * duplicates and empty pieces are part of what is tested. Helpers with similar jobs are set side
 * by side where they differ, for example in whether blanks are kept or one bad entry fails the
 * whole input. The last test also reads files, from a directory that it creates and removes.
 */
#include "core/list_utils.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/yaml_read.hpp"
#include "core/per_test.hpp"

namespace halvorix::core {
namespace {

using Views = std::vector<std::string_view>;
using Strings = std::vector<std::string>;
using nlohmann::json;

// Copies views into strings for comparison. The views point into the helper's input, so where that
// is a temporary, the copy has to be made in the same expression, before the input is destroyed.
Strings owned(const Views& v) { return Strings(v.begin(), v.end()); }

TEST(ListUtils, LinesAndWordsFollowOneLineRule) {
  struct Case {
    std::string text;
    Strings lines;
  };
  // A carriage return is dropped only directly before a newline. A final newline ends the last
  // line without opening an empty one, so `\n` is one empty line and empty text has none.
  const Case cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owned(split_lines(c.text)), c.lines) << c.text;
    EXPECT_EQ(lines_to_strings(c.text), c.lines) << c.text;
  }
  // The ideographic space and the no-break space separate words too, not just ASCII blanks.
  EXPECT_EQ(split_whitespace_owned("  x\u3000y\t "), (Strings{"x", "y"}));
  EXPECT_TRUE(split_whitespace_owned(" \u00a0\t").empty());
  // The line starting with a dash and the blank lines give no entry, so `e` lands at index 1.
  const auto words = words_of_lines("a b\n- c d\n\n  \ne");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(owned(words[0]), (Strings{"a", "b"}));
  EXPECT_EQ(owned(words[1]), (Strings{"e"}));

  // A line of spaces or tabs is dropped by the first helper and kept by the second, which drops
  // lines of length zero.
  EXPECT_EQ(owned(nonblank_lines("x\n \n\t\ny")), (Strings{"x", "y"}));
  EXPECT_EQ(owned(nonempty_lines("x\n \n\t\ny")), (Strings{"x", " ", "\t", "y"}));
  EXPECT_EQ(owned(lines_after("a\nb\nc\n", 0)), (Strings{"a", "b", "c"}));
  // Skipping as many lines as there are gives an empty list, not an error.
  EXPECT_EQ(owned(lines_after("a\nb\n", 2)), Strings{});
  EXPECT_EQ(owned(lines_after("a\nb\nc", 1)), (Strings{"b", "c"}));
  EXPECT_EQ(owned(first_lines("a\nb\nc", 0)), Strings{});
  EXPECT_EQ(owned(first_lines("a\r\nb\nc", 2)), (Strings{"a", "b"}));
}

TEST(ListUtils, SplittingAtOneCharacterKeepsEmptyPieces) {
  // Three separators always make four pieces, so a leading or trailing one yields an empty piece.
  // Empty text is one empty piece here, whereas line splitting gives none.
  EXPECT_EQ(owned(split_to_strings("/a/b/", '/')), (Strings{"", "a", "b", ""}));
  EXPECT_EQ(owned(split_to_strings("ab", '/')), (Strings{"ab"}));
  EXPECT_EQ(owned(split_to_strings("", '/')), (Strings{""}));
  EXPECT_EQ(owned(split_and_trim("| a |  | b c |", '|')), (Strings{"", "a", "", "b c", ""}));
  const Strings texts{" one ", "  ", "two", "\tthree", "four"};
  // The limit counts texts kept, not texts looked at: the blank second entry uses no place, so
  // `three` still gets in.
  EXPECT_EQ(owned(first_nonempty_trimmed(texts, 3)), (Strings{"one", "two", "three"}));
  EXPECT_EQ(owned(nonempty_texts(Strings{"a", "", " "})), (Strings{"a", " "}));
  // A full id is 40 hex digits in either case. One sample fails by length, the other by its last
  // character.
  const std::string upper(40, 'A'), short_id(39, 'a'), not_hex = std::string(39, 'a') + "g";
  EXPECT_EQ(owned(full_commit_ids(Strings{upper, short_id, not_hex, "", std::string(40, '0')})),
            (Strings{upper, std::string(40, '0')}));
  // Empty pieces are dropped here, unlike in the splitting above.
  EXPECT_EQ(owned(hyphen_pieces("--a--b-")), (Strings{"a", "b"}));
}

TEST(ListUtils, WordTestsOfErrorsCommitsAndNumbers) {
  const Views lines{"Permission DENIED", "Failure", "ok", "no merge-base found"};
  // Case is ignored, and the merge-base line counts as an error although it holds neither of the
  // other two words.
  EXPECT_EQ(owned(error_lines(lines)), (Strings{"Permission DENIED", "Failure", "no merge-base found"}));
  // Attribution lines are recognised despite indentation and case, while `co-authored` without the
  // rest of the trailer stays. Blank lines are kept.
  EXPECT_EQ(owned(lines_without_attribution("Fix it\n\n  Co-Authored-By: someone\nGenerated with a tool\n"
                                            "co-authored\nsee https://claude.com/claude-code")),
            (Strings{"Fix it", "", "co-authored"}));
  // Dropping the ref as a whole word keeps the 429 inside a branch name from being read as a
  // number of its own.
  EXPECT_EQ(owned(words_without_refs("push to refs/heads/x429 failed: 429 too many")),
            (Strings{"push", "to", "failed:", "429", "too", "many"}));
  // One plus sign is allowed after the hash, then digits to the end of the word. The long number
  // is 2^64, one above the largest that fits, and is skipped rather than wrapped.
  const Views words{"fixes", "#12", "#+7", "#x", "#", "#+", "#-5", "#12a", "#18446744073709551616", "#-"};
  EXPECT_EQ(hash_numbers(words), (std::vector<uint64_t>{12, 7}));

  Strings into{"a"};
  append_string_list(into, {});
  EXPECT_EQ(into, Strings{"a"});
  append_string_list(into, {"b", "c"});
  EXPECT_EQ(into, (Strings{"a", "b", "c"}));
}

TEST(ListUtils, InPlaceNameFiltersKeepOrder) {
  Strings l{"a", "b", "a", "A"};
  remove_string(l, "a");
  EXPECT_EQ(l, (Strings{"b", "A"}));
  Strings empty;
  remove_string(empty, "a");
  EXPECT_TRUE(empty.empty());

  Strings d{"a", "a", "b", "a"};
  // Only neighbouring repeats collapse, so the last `a` survives behind `b`. Unique names would
  // need a sorted list first.
  dedup_strings(d);
  EXPECT_EQ(d, (Strings{"a", "b", "a"}));
  Views dv{"x", "x", "x"};
  dedup_text_views(dv);
  EXPECT_EQ(owned(dv), Strings{"x"});

  Strings h{"x", "y", "z", "y"};
  drop_names_held(h, Strings{"y"});
  EXPECT_EQ(h, (Strings{"x", "z"}));

  Strings s{"x", "a", "x"};
  // A null set means that there is nothing to drop, so the list stays as it is.
  drop_names_in_set(s, nullptr);
  EXPECT_EQ(s, (Strings{"x", "a", "x"}));
  const std::set<std::string, std::less<>> set{"x"};
  drop_names_in_set(s, &set);
  EXPECT_EQ(s, Strings{"a"});

  Strings keys{"k1", "k2"};
  int asked = 0;
  // The comma expression counts the call and then rejects the key; a count of 2 shows that each
  // key is asked about once.
  keep_passing_keys(keys, [&](std::string_view) { return ++asked, false; });
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(asked, 2);

  Strings versions{" 1.2.3 ", "1..2", "v1.2", "", "4"};
  keep_version_texts(versions);
  // The test ignores surrounding blanks, but the text is kept untrimmed.
  EXPECT_EQ(versions, (Strings{" 1.2.3 ", "4"}));

  std::vector<uint64_t> nums{3, 5, 3, 7};
  drop_numbers_held(nums, std::vector<uint64_t>{3});
  EXPECT_EQ(nums, (std::vector<uint64_t>{5, 7}));

  // Order comes from the first list, not from the list of names to keep.
  EXPECT_EQ(keep_names_held(Strings{"c", "a", "b"}, Strings{"b", "c"}), (Strings{"c", "b"}));
  EXPECT_EQ(copy_names_except(std::vector<std::pair<std::string, int>>{{"ann", 1}, {"bo", 2}, {"ann", 3}}, "ann"),
            Strings{"bo"});
  EXPECT_EQ(pair_texts(std::vector<std::array<std::string, 3>>{{"a", "b", "c"}}), Strings{"a b"});

  std::vector<core::Test> tests(4);
  tests[0].name = "a::b::c";
  tests[1].name = "b::c";
  tests[2].name = "xb::c";
  tests[3].name = " b c ";
  // `xb::c` goes because a match may begin only at a whole name segment. A name with blanks in
  // place of the colons matches as well.
  keep_matching_tests(tests, "b::c");
  ASSERT_EQ(tests.size(), 3u);
  EXPECT_EQ(tests[0].name, "a::b::c");
  EXPECT_EQ(tests[1].name, "b::c");
  EXPECT_EQ(tests[2].name, " b c ");
  // An empty filter keeps no tests, rather than all of them.
  keep_matching_tests(tests, "");
  EXPECT_TRUE(tests.empty());

  // Repeats in the first list survive; this is not a set difference.
  EXPECT_EQ(strings_not_in(Strings{"a", "b", "a"}, Strings{"b"}), (Strings{"a", "a"}));
  const std::string b = "b";
  const std::vector<const std::string*> refs{&b};
  EXPECT_EQ(strings_not_in(Strings{"a", "b"}, refs), Strings{"a"});
  const std::map<std::string, int> m{{"x", 1}, {"y", 2}};
  EXPECT_EQ(keys_except(m, "z"), (Strings{"x", "y"}));
  EXPECT_EQ(keys_except(m, "x"), Strings{"y"});
  // Empty lists are left out, so the one that was in the middle moves to index 0.
  auto lists = nonempty_lists<3>({std::vector<std::pair<uint64_t, uint64_t>>{}, {{1, 2}}, {}});
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0][0].second, 2u);
}

TEST(ListUtils, TrimmedNamesCommaListsAndTenantIds) {
  EXPECT_EQ(trim_name_list(Strings{"  ann ", "", "   ", "bo"}), (Strings{"ann", "bo"}));
  struct Case {
    std::string text;
    Strings pieces;
  };
  // Pieces are trimmed and empty ones dropped, while a blank inside a piece stays.
  const Case cases[] = {{"ann, bo,", {"ann", "bo"}}, {"", {}}, {" , ,\t", {}}, {",,a", {"a"}}, {"a b", {"a b"}}};
  for (const Case& c : cases) EXPECT_EQ(comma_list(c.text), c.pieces) << c.text;
  // A leading hyphen or a capital letter disqualifies an id; it is skipped, not corrected.
  EXPECT_EQ(tenant_ids_of({"-acme", "acme", "Acme"}), Strings{"acme"});
}

TEST(ListUtils, NumbersOfHexAndDottedVersions) {
  EXPECT_EQ(hex_to_bytes("0aFF", 2).value(), (std::vector<uint8_t>{10, 255}));
  // The second argument is the number of bytes, two characters each. A plus may stand in for the
  // first digit of a pair, so `+a` reads as 10.
  EXPECT_EQ(hex_to_bytes("+a", 1).value(), std::vector<uint8_t>{10});
  EXPECT_EQ(hex_to_bytes("0aFFzz", 2).value(), (std::vector<uint8_t>{10, 255}));  // nothing past 2n is read
  for (std::string_view bad : {"0g", "0", "", "g0"}) {
    auto r = hex_to_bytes(bad, 1);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "hex");
  }
  EXPECT_EQ(decode_hex("0aFF").value(), std::string("\x0a\xff"));
  EXPECT_EQ(decode_hex("").value(), "");
  // Without a byte count the whole text must be used, so an odd number of digits fails and empty
  // text gives an empty result.
  for (std::string_view bad : {"0g", "0aF"}) EXPECT_EQ(decode_hex(bad).error().message(), "hex") << bad;
  EXPECT_EQ(version_numbers("1.2.3").value(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(version_numbers("+4.0").value(), (std::vector<uint64_t>{4, 0}));
  EXPECT_EQ(version_numbers("18446744073709551615").value(), std::vector<uint64_t>{UINT64_MAX});
  // Each part needs at least one digit and must fit 64 bits. Inner blanks are refused here, and
  // parse_version below strips just the outer ones.
  for (std::string_view bad : {"1..2", "1.", ".1", "", "1.a", "1.+", "-1", "18446744073709551616", "1. 2"}) {
    EXPECT_FALSE(version_numbers(bad)) << bad;
    EXPECT_FALSE(dotted_numbers_or_none(bad)) << bad;
  }
  EXPECT_EQ(parse_version(" 2.5\n").value(), (std::vector<uint64_t>{2, 5}));
}

TEST(ListUtils, StringMembersOfJsonAndYamlLists) {
  // Only strings directly in the array are taken; those nested in a list or object are not
  // searched for.
  const json array = json::parse(R"(["x", 1, null, "y", ["z"], {"a": "b"}, true])");
  EXPECT_EQ(json_array_strings(&array), (Strings{"x", "y"}));
  EXPECT_TRUE(json_array_strings(nullptr).empty());
  const json not_array = "x";
  EXPECT_TRUE(json_array_strings(&not_array).empty());
  const std::vector<json> values{json("a"), json(2), json::array({"b"})};
  EXPECT_EQ(json_string_members(values), Strings{"a"});
  EXPECT_EQ(owned(json_string_texts(values)), Strings{"a"});
  const json first = json::parse(R"(["a", 1])"), mid = json::parse(R"(["b"])"), last = json::parse(R"([null, "c"])");
  const std::vector<const json*> further{&mid, nullptr};
  // Members come from the first value, then the further ones, then the last. A null pointer among
  // them is skipped.
  EXPECT_EQ(json_string_members_flat(&first, further, &last), (Strings{"a", "b", "c"}));

  std::vector<base::YamlValue> yaml;
  yaml.push_back(base::YamlValue::string("p"));
  yaml.push_back(base::YamlValue::tagged("t", base::YamlValue::string("q")));
  yaml.push_back(base::YamlValue());
  // A tag does not hide its string, so `q` is read through it, and the null value is skipped.
  EXPECT_EQ(yaml_sequence_strings(yaml), (Strings{"p", "q"}));

  const std::vector<json> mixed{json("pr"), json(1)};
  // One member that is not a string fails the whole list, where the readers above would skip it.
  auto refused = type_list_strings(mixed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`type` is `pr`, `issue` or a list of them");
  const std::vector<json> both{json("pr"), json("issue")};
  EXPECT_EQ(type_list_strings(both).value(), (Strings{"pr", "issue"}));

  // Numbers collapse only when of one kind; arrays and objects member by member.
  std::vector<json> d{json(1u), json(1u), json(1), json(1.0), json::parse(R"({"a":[1,2]})"),
                      json::parse(R"({"a":[1,2]})"), json::parse(R"({"a":[1,2.0]})"), json(1u)};
  dedup_json_values(d);
  // Eight values become six: the two leading unsigned ones and the two equal objects collapse. The
  // last 1 stays because its equal is not next to it.
  ASSERT_EQ(d.size(), 6u);
  EXPECT_TRUE(d[0].is_number_unsigned());
  EXPECT_TRUE(d[1].is_number_integer() && !d[1].is_number_unsigned());
  EXPECT_TRUE(d[2].is_number_float());
  EXPECT_EQ(d[3], json::parse(R"({"a":[1,2]})"));
  // The library's own comparison holds 2 and 2.0 equal, so the number's type has to be checked
  // directly.
  EXPECT_TRUE(d[4]["a"][1].is_number_float());

  // A line must be one complete JSON value: `word` does not parse, and the last line has text
  // after its object.
  const auto lines = json_lines_values("{}\nword\n[1]\n\n{\"a\":1} x\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].is_object());
  EXPECT_TRUE(lines[1].is_array());
  EXPECT_EQ(json_lines_values(R"( {"a": 1} )").size(), 1u);

  json t = json::parse(R"({"tenant": "old", "x": 1})");
  rename_tenant_member(t, "old", "new");
  EXPECT_EQ(t["tenant"], "new");
  // A value that is not a string, a missing member and another tenant's name leave the object
  // unchanged.
  for (const char* kept : {R"({"tenant": 5})", R"({"x": "old"})", R"({"tenant": "other"})"}) {
    json o = json::parse(kept);
    rename_tenant_member(o, "old", "new");
    EXPECT_EQ(o, json::parse(kept));
  }
}

TEST(ListUtils, ReadersOfGitOutputAndEnvironmentFiles) {
  // The line without a tab is skipped, but `M` with nothing after its tab gives an empty path. The
  // two lines that name `x` yield one entry between them.
  const auto changes = name_status_changes("M\tsrc/a.rs\nA\tnew.txt\nD\told.txt\nR100\tx\n\tx\nno tab\nM\t\n");
  const std::vector<std::pair<std::string, ChangeKind>> want{{"src/a.rs", ChangeKind::modified},
                                                             {"new.txt", ChangeKind::added},
                                                             {"old.txt", ChangeKind::deleted},
                                                             {"x", ChangeKind::modified},
                                                             {"", ChangeKind::modified}};
  EXPECT_EQ(changes, want);
  EXPECT_TRUE(name_status_changes("").empty());

  // Four fields stand before the tab and the path follows it, so blanks in a path survive. Entries
  // with `-` for a size, a size above 64 bits or a missing field are skipped.
  const auto sizes = tree_entry_sizes(
      "100644 blob abc123 42\tpath with space.txt\n160000 commit abc123 -\tsub\n040000 tree abc123 -\tdir\n"
      "100644 blob abc +7\tplus\n100644 blob abc 18446744073709551616\tbig\n100644 blob 5\tshort\n");
  const std::vector<std::pair<std::string, uint64_t>> want_sizes{{"path with space.txt", 42}, {"plus", 7}};
  EXPECT_EQ(sizes, want_sizes);

  const auto refs = object_ref_pairs("abc refs/heads/main\nabc\n");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].first, "abc");
  EXPECT_EQ(refs[0].second, "refs/heads/main");

  // The key is the number after the dot and the value the last id on the line, `c2` for v2.7.
  // v22.1 shows that the series is compared as a whole number, not as a prefix.
  const auto tags = series_release_tags("v2.7 c1 c2\nv2.8 c3\nv3.1 c4\nv2.9\nv2.x c5\nv22.1 c6\n", 2);
  const std::vector<std::pair<uint64_t, std::string>> want_tags{{7, "c2"}, {8, "c3"}};
  EXPECT_EQ(tags, want_tags);

  // Quotes come off only as a matching pair, so the open one in K3 and the single one in K5 stay.
  // `export` is a prefix only before a blank; in `export=1` it is the name.
  const auto env = env_file_pairs(
      "export KEY=\"a b\"\nK2 = 'x'\n# note\nexport \nno equals\nK3=\"open\n  K4=plain  \nK5=\"\nexport=1\n");
  const std::vector<std::pair<std::string, std::string>> want_env{
      {"KEY", "a b"}, {"K2", "x"}, {"K3", "\"open"}, {"K4", "plain"}, {"K5", "\""}, {"export", "1"}};
  EXPECT_EQ(env, want_env);

  // A third word, an empty name, an empty value or no blank at all gives no pair.
  const auto spaced = spaced_name_values(Strings{"name value", "row 1", "name value extra", " x", "n ", "nospace"});
  const std::vector<std::pair<std::string, std::string>> want_spaced{{"name", "value"}};
  EXPECT_EQ(spaced, want_spaced);
}

TEST(ListUtils, NumberListsAndTrimmedFiles) {
  const std::vector<double> d{0.0, -1.5, std::nan(""), INFINITY, 3.25};
  // Zero is not positive, and NaN and infinity are dropped as well.
  EXPECT_EQ(positive_finite(d), std::vector<double>{3.25});
  EXPECT_EQ(values_at_least(std::vector<uint64_t>{1, 5, 3, 9}, 3), (std::vector<uint64_t>{5, 3, 9}));
  // Only these two member names matter to the helper; the value is returned when the optional is
  // set and its flag is true.
  struct Flagged {
    uint64_t value = 0;
    bool flag = false;
  };
  EXPECT_TRUE(flagged_value(std::optional<Flagged>{}).empty());
  EXPECT_TRUE(flagged_value(std::optional<Flagged>{Flagged{4, false}}).empty());
  EXPECT_EQ(flagged_value(std::optional<Flagged>{Flagged{4, true}}), std::vector<uint64_t>{4});

  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "list_utils_trimmed";
  std::filesystem::create_directories(dir);
  // The unnamed stream closes at the end of the statement, so the text is on disk before it is
  // read back.
  std::ofstream(dir / "stat") << " S (sleeping)\n";
  std::ofstream(dir / "bad") << "\xff\xfe";
  EXPECT_EQ(read_trimmed_file(dir, "stat"), "S (sleeping)");
  // Bytes that are not valid UTF-8 read as empty, just like a missing file, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(read_trimmed_file(dir, "bad"), "");
  EXPECT_EQ(read_trimmed_file(dir, "missing"), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvorix::core
