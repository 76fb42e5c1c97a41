#include "exec/output_cap.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exec/tests/exec_fixtures.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::output_cap_test {

constexpr size_t MiB = 1u << 20;

// Output of `total` bytes of filler lines with the given lines at their offsets.
std::string filler(size_t total, std::vector<std::pair<size_t, std::string>> lines = {}) {
  std::string out;
  out.reserve(total);
  size_t next = 0;
  while (out.size() < total) {
    if (next < lines.size() && out.size() >= lines[next].first) {
      out += lines[next++].second;
      continue;
    }
    out += std::string(99, 'x') + "\n";
  }
  out.resize(total, 'x');
  return out;
}

std::string pushed(std::string_view text, size_t chunk = 65536) {
  CappedOutput buf;
  for (size_t i = 0; i < text.size(); i += chunk) buf.push(text.substr(i, chunk));
  return buf.finish();
}

TEST(OutputCap, SmallOutputIsUnchanged) {
  const std::string text = filler(500 * 1024);
  EXPECT_EQ(pushed(text), text);
  EXPECT_FALSE(cut_marker_in_log(pushed(text)));
}

TEST(OutputCap, CutMiddleKeepsItsPanicLine) {
  const std::string panic = "thread 'x' panicked at src/a.rs:1:1\n";
  // 9 MiB: the head is the first MiB, the cut the second, the tail the rest.
  const std::string text = filler(9 * MiB, {{3 * MiB / 2, panic}});
  const std::string got = pushed(text);
  const std::string want = text.substr(0, MiB) +
                           "\n… halvorix: 1048576 bytes of output cut here (a log keeps its first 1 MiB and its last 7 "
                           "MiB) …\n"
                           "… halvorix: kept from the cut part: the output of 0 failing test(s) and its panic lines …\n" +
                           panic + "… halvorix: the log goes on …\n" + text.substr(2 * MiB);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(cut_marker_in_log(got));
  EXPECT_FALSE(cut_marker_in_log("1 bytes of output cut here"));

  // The same file read from disk, its middle only scanned.
  testing::TempDir dir;
  fixtures::write_file(dir.path() / "log", text);
  EXPECT_TRUE(read_log_capped(dir.path() / "log") == want);
  EXPECT_EQ(read_log_capped(dir.path() / "missing"), "");
}

TEST(OutputCap, WhatIsKeptFromTheCut) {
  // A panic line in the head is not repeated after the cut line.
  {
    const std::string text = filler(9 * MiB, {{1000, "thread 'y' panicked at here\n"}});
    const std::string got = pushed(text);
    EXPECT_EQ(got.find("kept from the cut part"), std::string::npos);
  }
  // A failing test's section stops at 64 KiB; it ends at "failures:".
  {
    std::string section = "--- STDOUT: t1\n";
    for (int i = 0; i < 2000; ++i) section += std::string(60, 's') + "\n";
    section += "failures:\n";
    const std::string text = filler(9 * MiB, {{MiB + 4096, section}});
    const std::string got = pushed(text);
    const size_t kept = got.find("the output of 1 failing test(s)");
    ASSERT_NE(kept, std::string::npos);
    const size_t end = got.find("… halvorix: the log goes on …");
    const size_t body = end - kept;
    EXPECT_GT(body, 65536u);
    EXPECT_LT(body, 65536u + 200);
  }
  // In a lanes job every line carries its step's tag: a failing test's
  // output is still found past it, and kept with its tags; a tag that is not
  // a step's does not start one.
  {
    const std::string section = "@@hvx:2@@ ---- tests::deep stdout ----\n@@hvx:2@@ deep failure 42\n"
                                "@@hvx:2@@ failures:\n@@hvx:1@@ other step\n";
    const std::string got = pushed(filler(9 * MiB, {{MiB + 4096, section}}));
    EXPECT_NE(got.find("the output of 1 failing test(s)"), std::string::npos);
    EXPECT_NE(got.find("@@hvx:2@@ ---- tests::deep stdout ----\n@@hvx:2@@ deep failure 42\n… halvorix: the log goes on"),
              std::string::npos);
    const std::string odd = "@@hvx:x@@ ---- tests::deep stdout ----\n@@hvx:2@@ deep failure 42\n";
    EXPECT_EQ(pushed(filler(9 * MiB, {{MiB + 4096, odd}})).find("kept from the cut part"), std::string::npos);
  }
  // Only the first 8 KiB of a line are watched.
  {
    const std::string longline = std::string(8192, 'a') + "panicked at" + std::string(20000 - 8203 - 1, 'b') + "\n";
    const std::string got = pushed(filler(9 * MiB, {{3 * MiB / 2, longline}}));
    EXPECT_EQ(got.find("kept from the cut part"), std::string::npos);
  }
}

// What the cut part may keep is bounded: sections of 64 KiB while less than
// 1.5 MiB is kept, of 4 KiB after, none once 2 MiB is kept (they are
// counted), and at most 200 panic lines.
TEST(OutputCap, TheKeptPartHasItsBudget) {
  const std::string line(999, 'o');
  std::string sections;
  for (int i = 0; i < 134; ++i) {
    sections += fmt::format("--- STDOUT: t{:03}\n", i);
    for (int k = 0; k < (i < 24 ? 67 : 6); ++k) sections += line + "\n";
  }
  sections += "failures:\n";
  // 23 sections keep 66 lines each (66,017 bytes with the 17 of their first
  // line); the 24th stops at 55 lines, where 1.5 MiB is kept; the next 105
  // keep 5 lines each (5,017 bytes): then 2 MiB is kept, and the last 5 do
  // not fit.
  const std::string got = pushed(filler(11 * MiB, {{MiB + 4096, sections}}));
  const std::string opened = "the output of 129 failing test(s) and its panic lines …\n";
  const std::string unfitted = "… halvorix: 5 more failing test(s)' output did not fit …\n";
  const size_t from = got.find(opened);
  const size_t to = got.find(unfitted);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(to - (from + opened.size()), 23u * 66'017 + 55'017 + 105u * 5'017);
  EXPECT_TRUE(std::string_view(got).substr(to + unfitted.size()).starts_with("… halvorix: the log goes on …\n"));

  std::string panics;
  for (int i = 0; i < 250; ++i) panics += fmt::format("thread 'p{:03}' panicked at a.rs:1:1\n", i);
  const std::string many = pushed(filler(9 * MiB, {{MiB + 4096, panics}}));
  EXPECT_NE(many.find("panicked at a.rs:1:1\n… halvorix: the log goes on"), std::string::npos);
  EXPECT_NE(many.find("thread 'p199' panicked"), std::string::npos);
  EXPECT_EQ(many.find("thread 'p200' panicked"), std::string::npos);
}

TEST(OutputCap, CharactersSplitAtTheCutShowReplacements) {
  const std::string e_acute = "\xC3\xA9", replacement = "\xEF\xBF\xBD";
  std::string text(MiB - 1, 'a');
  text += e_acute;  // across the end of the head
  text += std::string(MiB - 2, 'b');
  text += e_acute;  // across the start of the tail
  text += std::string(7 * MiB - 1, 'c');
  const std::string got = pushed(text, 4096);
  const size_t cut = got.find("\n… halvorix:");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(got.substr(cut - 3, 3), replacement);
  const size_t line_end = got.find("MiB) …\n", cut) + std::string("MiB) …\n").size();
  EXPECT_EQ(got.substr(line_end, 4), replacement + "c");
}

TEST(OutputCap, SinkSeesEveryByte) {
  std::string seen;
  CappedOutput buf([&](std::string_view b) { seen.append(b); });
  const std::string text = filler(9 * MiB);
  for (size_t i = 0; i < text.size(); i += 100000) buf.push(std::string_view(text).substr(i, 100000));
  EXPECT_TRUE(seen == text);
  EXPECT_EQ(buf.cut(), MiB);
}

}  // namespace halvorix::exec::output_cap_test
