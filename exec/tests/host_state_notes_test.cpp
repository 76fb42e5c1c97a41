// The daemon's lines about the host during a run, and config notes.

#include "exec/host_state_notes.hpp"

#include <unistd.h>

#include <cmath>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exec/run_findings.hpp"
#include "exec/run_load.hpp"

namespace halvorix::exec {
namespace {

// Samples 1000 ticks apart with the given busy and stolen ticks on 4 CPUs.
std::pair<HostCpuSample, HostCpuSample> over(uint64_t busy, uint64_t stolen) {
  HostCpuSample a{10000, 5000, 100, 4};
  HostCpuSample b{a.total + 1000, a.idle + (1000 - busy - stolen), a.steal + stolen, 4};
  return {a, b};
}

RunResult failed() {
  RunResult r;
  r.exited = true;
  r.code = 1;
  r.output = "boom";
  return r;
}

// The load texts around their thresholds: a tenth stolen and half in use
// say nothing yet; shares are written as whole, rounded percentages.
TEST(HostStateNotes, LoadTextsAtAndPastTheirThresholds) {
  struct Case {
    RunLoad load;
    std::string summary;
    bool stolen_notes;
    bool busy_note;
  } cases[] = {
      {{0.3, 0.1, 4}, "30% of its 4 CPUs in use, 10% stolen", false, false},
      {{0.3, 0.12, 4}, "30% of its 4 CPUs in use, 12% stolen", true, false},
      {{0.5, 0, 2}, "50% of its 2 CPUs in use, 0% stolen", false, false},
      {{0.75, 0, 8}, "75% of its 8 CPUs in use, 0% stolen", false, true},
      {{0.333, 0, 1}, "33% of its 1 CPUs in use, 0% stolen", false, false},
      {{0.666, 0.995, 3}, "67% of its 3 CPUs in use, 100% stolen", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(load_summary(c.load), c.summary);
    if (c.stolen_notes) {
      EXPECT_EQ(hypervisor_note(c.load),
                "\nhalvorix: inconclusive: the hypervisor took the host's CPU time during the run; a timing "
                "measurement there says nothing\n");
      EXPECT_EQ(steal_note(c.load), fmt::format("\nhalvorix: inconclusive: the hypervisor stole {}% of the CPU time "
                                                "during the run ({}); a timing measurement there says nothing\n",
                                                std::llround(c.load.stolen * 100), c.summary));
    } else {
      EXPECT_EQ(hypervisor_note(c.load), "");
      EXPECT_EQ(steal_note(c.load), "");
    }
    EXPECT_EQ(busy_host_note(c.load),
              c.busy_note ? fmt::format("the host is busy ({}; a timing check starts under 50% in use)", c.summary)
                          : "");
  }
}

// A joined host's load over a run is its reported load per processor at the
// run's start and end, at most all of it; a host that gives no processor
// count says nothing.
TEST(HostStateNotes, AJoinedHostsReportsGiveItsLoad) {
  HostReport before, after;
  before.cpus = after.cpus = 8;
  before.load_per_cpu = 0.5;
  after.load_per_cpu = 1.0;
  EXPECT_EQ(reported_host_load(before, after), (RunLoad{0.75, 0, 8}));
  after.load_per_cpu = 4.0;
  EXPECT_EQ(reported_host_load(before, after)->busy, 1.0);
  RunResult r = failed();
  append_reported_host_state(std::pair{before, after}, r);
  EXPECT_EQ(r.output, "boom\nhalvorix: the host during the run: 100% of its 8 CPUs in use, 0% stolen\n");
  after.cpus = 0;
  EXPECT_EQ(reported_host_load(before, after), std::nullopt);
  r = failed();
  append_reported_host_state(std::pair{before, after}, r);
  append_reported_host_state(std::nullopt, r);
  EXPECT_EQ(r.output, "boom");
}

TEST(HostStateNotes, ReadsProcStat) {
  auto s = parse_cpu_times("cpu  10 0 5 80 5 0 0 3 0 0\ncpu0 1 0 1 1 1 0 0 0 0 0\ncpu1 1 0 1 1 1 0 0 0 0 0\nintr 1\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (HostCpuSample{103, 85, 3, 2}));
  EXPECT_EQ(parse_cpu_times("intr 1\n"), std::nullopt);
  EXPECT_TRUE(read_cpu_times());
}

TEST(HostStateNotes, BriefAndFullForms) {
  RunResult r = failed();
  append_host_state(over(500, 0), r, true, false);
  EXPECT_EQ(r.output, "boom\nhalvorix: during the run the host was quiet\n");  // exactly half: quiet
  r = failed();
  append_host_state(over(600, 0), r, true, false);
  EXPECT_EQ(r.output, "boom\nhalvorix: during the run the host was busy\n");
  r = failed();
  append_host_state(over(600, 50), r, false, false);
  EXPECT_EQ(r.output, "boom\nhalvorix: the host during the run: 60% of its 4 CPUs in use, 5% stolen\n");
  r = failed();
  append_host_state(std::nullopt, r, false, true);
  EXPECT_EQ(r.output, "boom");
}

// The host is busy with other work only beyond the run's own processor
// time; a run shorter than a second of the host's time says nothing of it.
TEST(HostStateNotes, TheRunsOwnTimeAndAShortRunAreNoBusyHost) {
  const double hz = double(::sysconf(_SC_CLK_TCK));
  RunResult r = failed();
  r.usage = JobReading{};
  r.usage->cpu_secs = 500 / hz;  // 500 of the 900 busy ticks are its own
  append_host_state(over(900, 0), r, true, false);
  EXPECT_EQ(r.output, "boom\nhalvorix: during the run the host was quiet\n");
  r = failed();
  r.usage = JobReading{};
  r.usage->cpu_secs = 300 / hz;
  append_host_state(over(900, 0), r, false, false);
  EXPECT_EQ(r.output, "boom\nhalvorix: the host during the run: 60% of its 4 CPUs in use, 0% stolen\n");
  // Under a second on each of its 4 processors: no line at all.
  const HostCpuSample a{10000, 5000, 100, 4};
  const HostCpuSample b{a.total + uint64_t(4 * hz) - 1, a.idle, a.steal, 4};
  r = failed();
  append_host_state(std::pair{a, b}, r, true, false);
  EXPECT_EQ(r.output, "boom");
}

// Stolen time makes only a failed run of a timing check inconclusive: any
// other check's red stands however busy the host was.
TEST(HostStateNotes, StolenTimeMakesOnlyAFailedTimingRunInconclusive) {
  RunResult r = failed();
  append_host_state(over(500, 100), r, false, true);
  EXPECT_EQ(inconclusive_note(r.output), std::nullopt);  // 10 %: not more than a tenth
  r = failed();
  append_host_state(over(500, 110), r, false, true);
  EXPECT_EQ(inconclusive_note(r.output),
            "inconclusive: the hypervisor stole 11% of the CPU time during the run (50% of its 4 CPUs in use, 11% "
            "stolen); a timing measurement there says nothing");
  r = failed();
  append_host_state(over(500, 400), r, true, true);
  EXPECT_EQ(inconclusive_note(r.output),
            "inconclusive: the hypervisor took the host's CPU time during the run; a timing measurement there says "
            "nothing");
  RunResult green;
  green.exited = true;
  append_host_state(over(100, 800), green, false, true);
  EXPECT_EQ(inconclusive_note(green.output), std::nullopt);
  // A check that measures no time: its red is its own, with the host's state.
  for (bool own : {true, false}) {
    r = failed();
    append_host_state(over(100, 800), r, own, false);
    EXPECT_EQ(inconclusive_note(r.output), std::nullopt) << r.output;
    EXPECT_TRUE(r.output.starts_with("boom\nhalvorix: ")) << r.output;
  }
}

TEST(HostStateNotes, ConfigNotes) {
  EXPECT_EQ(append_config_note("", "bad key"), "halvorix: config: bad key\n");
  EXPECT_EQ(append_config_note("log\n", "bad key"), "log\nhalvorix: config: bad key\n");
  EXPECT_EQ(append_config_note("log", "bad key"), "log\nhalvorix: config: bad key\n");
  EXPECT_EQ(config_note_of("halvorix: config: one\nx\nhalvorix: config: two\r\n"), "two");
  EXPECT_EQ(config_note_of("halvorix: config: "), "");
  EXPECT_EQ(config_note_of("nothing\n"), std::nullopt);
}

}  // namespace
}  // namespace halvorix::exec
