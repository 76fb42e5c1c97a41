#include "exec/lanes_script.hpp"
#include "exec/run_findings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::exec::lanes_script_test {

using Indices = std::vector<uint64_t>;

// A work tree checked out at a commit, where lanes jobs run for real.
struct LanesFixture : ::testing::Test {
  testing::GitRepo repo = testing::GitRepo::init();
  void SetUp() override {
    repo.write("tracked.txt", "one\n");
    repo.commit("first");
  }

  struct Ran {
    int code = 0;
    std::string output;
    LanesRun run;
  };

  Ran run_job(const std::vector<LaneStep>& steps, std::optional<uint32_t> slots) {
    auto script = build_lanes_script(steps, slots);
    EXPECT_TRUE(script) << script.error().to_string();
    if (!script) return {};
    bound::Command bash("bash", {"-c", *script});
    bash.cwd = repo.dir().string();
    auto done = bound::run_bounded_no_input(bash, std::chrono::seconds(60));
    EXPECT_TRUE(done) << done.error().to_string();
    if (!done) return {};
    Ran ran{done->code(), done->out + done->err, {}};
    ran.run = parse_lanes_output(ran.output, steps.size());
    return ran;
  }
};

LaneStep step(std::string script, Indices needs = {}, Indices after = {}, bool alone = false) {
  LaneStep s;
  s.script = std::move(script);
  s.needs = std::move(needs);
  s.after = std::move(after);
  s.alone = alone;
  return s;
}

const LaneEnd* ended(const LanesRun& run, size_t i) {
  return i < run.steps.size() ? std::get_if<LaneEnd>(&run.steps[i]) : nullptr;
}

TEST_F(LanesFixture, NoSteps) {
  Ran ran = run_job({}, 3);
  EXPECT_EQ(ran.code, 0);
  EXPECT_TRUE(ran.output.starts_with("::halvorix-runner:: slots 3\n::halvorix-runner:: took ")) << ran.output;
  EXPECT_TRUE(ran.run.steps.empty());
  EXPECT_EQ(ran.run.slots, 3u);
  // The whole seconds the script took: read back, whatever the machine's speed.
  EXPECT_TRUE(ran.run.took.has_value());
  EXPECT_EQ(ran.run.log, "");
}

TEST_F(LanesFixture, NeedsAfterAndFailures) {
  std::vector<LaneStep> steps = {
      step("echo zero\necho 'to stderr' >&2\n"),
      step("echo one\nexit 2"),  // no final line feed
      step("echo two\n", {1}),
      step("echo three\n", {}, {1}),
      step("echo four\n", {0, 4, 9}),  // itself and later steps are dropped
      step("printf 'no line feed'\n", {2}),
  };
  Ran ran = run_job(steps, 2);
  EXPECT_EQ(ran.code, 1);
  ASSERT_EQ(ran.run.steps.size(), 6u);
  ASSERT_TRUE(ended(ran.run, 0)) << ran.output;
  EXPECT_EQ(ended(ran.run, 0)->output, "zero\nto stderr\n");
  EXPECT_EQ(ended(ran.run, 0)->rc, 0);
  ASSERT_TRUE(ended(ran.run, 1));
  EXPECT_EQ(ended(ran.run, 1)->output, "one\n");
  EXPECT_EQ(ended(ran.run, 1)->rc, 2);
  EXPECT_TRUE(std::holds_alternative<LaneSkipped>(ran.run.steps[2]));
  ASSERT_TRUE(ended(ran.run, 3));
  EXPECT_EQ(ended(ran.run, 3)->output, "three\n");
  ASSERT_TRUE(ended(ran.run, 4));
  EXPECT_EQ(ended(ran.run, 4)->output, "four\n");
  EXPECT_TRUE(std::holds_alternative<LaneSkipped>(ran.run.steps[5]));  // needs a skipped step
  EXPECT_EQ(ran.run.slots, 2u);
  EXPECT_TRUE(ran.run.took);
  EXPECT_EQ(ran.run.log, "");
  for (size_t i : {0, 1, 3, 4}) {
    EXPECT_FALSE(ended(ran.run, i)->dirty);
    EXPECT_FALSE(ended(ran.run, i)->over);
  }
}

TEST_F(LanesFixture, ValuesArriveAsData) {
  const std::map<std::string, std::string> env = {
      {"QUOTES", "it's \"quoted\" \\ back"},
      {"SUBST", "$(touch pwned) `touch pwned2` ${HOME}"},
      {"LINES", "first\nsecond; touch pwned3\n"},
      {"EMPTY", ""},
      {"A_1", "'"},
  };
  LaneStep a = step(
      "printf '[%s]\\n' \"$QUOTES\" \"$SUBST\" \"$EMPTY\" \"$A_1\"\n"
      "printf '<%s>\\n' \"$LINES\"\n"
      "echo HALVORIX_STEP_0 HALVORIX_STEP_0_1\n");
  a.env = env;
  LaneStep b = step("printf '%s\\n' \"${QUOTES-unset}\"\n", {}, {0});
  Ran ran = run_job({a, b}, std::nullopt);
  EXPECT_EQ(ran.code, 0) << ran.output;
  ASSERT_TRUE(ended(ran.run, 0)) << ran.output;
  EXPECT_EQ(ended(ran.run, 0)->output,
            "[it's \"quoted\" \\ back]\n[$(touch pwned) `touch pwned2` ${HOME}]\n[]\n[']\n<first\nsecond; touch pwned3\n"
            ">\nHALVORIX_STEP_0 HALVORIX_STEP_0_1\n");
  // A step's variables are its own.
  ASSERT_TRUE(ended(ran.run, 1));
  EXPECT_EQ(ended(ran.run, 1)->output, "unset\n");
  for (const char* file : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(std::filesystem::exists(repo.dir() / file));
  EXPECT_GE(ran.run.slots.value_or(0), 1u);

  auto script = build_lanes_script({a}, 1);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("<<'HALVORIX_STEP_0_2'"), std::string::npos);
  EXPECT_NE(script->find("export A_1=''\\'''\n"), std::string::npos);

  for (std::string bad : {"1X", "A-B", "A B", "X;touch pwned", "", "É"}) {
    LaneStep s = step("true\n");
    s.env[bad] = "v";
    auto refused = build_lanes_script({s}, 1);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(), "`" + bad + "` is not an environment variable name");
  }
}

// A step's file holds its script byte for byte, written by the shell for a
// short script and by cat for a long one.
TEST_F(LanesFixture, StepFilesHoldTheScriptExactly) {
  const std::string expected = (repo.dir() / "expected").string();
  const std::string head = "cmp -s \"$0\" '" + expected + "' && echo same || echo differs\nexit 0\n";
  const std::string tails[] = {
      "# \xc3\xa9 \xff\\n \\ 'q' \"d\" $HOME\r\n\n\n",
      "# no line feed at the end",
      "#" + std::string(5000, '.') + "\n# \xc3\xa9\n",
  };
  for (const std::string& tail : tails) {
    LaneStep s = step(head + tail);
    // The shell's file of a script with no final line feed holds one, as cat's does.
    std::ofstream(expected, std::ios::binary) << s.script << (s.script.back() == '\n' ? "" : "\n");
    Ran ran = run_job({s}, 1);
    ASSERT_TRUE(ended(ran.run, 0)) << ran.output;
    EXPECT_EQ(ended(ran.run, 0)->output, "same\n") << tail.size();
  }
}

TEST_F(LanesFixture, DeadlineKillsTheStep) {
  LaneStep slow = step("echo started\nsleep 30\necho never\n");
  slow.deadline = 1;
  LaneStep next = step("echo next\n", {}, {0});
  auto t0 = std::chrono::steady_clock::now();
  Ran ran = run_job({slow, next}, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(ran.code, 1);
  ASSERT_TRUE(ended(ran.run, 0)) << ran.output;
  EXPECT_EQ(ended(ran.run, 0)->rc, 124);
  EXPECT_TRUE(ended(ran.run, 0)->over);
  EXPECT_EQ(ended(ran.run, 0)->output, "started\nhalvorix: killed at the deadline (1s)\n");
  ASSERT_TRUE(ended(ran.run, 1));
  EXPECT_EQ(ended(ran.run, 1)->rc, 0);
}

// A step that exits and leaves a child holding its output open ends with
// its exit, with or without a deadline; the child is reaped then.
TEST_F(LanesFixture, AStepEndsWithItsExitAndItsLeftoversAreReaped) {
  const std::string pid_file = (repo.dir() / "left.pid").string();
  for (uint64_t deadline : {uint64_t{0}, uint64_t{600}}) {
    SCOPED_TRACE(deadline);
    LaneStep serve = step(fmt::format("sleep 3055 & echo $! > {}\necho up\nexit 0\n", pid_file));
    serve.deadline = deadline;
    LaneStep next = step("echo next\n", {0});
    auto t0 = std::chrono::steady_clock::now();
    Ran ran = run_job({serve, next}, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(ran.code, 0) << ran.output;
    ASSERT_TRUE(ended(ran.run, 0)) << ran.output;
    EXPECT_EQ(ended(ran.run, 0)->rc, 0);
    EXPECT_FALSE(ended(ran.run, 0)->over);
    EXPECT_EQ(ended(ran.run, 0)->output, "up\n");
    ASSERT_TRUE(ended(ran.run, 1)) << ran.output;
    std::ifstream in(pid_file);
    pid_t left = 0;
    ASSERT_TRUE(in >> left);
    // Gone, or a zombie waiting for whoever reaps orphans here.
    std::ifstream stat(fmt::format("/proc/{}/stat", left));
    std::string text;
    std::getline(stat, text);
    EXPECT_TRUE(text.empty() || text.find(") Z") != std::string::npos) << text;
  }
}

// A step whose work dir is moved away while it runs (a prune took it) ends
// failed with the runner's line, whatever its own exit said; a step that
// ended before is its own result.
TEST_F(LanesFixture, AStepWhoseWorkDirWentFromUnderItIsNeverGreen) {
  const std::filesystem::path moved = repo.dir().string() + ".moved";
  std::vector<LaneStep> steps = {
      step("echo first\n"),
      step("d=$PWD; mv \"$d\" \"$d.moved\" && mkdir \"$d\"; echo passed\nexit 0\n", {0}),
  };
  Ran ran = run_job(steps, 1);
  std::error_code ec;
  std::filesystem::remove_all(repo.dir(), ec);
  std::filesystem::rename(moved, repo.dir(), ec);
  ASSERT_TRUE(ended(ran.run, 0) && ended(ran.run, 1)) << ran.output;
  EXPECT_EQ(ended(ran.run, 0)->rc, 0);
  EXPECT_EQ(ended(ran.run, 0)->output, "first\n");
  EXPECT_EQ(ended(ran.run, 1)->rc, 97);
  EXPECT_EQ(ended(ran.run, 1)->output, fmt::format("passed\n{}\n", kWorkdirGoneLine));
  EXPECT_EQ(workdir_changed_note(ended(ran.run, 1)->output),
            std::optional<std::string>("left without its work dir (moved or removed while it ran)"));
  EXPECT_EQ(workdir_changed_note(ended(ran.run, 0)->output), std::nullopt);
}

TEST_F(LanesFixture, AloneStepsAndSharedTree) {
  // Step 0 runs alone; 1 and 2 start together after it, beside each other.
  std::vector<LaneStep> steps = {
      step("sleep 0.3\necho > tracked.txt\n", {}, {}, true),
      step("cat tracked.txt\nsleep 1\n"),
      step("sleep 1\n"),
  };
  Ran ran = run_job(steps, 2);
  EXPECT_EQ(ran.code, 0) << ran.output;
  ASSERT_TRUE(ended(ran.run, 0) && ended(ran.run, 1) && ended(ran.run, 2)) << ran.output;
  EXPECT_TRUE(ended(ran.run, 0)->dirty);  // it changed a tracked file
  EXPECT_EQ(ended(ran.run, 1)->output, "one\n");  // the tree was reset before the next start
  EXPECT_FALSE(ended(ran.run, 1)->dirty);
  EXPECT_EQ(ran.run.beside[0], Indices{});
  EXPECT_EQ(ran.run.beside[1], Indices{2});
  EXPECT_EQ(ran.run.beside[2], Indices{1});

  // A step that changed the tree keeps the next from starting beside it:
  // step 2 waits for step 1 to end, then starts on a tree reset again.
  std::vector<LaneStep> dirtying = {
      step("sleep 0.5\n"),
      step("echo changed > tracked.txt\nsleep 1.5\n"),
      step("cat tracked.txt\n", {}, {0}),
  };
  Ran second = run_job(dirtying, 2);
  EXPECT_EQ(second.code, 0) << second.output;
  ASSERT_TRUE(ended(second.run, 0) && ended(second.run, 1) && ended(second.run, 2)) << second.output;
  EXPECT_TRUE(ended(second.run, 0)->dirty);  // the tree as it was when it ended
  EXPECT_TRUE(ended(second.run, 1)->dirty);
  EXPECT_EQ(ended(second.run, 2)->output, "one\n");
  EXPECT_EQ(second.run.beside[2], Indices{});
  EXPECT_EQ(second.run.beside[0], Indices{1});
}

TEST(LanesOutput, Parse) {
  const std::string output =
      "::halvorix-runner:: slots 4\n"
      "::halvorix-runner:: start 0 \n"
      "@@hvx:0@@ zero\r\n"
      "@@hvx:1@@\n"
      "@@hvx:+1@@ plus\n"
      "@@hvx:1 @@\n"
      "@@hvx:9@@ out of range\n"
      "@@hvx:x@@ bad\n"
      "@@hvx:2@@ lost\n"
      "::halvorix-runner:: start 2 0,1,,x,7\n"
      "::halvorix-runner:: end 1 0 12 1\n"
      "::halvorix-runner:: end 0 -3 +1.5 0 1\n"
      "::halvorix-runner:: end 0 5 2 0 0\n"
      "::halvorix-runner:: end 1 x 2 0 0\n"
      "::halvorix-runner:: end 7 0 2 0 0\n"
      "::halvorix-runner:: skip 3\n"
      "::halvorix-runner:: took 3 4\n"
      "::halvorix-runner:: slots -1\n"
      "::halvorix-runner:: mystery\n"
      "bash: line 3: oops\n"
      "\xE2\x80\xA6 halvorix: 500 bytes of output cut here (a log keeps its first 1 MiB and its last 1 MiB) "
      "\xE2\x80\xA6\n"
      "::halvorix-runner:: took 9.5";
  LanesRun run = parse_lanes_output(output, 4);
  ASSERT_EQ(run.steps.size(), 4u);
  const std::string cut =
      "\xE2\x80\xA6 halvorix: 500 bytes of output cut here (a log keeps its first 1 MiB and its last 1 MiB) "
      "\xE2\x80\xA6\n";
  EXPECT_EQ(run.steps[0], LaneOutcome(LaneEnd{"zero\n" + cut, 2, 5, false, false}));
  EXPECT_EQ(run.steps[1], LaneOutcome(LaneEnd{"\nplus\n" + cut, 12, 0, true, false}));
  EXPECT_EQ(run.steps[2], LaneOutcome(LaneNeverEnded{}));
  EXPECT_EQ(run.steps[3], LaneOutcome(LaneSkipped{}));
  EXPECT_EQ(run.beside, (std::vector<Indices>{{2}, {2}, {0, 1}, {}}));
  EXPECT_EQ(run.took, 9.5);
  EXPECT_EQ(run.slots, std::nullopt);
  EXPECT_EQ(run.log, "@@hvx:1 @@\n@@hvx:9@@ out of range\n@@hvx:x@@ bad\nbash: line 3: oops\n" + cut);

  // A line longer than the cap keeps its head, with the cut line right
  // after it; the rest of it that the tail begins with is no step's while
  // two steps ran, and counts as cut.
  const std::string note = "\xE2\x80\xA6 halvorix: {} bytes of output cut here (a log keeps its first 1 MiB and its "
                           "last 7 MiB) \xE2\x80\xA6";
  LanesRun cut_line = parse_lanes_output(
      "::halvorix-runner:: start 0 \n::halvorix-runner:: start 1 0\n@@hvx:0@@ start\n@@hvx:1@@ one\n@@hvx:0@@ xxxx\n" +
          fmt::format(fmt::runtime(note), 100) +
          "\nyyyyyy\n@@hvx:0@@ end\n::halvorix-runner:: end 0 1 2 0 0\n::halvorix-runner:: end 1 0 2 0 0\n",
      2);
  const std::string counted = fmt::format(fmt::runtime(note), 106) + "\n";
  EXPECT_EQ(cut_line.steps[0], LaneOutcome(LaneEnd{"start\nxxxx\n" + counted + "end\n", 2, 1, false, false}));
  EXPECT_EQ(cut_line.steps[1], LaneOutcome(LaneEnd{"one\n" + counted, 2, 0, false, false}));
  // With one step running at the cut, the rest of the line is that step's.
  LanesRun alone = parse_lanes_output("::halvorix-runner:: start 0 \n@@hvx:0@@ xxxx\n" +
                                          fmt::format(fmt::runtime(note), 100) +
                                          "\nyyyyyy\n@@hvx:0@@ end\n::halvorix-runner:: end 0 1 2 0 0\n",
                                      1);
  EXPECT_EQ(alone.steps[0],
            LaneOutcome(LaneEnd{"xxxx\n" + fmt::format(fmt::runtime(note), 100) + "\nyyyyyy\nend\n", 2, 1, false, false}));

  LanesRun over = parse_lanes_output("::halvorix-runner:: end 0 124 1 0 1\n", 1);
  EXPECT_EQ(over.steps[0], LaneOutcome(LaneEnd{"", 1, 124, false, true}));
  EXPECT_TRUE(parse_lanes_output("", 0).steps.empty());
}

}  // namespace halvorix::exec::lanes_script_test

namespace halvorix::exec::lanes_script_test {

LaneStep dooming(std::string script, Indices needs = {}, bool always = false) {
  LaneStep s = step(std::move(script), std::move(needs));
  s.dooms = true;
  s.always = always;
  return s;
}

// Fail-fast inside the job: once a step marked `dooms` fails, the steps
// still waiting are stopped unless marked `always`; a step running beside
// the failure runs to its end; a failure of a step that does not doom stops
// nothing.
TEST_F(LanesFixture, AFailureThatDoomsStopsTheStepsStillWaiting) {
  repo.write(".gitignore", "*.mark\n");
  repo.commit("ignore the marks");
  std::vector<LaneStep> steps = {
      dooming("sleep 1; echo beside; : > beside.mark\n"),
      dooming("echo failing; exit 3\n"),
      dooming(": > stopped.mark\n"),
      dooming("echo always; : > always.mark\n", {}, true),
      dooming(": > needs-stopped.mark\n", {2}, true),
      dooming(": > after-always.mark\n", {3}),
  };
  Ran ran = run_job(steps, 2);
  EXPECT_EQ(ran.code, 1);
  ASSERT_EQ(ran.run.steps.size(), 6u);
  ASSERT_TRUE(ended(ran.run, 0)) << ran.output;
  EXPECT_EQ(ended(ran.run, 0)->rc, 0);
  EXPECT_EQ(ended(ran.run, 0)->output, "beside\n");
  ASSERT_TRUE(ended(ran.run, 1));
  EXPECT_EQ(ended(ran.run, 1)->rc, 3);
  EXPECT_EQ(ran.run.steps[2], LaneOutcome(LaneStopped{1})) << ran.output;
  ASSERT_TRUE(ended(ran.run, 3)) << ran.output;
  EXPECT_EQ(ended(ran.run, 3)->output, "always\n");
  // An `always` step whose need was stopped is skipped as for any unmet need.
  EXPECT_TRUE(std::holds_alternative<LaneSkipped>(ran.run.steps[4])) << ran.output;
  EXPECT_EQ(ran.run.steps[5], LaneOutcome(LaneStopped{1}));
  EXPECT_EQ(ran.run.doom, 1u);
  EXPECT_TRUE(std::filesystem::exists(repo.dir() / "beside.mark"));
  EXPECT_TRUE(std::filesystem::exists(repo.dir() / "always.mark"));
  for (const char* never : {"stopped.mark", "needs-stopped.mark", "after-always.mark"})
    EXPECT_FALSE(std::filesystem::exists(repo.dir() / never)) << never;

  // Without `dooms` a failure stops nothing.
  std::vector<LaneStep> plain = {step("exit 3\n"), step("echo runs\n")};
  Ran kept = run_job(plain, 1);
  ASSERT_TRUE(ended(kept.run, 1)) << kept.output;
  EXPECT_EQ(ended(kept.run, 1)->output, "runs\n");
  EXPECT_FALSE(kept.run.doom);
}

TEST(LanesOutput, StopAndDoomMarkers) {
  const LanesRun run = parse_lanes_output(
      "::halvorix-runner:: doom 0\n::halvorix-runner:: doom 1\n::halvorix-runner:: stop 2 0\n"
      "::halvorix-runner:: stop 1 9\n::halvorix-runner:: stop 1\n",
      3);
  EXPECT_EQ(run.doom, 0u);  // the first doom stands
  EXPECT_EQ(run.steps[2], LaneOutcome(LaneStopped{0}));
  EXPECT_TRUE(std::holds_alternative<LaneNeverEnded>(run.steps[1]));  // malformed stops read as nothing
}


namespace detail_tagger_test {

// What checks print: short lines, long lines, CR, bytes that are not UTF-8,
// backslashes and percents, NUL bytes in and between lines, and no final
// line feed.
std::string check_output(size_t size, uint64_t long_line) {
  std::string out;
  out.reserve(size + long_line + 100'000);
  uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  constexpr std::string_view odd = "\\%s%%\r\x80\xff\t \"'$`";
  while (out.size() < size) {
    switch (next() % 9) {
      case 0: out.append(next() % 3 == 0 ? long_line : 70'000, 'x'); out += '\n'; break;
      case 1: out.append(next() % 5, '\0'); out += '\n'; break;
      case 2: out += std::string_view("ends in a NUL\0\n", 15); break;
      case 3: out += '\n'; break;
      default:
        for (uint64_t n = 0, len = next() % 300; n < len; ++n) {
          uint64_t r = next() % 64;
          out += r < odd.size() ? odd[r] : r == 40 ? '\0' : static_cast<char>('a' + r % 26);
        }
        out += '\n';
    }
  }
  out += std::string_view("the last line\0 has no line feed", 31);
  return out;
}

// What the shell's loop makes of a text: NULs dropped, each line tagged, a
// last line without its line feed given one.
std::string tagged_as_the_loop_does(std::string_view text, std::string_view tag) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::string line;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    line.assign(text.substr(at, end - at));
    std::erase(line, '\0');
    if (end < text.size() || !line.empty()) {
      out += tag;
      out += line;
      out += '\n';
    }
    at = end + 1;
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs bash with `script` in `dir` and gives back what it wrote to `out`.
std::string run_to_file(const std::filesystem::path& dir, const std::string& script, const std::string& out) {
  bound::Command bash("bash", {"-c", script});
  bash.cwd = dir.string();
  auto done = bound::run_bounded_no_input(bash, std::chrono::seconds(280));
  EXPECT_TRUE(done && done->code() == 0) << (done ? done->err : done.error().to_string());
  return read_file(dir / out);
}

}  // namespace detail_tagger_test

// Every tagger gives the shell loop's bytes: the lines' tags, NULs dropped,
// a last line without its line feed given one; and a lanes job's step lines
// are those bytes. The loop itself (a system call a byte) reads 2 MB of the
// same kinds of lines; the others read 50 MB.
TEST_F(LanesFixture, EveryLineTaggerGivesTheLoopsBytes) {
  using namespace detail_tagger_test;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream out(repo.dir() / name, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  const std::string small = check_output(2'000'000, 600'000);
  const std::string large = check_output(50'000'000, 12'000'000);
  write("small.bin", small);
  write("printed.bin", large);
  auto tag_with = [&](LineTagger form, std::string in, std::string out) {
    return std::async(std::launch::async, [this, form, in, out] {
      return run_to_file(repo.dir(), lanes_line_tagger(form) + "cat " + in + " | hvx_tag 0 > " + out + "\n", out);
    });
  };
  auto loop = tag_with(LineTagger::loop, "small.bin", "loop.out");
  auto small_blocks = tag_with(LineTagger::blocks, "small.bin", "small-blocks.out");
  auto blocks = tag_with(LineTagger::blocks, "printed.bin", "blocks.out");
  auto awk = tag_with(LineTagger::awk, "printed.bin", "awk.out");
  auto job = std::async(std::launch::async, [this] {
    auto script = build_lanes_script({step("cat printed.bin\n")}, 1);
    std::ofstream(repo.dir() / "job.sh") << *script;
    return run_to_file(repo.dir(), "bash job.sh > job.out; [ $? = 0 ]", "job.out");
  });
  const std::string by_loop = loop.get();
  EXPECT_TRUE(by_loop == tagged_as_the_loop_does(small, "@@hvx:0@@ ")) << by_loop.size() << " bytes";
  EXPECT_TRUE(by_loop.ends_with("@@hvx:0@@ the last line has no line feed\n"));
  EXPECT_TRUE(small_blocks.get() == by_loop);

  const std::string want = tagged_as_the_loop_does(large, "@@hvx:0@@ ");
  ASSERT_GT(want.size(), 50'000'000u);
  for (auto& [name, got] : std::vector<std::pair<std::string, std::future<std::string>*>>{{"blocks", &blocks},
                                                                                          {"awk", &awk}}) {
    const std::string text = got->get();
    EXPECT_TRUE(text == want) << name << ": " << text.size() << " bytes, the loop's " << want.size()
                              << "; first difference at " << std::mismatch(text.begin(), text.end(), want.begin(),
                                                                            want.end()).first - text.begin();
  }
  const std::string ran = job.get();
  std::string steps;
  for (size_t at = 0; at < ran.size();) {
    const size_t end = std::min(ran.find('\n', at), ran.size());
    const std::string_view line = std::string_view(ran).substr(at, end - at);
    if (line.starts_with("@@hvx:0@@")) {
      steps.append(line);
      steps += '\n';
    }
    at = end + 1;
  }
  EXPECT_TRUE(steps == want) << steps.size() << " bytes of step lines, the loop's " << want.size();
}

}  // namespace halvorix::exec::lanes_script_test
