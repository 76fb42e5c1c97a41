/*
 * Checks how deadlines are read: a duration text becomes seconds, a file's text becomes a full
 * record with defaults for what it leaves out, and a loaded record goes into a slot shared by the
 * whole process. The two table tests call the parsers and leave the slot alone. The loading test
 * goes through real directories and depends on its order, since later steps check what earlier
 * loads left in the slot; it empties the slot at both ends.
 */
#include "bound/deadlines.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace halvorix::bound::deadlines_test {

// In seconds, by position. The loading test expects an empty slot to yield exactly this record, so
// a changed default must be changed here too.
const Deadlines builtin{10, 30, 60, 600, 120, 300, 14400, 900, 7200, 600};

TEST(Deadlines, DurationTexts) {
  // Two limits give two errors. A number past 64 bits is refused as badly written; one that fits
  // but overflows when turned into seconds is too long. 5124095576030431h is 18446744073709551600
  // s, 15 below the 64-bit maximum, so one more hour overflows. Outer blanks and a single `+` are
  // accepted, while an inner blank, a second `+` or a capital unit is not.
  struct Case {
    std::string text;
    std::optional<uint64_t> secs;
    std::string error;
  } cases[] = {
      {"10m", 600, ""},
      {" +45m\t", 2700, ""},
      {"4h", 14400, ""},
      {"90s", 90, ""},
      {"0s", 0, ""},  // zero is the file reader's to refuse
      {"90 s", {}, "`90 s`: write it as 90s, 45m or 2h"},
      {"90S", {}, "`90S`: write it as 90s, 45m or 2h"},
      {"++5m", {}, "`++5m`: write it as 90s, 45m or 2h"},
      {"", {}, "``: write it as 90s, 45m or 2h"},
      {"s", {}, "`s`: write it as 90s, 45m or 2h"},
      {"18446744073709551615s", uint64_t(18446744073709551615ull), ""},
      {"18446744073709551616s", {}, "`18446744073709551616s`: write it as 90s, 45m or 2h"},
      {"5124095576030431h", uint64_t(5124095576030431ull) * 3600, ""},
      {"5124095576030432h", {}, "`5124095576030432h`: too long to count in seconds"},
  };
  for (const auto& c : cases) {
    auto r = parse_duration_text(c.text);
    // Tests whether a value is expected, not whether it is nonzero, so the `0s` case takes the
    // success branch.
    if (c.secs) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.secs) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(Deadlines, FileTexts) {
  Deadlines set = builtin;
  set.git = 600;
  set.quiet = 2700;
  set.task = 14400;
  // Matches the bare `connect: 5` in the table: a plain number counts as seconds.
  set.connect = 5;
  Deadlines example = builtin;
  example.git = 1200;
  example.pass = 120;
  example.stall = 1800;
  // 901 against 900 is the smallest gap that passes, as `stall` must be strictly longer than
  // `pass`.
  Deadlines longer_stall = builtin;
  longer_stall.pass = 900;
  longer_stall.stall = 901;
  // Blank texts and a lone `---` give the defaults, but a text with just a comment is an error. A
  // quoted `"120"` is taken as a duration text and fails for lack of a unit, where a bare 120
  // passes. The `stall` rule is applied after the defaults are filled in: `pass: 900` alone fails
  // against the default `stall` of 900.
  struct Case {
    std::string text;
    std::optional<Deadlines> got;
    std::string error;
  } cases[] = {
      {"", builtin, ""},
      {"\n\n  \n", builtin, ""},
      {"---\n", builtin, ""},
      {"git: 10m\nquiet: +45m\ntask: 4h\nconnect: 5\n", set, ""},
      {"git: 20m\npass: 120\nstall: 1800\n", example, ""},
      {"pass: 900\nstall: 901\n", longer_stall, ""},
      {"# nothing but a comment\n", {}, "deadlines file: EOF while parsing a value"},
      {"connect: 0", {}, "deadlines file: connect: a deadline of zero at line 1 column 10"},
      {"connect: 0s", {}, "deadlines file: connect: a deadline of zero at line 1 column 10"},
      {"read: 90 s", {}, "deadlines file: read: `90 s`: write it as 90s, 45m or 2h at line 1 column 7"},
      {"read: -5m", {}, "deadlines file: read: `-5m`: write it as 90s, 45m or 2h at line 1 column 7"},
      {"read: 1.5h", {}, "deadlines file: read: `1.5h`: write it as 90s, 45m or 2h at line 1 column 7"},
      {"read: +m", {}, "deadlines file: read: `+m`: write it as 90s, 45m or 2h at line 1 column 7"},
      {"cli: \"120\"", {}, "deadlines file: cli: `120`: write it as 90s, 45m or 2h at line 1 column 6"},
      {"total: 1.5", {}, "deadlines file: total: data did not match any variant of untagged enum N at line 1 column 8"},
      {"total: -5", {}, "deadlines file: total: data did not match any variant of untagged enum N at line 1 column 8"},
      {"total: true", {}, "deadlines file: total: data did not match any variant of untagged enum N at line 1 column 8"},
      {"total:", {}, "deadlines file: total: data did not match any variant of untagged enum N"},
      {"total: [1]", {}, "deadlines file: total: data did not match any variant of untagged enum N at line 1 column 8"},
      {"claim: 5124095576030432h", {}, "deadlines file: claim: `5124095576030432h`: too long to count in seconds at line 1 column 8"},
      {"claim: 123456789012345678901s", {}, "deadlines file: claim: `123456789012345678901s`: write it as 90s, 45m or 2h at line 1 column 8"},
      {"pass: 900", {}, "deadlines: `stall` (900 s) must be longer than `pass` (900 s)"},
      {"timeout: 5", {}, "deadlines file: unknown field `timeout`, expected one of `connect`, `read`, `total`, `git`, `cli`, `pass`, `task`, `stall`, `claim`, `quiet`"},
      {"git: 5\ngit: 6", {}, "deadlines file: duplicate field `git`"},
      {"- 1", {}, "deadlines file: invalid type: sequence, expected struct Deadlines"},
  };
  for (const auto& c : cases) {
    auto r = parse_deadlines_text(c.text);
    if (c.got) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.got) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Compares the start alone, so an expected text may stop before the end of the message.
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.text << "\n  got: " << r.error().to_string();
    }
  }
}

// A home directory of its own for one load, removed with the object. The pid keeps test processes
// apart and the counter keeps apart the several homes alive at once in one test.
struct TempHome {
  std::filesystem::path dir;
  TempHome() {
    dir = std::filesystem::temp_directory_path() / fmt::format("halvorix-deadlines-{}-{}", ::getpid(), counter()++);
    std::filesystem::create_directories(dir);
  }
  ~TempHome() { std::filesystem::remove_all(dir); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a loader opens it. Binary mode writes them unchanged, including those that are not
  // valid text.
  void write(std::string_view text) const { std::ofstream(dir / "deadlines.yaml", std::ios::binary) << text; }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

TEST(Deadlines, LoadingTheFile) {
  // The slot outlives a single test, so anything loaded earlier in the process has to go first.
  forget_loaded_deadlines();
  EXPECT_EQ(current_deadlines(), builtin);

  // Refused files leave the slot as it was: still empty.
  TempHome bad;
  bad.write("connect: 0\n");
  EXPECT_FALSE(load_deadlines_file(bad.dir));
  EXPECT_EQ(current_deadlines(), builtin);
  // This call returns a record instead of an error, so the refusal shows up just as a line on
  // standard error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_deadlines_or_defaults(bad.dir), builtin);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "deadlines.yaml: deadlines file: connect: a deadline of zero at line 1 column 10; the defaults stand\n");

  TempHome good;
  good.write("connect: 3\ngit: 20m\n");
  auto r = load_deadlines_file(good.dir);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(current_deadlines().connect, 3u);
  EXPECT_EQ(current_deadlines().git, 1200u);

  // A later failure keeps the loaded record; a missing file stores the built-in one.
  EXPECT_FALSE(load_deadlines_file(bad.dir));
  EXPECT_EQ(current_deadlines().connect, 3u);
  // A home without the file is a successful load, not a failure: it replaces the `connect` of 3
  // with the default.
  TempHome none;
  r = load_deadlines_file(none.dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, builtin);
  EXPECT_EQ(current_deadlines(), builtin);

  TempHome blank;
  blank.write("\n\n");
  ASSERT_TRUE(load_deadlines_file(blank.dir));

  TempHome not_text;
  // The bytes FF and FE cannot occur in UTF-8, so this fails while reading, before any YAML is
  // parsed.
  not_text.write("git: \xFF\xFE\n");
  r = load_deadlines_file(not_text.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "reading deadlines.yaml: stream did not contain valid UTF-8");

  TempHome dir_in_place;
  // Something is there but cannot be read as a file, so the defaults for a missing file do not
  // apply. `message()` gives the step, and `to_string()` adds the cause.
  std::filesystem::create_directories(dir_in_place.dir / "deadlines.yaml");
  r = load_deadlines_file(dir_in_place.dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading deadlines.yaml");
  EXPECT_EQ(r.error().to_string(), "reading deadlines.yaml: Is a directory");
  forget_loaded_deadlines();
}

}  // namespace halvorix::bound::deadlines_test
