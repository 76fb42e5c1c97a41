/*
 * Merges small Rust files item by item and expects either an exact text or no result, which is how
 * the driver refuses. The other tests cover the parts that the merge rests on. split_rust_file
 * cuts a file into items whose keys pair them up across versions and whose order keys place added
 * lines among sorted ones. verify_rust_text and within_token_run_limit decide whether a text is
 * acceptable, and a merged text that fails verification is refused as well.
 */
#include <gtest/gtest.h>

#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/rust_driver.hpp"
#include "zazo/resolve/rust_items.hpp"

namespace halvorix::zazo_rust_driver_test {

using namespace halvorix::zazo;

std::optional<std::string> merge_rust(const std::optional<std::string>& base, const std::string& ours,
                                      const std::string& theirs) {
  auto driver = make_rust_driver();
  MergeInput in{"src/lib.rs", ours, theirs, std::nullopt};
  // An unset base and an empty one are different inputs, so the field is filled only when the
  // caller has a base.
  if (base) in.base = *base;
  return driver->merge(in);
}

// A file that cannot be split gives an empty list, so a match with expected keys also shows that
// the split worked.
std::vector<std::string> top_keys(const std::string& text) {
  auto split = split_rust_file(text);
  std::vector<std::string> keys;
  if (split)
    for (const auto& item : split->list.items) keys.push_back(item.key);
  return keys;
}

// Additions from both sides are joined with the target's first, except uses, which are sorted: env
// from the change lands ahead of the target's fs, while io from the base keeps its place. Edits
// inside one function merge when an unchanged line separates them, as keep() does, and are refused
// when they touch neighbouring lines. Carriage returns, a byte order mark, a script line or a
// syntax error on either side make the driver refuse, even though the additions themselves would
// fit.
TEST(RustDriver, SettlesItemByItem) {
  struct Case {
    std::string name, base, ours, theirs;
    std::optional<std::string> want;
  } cases[] = {
      {"two functions added at the end", "fn a() {}\n", "fn a() {}\n\nfn b() {}\n", "fn a() {}\n\nfn c() {}\n",
       "fn a() {}\n\nfn b() {}\n\nfn c() {}\n"},
      {"both change the same line", "fn a() {\n    x();\n}\n", "fn a() {\n    y();\n}\n", "fn a() {\n    z();\n}\n",
       std::nullopt},
      {"different lines of one function", "fn a() {\n    x();\n    keep();\n    w();\n}\n",
       "fn a() {\n    y();\n    keep();\n    w();\n}\n", "fn a() {\n    x();\n    keep();\n    v();\n}\n",
       "fn a() {\n    y();\n    keep();\n    v();\n}\n"},
      {"neighbouring lines of one function", "fn a() {\n    x();\n    w();\n}\n", "fn a() {\n    y();\n    w();\n}\n",
       "fn a() {\n    x();\n    v();\n}\n", std::nullopt},
      {"uses added on both sides sort among the target's", "use std::io;\n\nfn main() {}\n",
       "use std::io;\nuse std::fs;\nuse zed::Z;\n\nfn main() {}\n", "use std::io;\nuse std::env;\n\nfn main() {}\n",
       "use std::io;\nuse std::env;\nuse std::fs;\nuse zed::Z;\n\nfn main() {}\n"},
      {"enum variants added at the end", "enum E {\n    A,\n}\n", "enum E {\n    A,\n    B,\n}\n",
       "enum E {\n    A,\n    C,\n}\n", "enum E {\n    A,\n    B,\n    C,\n}\n"},
      {"methods added to one impl", "impl S {\n    fn a(&self) {}\n}\n",
       "impl S {\n    fn a(&self) {}\n    fn b(&self) {}\n}\n", "impl S {\n    fn a(&self) {}\n    fn c(&self) {}\n}\n",
       "impl S {\n    fn a(&self) {}\n    fn b(&self) {}\n    fn c(&self) {}\n}\n"},
      {"fields added to one struct literal", "fn f() -> S {\n    S { a: 1 }\n}\n",
       "fn f() -> S {\n    S { a: 1, b: 2 }\n}\n", "fn f() -> S {\n    S { a: 1, c: 3 }\n}\n",
       "fn f() -> S {\n    S { a: 1, b: 2, c: 3 }\n}\n"},
      {"inner attributes form the head", "#![allow(dead_code)]\nfn a() {}\n", "#![allow(dead_code)]\nfn a() {}\nfn b() {}\n",
       "#![allow(dead_code)]\nfn a() {}\nfn c() {}\n", "#![allow(dead_code)]\nfn a() {}\nfn b() {}\nfn c() {}\n"},
      {"the target deletes what the change edited", "fn a() {\n    x();\n}\nfn k() {}\n", "fn k() {}\n",
       "fn a() {\n    y();\n}\nfn k() {}\n", std::nullopt},
      {"no base", "", "fn a() {}\n", "fn b() {}\n", std::nullopt},
      {"a script line", "#!/usr/local/bin/run\nfn a() {}\n", "#!/usr/local/bin/run\nfn a() {}\nfn b() {}\n",
       "#!/usr/local/bin/run\nfn a() {}\nfn c() {}\n", std::nullopt},
      {"a blank after #!", "#! [allow(x)]\nfn a() {}\n", "#! [allow(x)]\nfn a() {}\nfn b() {}\n",
       "#! [allow(x)]\nfn a() {}\nfn c() {}\n", std::nullopt},
      {"carriage returns", "fn a() {}\r\n", "fn a() {}\r\nfn b() {}\r\n", "fn a() {}\r\nfn c() {}\r\n", std::nullopt},
      {"a version that does not parse", "fn a() {}\n", "fn a() {}\nfn b() {\n", "fn a() {}\nfn c() {}\n",
       std::nullopt},
      {"an unterminated block comment", "fn a() {}\n", "fn a() {}\n/* open\n", "fn a() {}\nfn c() {}\n",
       std::nullopt},
      {"a byte order mark", "\xEF\xBB\xBF" "fn a() {}\n", "\xEF\xBB\xBF" "fn a() {}\nfn b() {}\n",
       "\xEF\xBB\xBF" "fn a() {}\nfn c() {}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> base;
    // The row's name is the switch here: renaming "no base" would pass an empty base instead of
    // none.
    if (c.name != "no base") base = c.base;
    auto got = merge_rust(base, c.ours, c.theirs);
    EXPECT_EQ(got, c.want) << c.name;
    if (got) {
      EXPECT_TRUE(verify_rust_text(*got)) << c.name;
    }
  }
}

TEST(RustDriver, RefusesAMergedTextOverTheRunLimit) {
  // Each version's array is within the limit; the merged one, holding both
  // sides' additions, is not.
  auto array = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "    " + std::to_string(i) + ",\n";
    return s;
  };
  // The target adds 40 numbers in front and the change adds 40 behind, so the edits do not touch
  // and would merge. Each side has 2040 numbers; the merged array would have 2080.
  std::string head = "const T: [u32; N] = [\n", tail = "];\n";
  std::string base = head + array(0, 2000) + tail;
  std::string ours = head + array(3000, 3040) + array(0, 2000) + tail;
  std::string theirs = head + array(0, 2000) + array(2000, 2040) + tail;
  ASSERT_TRUE(verify_rust_text(ours));
  ASSERT_TRUE(verify_rust_text(theirs));
  // Writes out by hand what the merge would give and shows that it fails verification, so the
  // refusal below comes from the limit and not from a conflict.
  EXPECT_FALSE(verify_rust_text(head + array(3000, 3040) + array(0, 2040) + tail));
  EXPECT_EQ(merge_rust(base, ours, theirs), std::nullopt);
  EXPECT_FALSE(verify_rust_text("fn a() {\n"));
}

TEST(RustDriver, TokenRunLimit) {
  auto array = [](int n) {
    std::string s = "const T: [u32; N] = [";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
    return s + "];\n";
  };
  // The edge lies between these two: 2045 numbers with 2044 commas pass, and one more number with
  // its comma does not.
  EXPECT_TRUE(within_token_run_limit(array(2045)));
  EXPECT_FALSE(within_token_run_limit(array(2046)));

  auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // A block continued by `else` or `as` keeps counting; a new item after a
  // block, or a `#` after it, starts again.
  EXPECT_FALSE(within_token_run_limit("fn f() { let v = " + repeat("if a { x } else { y } as usize + ", 600) + "0; }"));
  // These 2000 functions of six tokens come to 12000, more than the refused expression above, yet
  // they pass because the count starts again at every function.
  EXPECT_TRUE(within_token_run_limit(repeat("fn f() { } ", 2000)));
  EXPECT_TRUE(within_token_run_limit(repeat("fn f() { } #[test] ", 2000)));
  // Deep nesting is not limited, only long runs.
  EXPECT_TRUE(within_token_run_limit("fn f() { " + repeat("{ ", 500) + repeat("} ", 500) + "}"));
  // Text that cannot be read as balanced tokens also gives false: an open string, an open comment,
  // a wrong or stray closer, and a lone quote.
  for (std::string bad : {"\"open", "/* open", "fn f() { ( }", "fn f() }", "'"})
    EXPECT_FALSE(within_token_run_limit(bad)) << bad;
  // Tells a character 'a' from a loop label 'b, which both start with a single quote, and reads
  // raw strings, byte strings, exponents and doc comments.
  EXPECT_TRUE(within_token_run_limit("r#\"a\"# b\"x\" 'a' 'b: loop {} 1.5e-3 /// doc\n//! inner\n"));
}

TEST(RustItems, KeysAndOrderKeys) {
  // The cfg attributes are part of the key, so a test-only setup and a plain setup are two items
  // rather than duplicates. Doc comments are left out, so editing one does not change which item
  // it is.
  EXPECT_EQ(top_keys("#[cfg(test)] fn setup() {}\nfn setup() {}\n#[cfg(test)]\n#[cfg(unix)]\n/// doc\nfn run() {}\n"),
            (std::vector<std::string>{"# [ cfg ( test ) ] fn setup", "fn setup", "# [ cfg ( test ) ] # [ cfg ( unix ) ] fn run"}));
  // The names inside a use group are dropped from the key, leaving {}, so a use line still matches
  // its other version after a name is added to the group. The alias of an extern crate is dropped
  // too. An impl keeps its generics, trait and type, which separates several impls of one type. A
  // macro call or extern block has no name to go by and is keyed by its tokens.
  EXPECT_EQ(top_keys("mod tests;\nmod other { fn a() {} }\npub use a::b;\nuse std::collections::{HashMap, HashSet};\n"
                     "impl<T> Display for Wrapper<T> {}\nimpl Wrapper<bool> {}\nimpl !Send for X {}\n"
                     "extern crate alloc as a;\nmacro_rules! m { () => {} }\nthread_local! { static X: u8 = 1; }\n"
                     "extern \"C\" { fn g(); }\n"),
            (std::vector<std::string>{"mod tests", "mod other", "pubuse a::b", "use std::collections::{}",
                                      "impl< T > Display for Wrapper < T >", "impl Wrapper < bool >",
                                      "impl !Send for X", "extern crate alloc", "macro m",
                                      "thread_local ! { static X : u8 = 1 ; }", "extern \"C\" { fn g ( ) ; }"}));
  // «mod tests;» sorts by its name; «mod tests { }» carries no order key.
  auto split = split_rust_file("mod tests;\nmod inline {}\n");
  ASSERT_TRUE(split);
  ASSERT_TRUE(split->list.items[0].order_key);
  EXPECT_EQ(split->list.items[0].order_key->cls, 1);
  EXPECT_FALSE(split->list.items[1].order_key);

  // Gives the order key's parts when the text is exactly one item that has such a key, and an
  // empty vector otherwise.
  auto order = [](const std::string& use) {
    auto s = split_rust_file(use);
    return s && s->list.items.size() == 1 && s->list.items[0].order_key ? s->list.items[0].order_key->parts
                                                                        : std::vector<std::string>{};
  };
  EXPECT_EQ(order("use std::io;"), (std::vector<std::string>{"30std", "30io"}));
  // The group's part is 5 followed by its members' keys in sorted order, joined by byte 2: 30run
  // comes before 31Config although the source lists Config first. The literal is cut after \x02
  // because a hex escape takes in all hex digits that follow, and would swallow the 31.
  EXPECT_EQ(order("use crate::{Config, run};"), (std::vector<std::string>{"2", std::string("530run\x02") + "31Config"}));
  EXPECT_EQ(order("use a::{b, c};"), order("use a::{c, b};"));
  auto lower = order("use foo::bar;"), camel = order("use foo::Bar;"), upper = order("use foo::BAR;"),
       glob = order("use foo::*;"), group = order("use foo::{x};");
  // These four comparisons chain into one order: lower case, camel case, upper case, glob, group.
  EXPECT_LT(lower, camel);
  EXPECT_LT(camel, upper);
  EXPECT_LT(upper, glob);
  EXPECT_LT(glob, group);
  // The alias follows a zero byte. The explicit length 5 counts 3, 0, x, the zero byte and y;
  // without it the string would stop at the zero byte.
  EXPECT_EQ(use_segment_key("x", "y"), std::string("30x\0y", 5));
  EXPECT_EQ(use_segment_key("self", std::nullopt), "0");
}

TEST(RustItems, StructLiteralBodies) {
  // Collects the labels of the item lists in the first item's body and passes over its other
  // pieces.
  auto bodies_of = [](const std::string& text) {
    auto split = split_rust_file(text);
    std::vector<std::string> labels;
    if (split && !split->list.items.empty() && split->list.items[0].body)
      for (const auto& piece : split->list.items[0].body->pieces)
        if (auto* list = std::get_if<std::shared_ptr<const ItemList>>(&piece)) labels.push_back((*list)->label);
    return labels;
  };
  // Nested literals and literals of functions declared inside are not bodies.
  EXPECT_EQ(bodies_of("fn f() { let a = A { x: B { y: 1 } }; fn g() { C { z: 1 }; } let d = config::D { w }; }\n"),
            (std::vector<std::string>{"A", "config :: D"}));
  // A trait const never carries literal bodies; an impl const does.
  auto trait = split_rust_file("trait T { const C: S = S { a: 1 }; }\nimpl T for U { const C: S = S { a: 1 }; }\n");
  ASSERT_TRUE(trait);
  auto member_bodies = [](const ListItem& item) {
    // The member list is the body's second piece; std::get throws if that piece is of another
    // kind.
    const auto& inner = *std::get<std::shared_ptr<const ItemList>>(item.body->pieces[1]);
    return inner.items[0].body.has_value();
  };
  EXPECT_FALSE(member_bodies(trait->list.items[0]));
  EXPECT_TRUE(member_bodies(trait->list.items[1]));
}

// The 3000 nested blocks are identical in all three versions, so the merge itself is trivial. What
// is tested is that parsing and walking them does not exhaust the stack.
TEST(RustDriver, DeepNestingRunsOnItsOwnStack) {
  std::string deep = "fn a() {}\nfn f() { ";
  for (int i = 0; i < 3000; ++i) deep += "{ ";
  for (int i = 0; i < 3000; ++i) deep += "} ";
  deep += "}\n";
  EXPECT_EQ(merge_rust(deep, deep + "fn b() {}\n", deep + "fn c() {}\n"), deep + "fn b() {}\nfn c() {}\n");
}

}  // namespace halvorix::zazo_rust_driver_test
