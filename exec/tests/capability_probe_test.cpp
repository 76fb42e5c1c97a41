/*
 * Exercises the path from a capability name to a placement decision: names become a shell script,
 * bash runs it, its output is parsed into answers, the answers are recorded per backend, and the
 * records decide which backends can take a job. The first two tests run real scripts in temporary
 * folders, so they need bash and git on a Linux machine. The later ones feed in fixed text, fake
 * probers or hand-built records. Time is passed in as plain numbers, which makes the age of a
 * record exact. Only the record-keeping test uses a tenant store, and its steps build on one
 * another in order.
 */
#include "exec/capability_probe.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>

#include "bound/child_process.hpp"
#include "exec/remote/runner_observations.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::exec::capability_probe_test {

using CapabilityProbeTest = store::testing_fixture::TenantStoreTest;

// The kernel's own name for this machine's architecture, so that the expected answers below are
// not tied to one processor. The struct starts zeroed, so a failed call would give an empty string
// rather than garbage.
std::string machine() {
  struct utsname u{};
  ::uname(&u);
  return u.machine;
}

// The probe script run for real by bash: each name answered by its own
// condition, names of every family; a name that is not plain is never put
// into the script and reads as absent.
TEST(CapabilityProbe, TheScriptAnswersEachNameOnThisMachine) {
  // The list mixes commands, a history question, operating systems and architectures, with names
  // expected present and absent. The last entry would create a file if the shell ever expanded it.
  const std::vector<std::string> names = {"sh", "halvorix-no-such-command", "git-history", "os-linux",
                                          "arch-" + machine(), "arch-sparc", "os-macos", "$(touch PWNED)"};
  bound::Command bash("bash", {"-c", capability_probe_script(names)});
  // The process id in the folder name keeps test processes running at the same time out of each
  // other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("hx-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The script runs inside the fresh folder because `touch PWNED` uses a relative path: if it ran,
  // the file would appear here, where the check near the end looks for it.
  bash.cwd = dir.string();
  auto done = bound::run_bounded_no_input(bash, std::chrono::seconds(60));
  ASSERT_TRUE(done) << done.error().to_string();
  // The parser gets the same names as the script builder. It has to, since a name that was left
  // out of the script still needs its false entry in the result.
  auto answers = read_probe_output("here", done->out, names);
  ASSERT_TRUE(answers) << answers.error().to_string() << done->out;
  EXPECT_EQ(answers->has, (std::map<std::string, bool>{{"sh", true},
                                                       {"halvorix-no-such-command", false},
                                                       {"git-history", true},
                                                       {"os-linux", true},
                                                       {"arch-" + machine(), true},
                                                       {"arch-sparc", false},
                                                       {"os-macos", false},
                                                       {"$(touch PWNED)", false}}))
      << done->out;
  EXPECT_FALSE(answers->platform);  // no Rust target and no xcode asked
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
  std::filesystem::remove_all(dir);
}

// The observation script a rented job runs, run here by bash in a shallow
// clone: what it prints is read back as the runner's observation; a name
// that is not plain never reaches the script.
TEST(CapabilityProbe, TheObservationScriptSaysWhatTheMachineHas) {
  const auto dir = std::filesystem::temp_directory_path() / ("hx-observe-" + std::to_string(::getpid()));
  // Process ids are reused, and a clone left by an earlier run would make `git clone` refuse the
  // non-empty `work` folder.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "origin");
  // ASSERT_TRUE returns only from this lambda, not from the test. A failed git command is
  // therefore reported, but the steps after it still run.
  auto git = [&](const std::filesystem::path& at, std::vector<std::string> args) {
    bound::Command c("git", std::move(args));
    c.cwd = at.string();
    auto r = bound::run_bounded_no_input(c, std::chrono::seconds(60));
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().to_string());
  };
  git(dir / "origin", {"init", "-q"});
  // The identity is given on the command line so that the commit works on a machine with no git
  // configuration. Two commits are needed: with only one, a clone of depth 1 would have no history
  // to cut off.
  git(dir / "origin", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "a"});
  git(dir / "origin", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "b"});
  git(dir, {"clone", "-q", "--depth", "1", "file://" + (dir / "origin").string(), "work"});

  const std::string script = observation_script({"git", "halvorix-no-such-command", "os-linux", "$(touch PWNED)"});
  // The script opens with a helper that limits a command's time where `timeout` exists. Without
  // it, the helper drops the first argument, the duration, and runs the rest: `mo 5 git --version`
  // becomes `git --version`.
  EXPECT_TRUE(script.starts_with("mo() { if command -v timeout >/dev/null 2>&1; then timeout \"$@\"; else shift; "
                                 "\"$@\"; fi; }\n"));
  EXPECT_FALSE(script.contains("PWNED"));
  bound::Command bash("bash", {"-c", script});
  bash.cwd = (dir / "work").string();
  auto done = bound::run_bounded_no_input(bash, std::chrono::seconds(60));
  ASSERT_TRUE(done) << done.error().to_string();
  // One call does two things: it records the observation under the given name with time 42, and it
  // returns the output that is left. An empty remainder shows that the script printed nothing but
  // observation lines.
  EXPECT_EQ(strip_observations("observed-here", done->out, 42), "") << done->out;
  auto seen = runner_observation("observed-here");
  ASSERT_TRUE(seen) << done->out;
  EXPECT_EQ(seen->at, 42u);
  // The name that is not plain has no entry here, whereas read_probe_output reports such a name as
  // false.
  EXPECT_EQ(seen->tools, (std::map<std::string, bool>{{"git", true}, {"halvorix-no-such-command", false},
                                                       {"os-linux", true}}));
  EXPECT_EQ(seen->facts.at("git-shallow"), "true");
  EXPECT_TRUE(seen->facts.at("git version").starts_with("git version ")) << done->out;
  // An operating system name is answered as present but gets no version fact, unlike the command
  // `git` above.
  EXPECT_FALSE(seen->facts.contains("os-linux version"));
  EXPECT_FALSE(std::filesystem::exists(dir / "work" / "PWNED"));
  // Outside a checkout the depth is not known.
  bash.cwd = dir.string();
  done = bound::run_bounded_no_input(bash, std::chrono::seconds(60));
  ASSERT_TRUE(done);
  // The second observation goes under the same name, so the read that follows sees the fact from
  // this run and not the earlier "true". The remaining output is of no interest here.
  strip_observations("observed-here", done->out, 43);
  EXPECT_EQ(runner_observation("observed-here")->facts.at("git-shallow"), "unknown");
  std::filesystem::remove_all(dir);
}

TEST(CapabilityProbe, ProbesOfEachFamily) {
  EXPECT_EQ(capability_probe("buildx"), capability_probe("docker-buildx"));
  // The architecture test accepts both spellings of the same processor, so a machine that reports
  // `amd64` also counts as `x86_64`.
  EXPECT_EQ(capability_probe("arch-x86_64"), "case \"$(uname -m)\" in 'x86_64'|amd64) true;; *) false;; esac");
  // Where there is no `python3`, a plain `python` counts if the first number it prints is 3.
  // "Python 3.11.4" is split into 3, 11 and 4, and `head` keeps the 3; "Python 2.7.18" gives 2 and
  // fails. Standard error is merged in because Python 2 prints its version there.
  EXPECT_EQ(capability_probe("python3"),
            "command -v -- 'python3' >/dev/null 2>&1 || { command -v -- 'python' >/dev/null 2>&1 && [ \"$('python' "
            "--version 2>&1 | grep -oE '[0-9]+' | head -n 1)\" = '3' ]; }");
  // A 32-bit ARM target can be met by the machine's own architecture, including `armv8l`, or by a
  // cross compiler, so the probe must hold both conditions.
  const std::string arm = capability_probe("rust-target-armv7-unknown-linux-gnueabihf");
  EXPECT_NE(arm.find("armv7|armv7l|armv8l)"), std::string::npos) << arm;
  EXPECT_NE(arm.find("'arm-linux-gnueabihf-gcc'"), std::string::npos) << arm;
  // No machine is natively wasm32, so the branch ending in `false` cannot succeed.
  EXPECT_NE(capability_probe("rust-target-wasm32-unknown-unknown").find("&& { false; }"), std::string::npos);
}

TEST(CapabilityProbe, AScriptThatInstallsPackagesItself) {
  // The expected value is the first installer run through sudo, cut to its command and verb, so
  // `pacman -Syu` gives `pacman -S`. Sudo must be on the installer's own line: `sudo true` on the
  // line before does not count. Carriage returns at line ends do no harm.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"sudo apt install jq\n", "apt install"},
      {"apt install jq\n", std::nullopt},
      {"sudo apt-get install jq\n", "apt-get install"},
      {"echo hi\r\nsudo apk add curl\r\nsudo dnf install gcc\n", "apk add"},
      {"sudo pacman -Syu\n", "pacman -S"},
      {"sudo true\napt-get install jq\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [script, installer] : cases) EXPECT_EQ(install_command_in_script(script), installer) << script;
}

TEST(CapabilityProbe, ReadingTheOutput) {
  // The text mixes both line endings, an architecture alias, a number that is not one, and the
  // same capability answered twice.
  auto read = read_probe_output("box",
                                "halvorix-fact arch arm64\r\nhalvorix-fact cores eight\nhalvorix-fact mem 1024\n"
                                "halvorix-fact targets a b\nhalvorix-has xcode no\nhalvorix-has xcode yes\n",
                                {"xcode"});
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->has, (std::map<std::string, bool>{{"xcode", true}}));  // the later line wins
  ASSERT_TRUE(read->platform);
  EXPECT_EQ(read->platform->arch, "aarch64");
  // "eight" does not parse, and the count falls back to 0 without failing the whole read.
  EXPECT_EQ(read->platform->cores, 0u);
  EXPECT_EQ(read->platform->mem_bytes, 1024u);
  EXPECT_EQ(read->platform->targets, (std::vector<std::string>{"a", "b"}));
  // One missing answer fails the read, and the error lists the unanswered names together. `docker`
  // was answered, so only `gpu` and `kvm` are named, with the output lines joined by slashes.
  auto short_of = read_probe_output("box", "one\ntwo\nhalvorix-has docker yes\n", {"docker", "gpu", "kvm"});
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().to_string(),
            "probing box: no answer for gpu, kvm (its output: one / two / halvorix-has docker yes)");
  EXPECT_EQ(read_probe_output("box", "", {"gpu"}).error().to_string(), "probing box: no answer for gpu (its output: none)");
}

// What placement takes a backend to have: a recorded presence stands with no
// probe; a recorded absence, or a name never asked, is probed again and
// kept; answers recorded under another configuration are not used; a failed
// probe leaves the record as last found.
TEST_F(CapabilityProbeTest, RecordsStandUntilTheConfigurationChanges) {
  config::Backend entry;
  entry.kind = config::Kind::local;
  // A binary named in the configuration makes `tool` available without asking the machine, which
  // is why it is missing from the probed names below.
  entry.binaries["tool"] = config::Binary{"https://x", "AB", std::nullopt};
  std::vector<std::vector<std::string>> asked;
  std::map<std::string, bool> machine_has = {{"docker", false}, {"gpu", true}};
  // Notes each list of names it is asked, so the tests can tell a probe from an answer taken from
  // the record. `at` throws for a name the map does not hold, so an unplanned question cannot pass
  // unnoticed.
  CapabilityProber probe = [&](const std::vector<std::string>& names) -> Result<ProbeAnswers> {
    asked.push_back(names);
    ProbeAnswers a;
    for (const auto& n : names) a.has[n] = machine_has.at(n);
    return a;
  };
  auto first = capabilities_for_placement(ts, "box", entry, false, {"gpu", "docker", "git-history", "tool"}, probe, 100);
  // Of four needs only two reach the prober, in the order they were given: `git-history` is
  // answered without a probe, and `tool` comes from the configuration.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"gpu", "docker"}}));
  EXPECT_TRUE(provides_all(first.view, {"gpu", "git-history", "tool"}));
  EXPECT_FALSE(provides_all(first.view, {"docker"}));
  const Probed kept = read_capabilities(ts, "box");
  // The digest of the configuration is stored with the answers; comparing it later shows whether
  // they still apply.
  EXPECT_EQ(kept.env, environment_digest(entry));
  EXPECT_EQ(kept.at, 100u);
  EXPECT_EQ(kept.has, (std::map<std::string, bool>{{"docker", false}, {"gpu", true}}));

  // Docker installed since: its recorded absence is asked again, gpu's
  // presence stands.
  machine_has["docker"] = true;
  auto second = capabilities_for_placement(ts, "box", entry, false, {"gpu", "docker"}, probe, 200);
  EXPECT_EQ(asked.back(), (std::vector<std::string>{"docker"}));
  EXPECT_TRUE(provides_all(second.view, {"gpu", "docker"}));

  // Another configuration: the record starts over, and the first write under
  // it drops what was answered before.
  entry.path = {"/opt/bin"};
  // The machine now answers differently from the record. Were the old presence of `gpu` still
  // trusted, no probe would be made and the view would wrongly hold it.
  machine_has["gpu"] = false;
  auto third = capabilities_for_placement(ts, "box", entry, false, {"gpu"}, probe, 300);
  EXPECT_EQ(asked.back(), (std::vector<std::string>{"gpu"}));
  EXPECT_FALSE(provides_all(third.view, {"gpu"}));
  // `docker` is gone too, although this call did not ask about it: answers from two configurations
  // are not mixed in one record.
  EXPECT_EQ(read_capabilities(ts, "box").has, (std::map<std::string, bool>{{"gpu", false}}));

  // A failed probe: the error, and the record as last found.
  CapabilityProber broken = [](const std::vector<std::string>&) -> Result<ProbeAnswers> { return fail("no route"); };
  auto fourth = capabilities_for_placement(ts, "box", entry, false, {"gpu", "kvm"}, broken, 400);
  ASSERT_TRUE(fourth.probe_error);
  // `kvm` has no entry, since it was never answered, and `gpu` keeps its last known absence. The
  // error is reported beside the view instead of replacing it.
  EXPECT_EQ(fourth.view.has, (std::map<std::string, bool>{{"gpu", false}}));

  // A backend of fresh machines is never probed: what it was not seen to
  // lack it is taken to have, and its jobs are asked to observe it.
  const size_t probes = asked.size();
  // The fourth argument marks the backend as one of fresh machines. Nothing is recorded under
  // "pool", so `kvm` is assumed present and joins the wanted capabilities checked below.
  auto fresh = capabilities_for_placement(ts, "pool", entry, true, {"kvm"}, probe, 500);
  EXPECT_EQ(asked.size(), probes);
  EXPECT_TRUE(provides_all(fresh.view, {"kvm"}));
  const auto wanted = wanted_capabilities();
  EXPECT_NE(std::find(wanted.begin(), wanted.end(), "kvm"), wanted.end());
}

TEST(CapabilityView, FreshnessWindow) {
  Probed r;
  r.at = 1000;
  r.has = {{"docker", false}};
  // An absence recorded at 1000 holds for 86400 seconds, one day: at 87399 it is still an answer,
  // at 87400 it is asked again. Placement above is stricter and asks about an absence after only
  // 100 seconds.
  EXPECT_TRUE(capability_view(r, {"docker"}, 87399).unanswered.empty());
  EXPECT_EQ(capability_view(r, {"docker"}, 87400).unanswered, std::vector<std::string>{"docker"});
  // A time of 0 means the record was never probed, so its answers do not count even one second
  // later. `git-history` needs no record and stays answered.
  r.at = 0;
  EXPECT_EQ(capability_view(r, {"docker", "git-history"}, 1).unanswered, std::vector<std::string>{"docker"});
}

}  // namespace halvorix::exec::capability_probe_test

namespace halvorix::exec::capability_probe_test {

// Builds a record that counts as probed: the time must not be 0, which would make its answers
// void.
Probed holding(std::map<std::string, bool> has, std::optional<Platform> platform = std::nullopt) {
  Probed p;
  p.at = 1;
  p.has = std::move(has);
  p.platform = std::move(platform);
  return p;
}

TEST(PlaceByCapabilities, BackendsOrTheReasonNoneCan) {
  // The list of extra targets is empty, so the summary in the expected reason falls back to the
  // machine's own triple. 16ull << 30 bytes is printed as 16 GB.
  Platform linux_box{"x86_64", "Linux", "x86_64-unknown-linux-gnu", {}, 8, 16ull << 30, 8, ""};
  const std::string target = "rust-target-aarch64-unknown-linux-gnu";
  // Records are keyed by name in a sorted map, so the first case expects "a" before "b" though "b"
  // is written first. A refusal names only what each backend lacks: the one that has docker but
  // not the target is faulted for the target alone.
  struct Case {
    std::string name;
    std::map<std::string, Probed> records;
    std::vector<std::string> needs;
    std::vector<std::string> backends;
    std::string reason;  // empty: none
  } cases[] = {
      {"both hold it", {{"b", holding({{"docker", true}})}, {"a", holding({{"docker", true}})}}, {"docker"}, {"a", "b"}, ""},
      {"nothing needed", {{"a", holding({})}}, {}, {"a"}, ""},
      {"a target no backend builds for",
       {{"box", holding({{"docker", true}, {target, false}}, linux_box)}},
       {"docker", target},
       {},
       "placement: not started: no backend can build for aarch64-unknown-linux-gnu; add a native backend, or one with "
       "`rustup target add aarch64-unknown-linux-gnu` and a cross linker (box (x86_64 linux, 8 cores, 16 GB, builds "
       "for x86_64-unknown-linux-gnu) lacks a way to build for aarch64-unknown-linux-gnu); install it on a backend and "
       "Halvorix finds it by itself"},
      {"each on a machine of its own",
       {{"g", holding({{"gpu", true}})}, {"k", holding({{"kvm", true}})}},
       {"gpu", "kvm"},
       {},
       "placement: not started: needs gpu, kvm on one machine, which no backend has (g lacks kvm; k lacks gpu); "
       "install it on a backend and Halvorix finds it by itself"},
      {"no backend at all",
       {},
       {"gpu"},
       {},
       "placement: not started: needs gpu, which no backend has (no backend is configured); install it on a backend "
       "and Halvorix finds it by itself"},
  };
  for (const auto& c : cases) {
    const CapabilityPlacement got = place_by_capabilities(c.records, c.needs);
    EXPECT_EQ(got.backends, c.backends) << c.name;
    EXPECT_EQ(got.reason.value_or(""), c.reason) << c.name;
  }
  EXPECT_EQ(platform_summary(std::nullopt), "unknown platform");
  // Zero cores and zero memory mean unknown and are left out of the summary. A filled target list
  // is printed in its own order in place of the machine's triple.
  Platform mac{"arm64", "Darwin", "aarch64-apple-darwin", {"x86_64-apple-darwin", "aarch64-apple-darwin"}, 0, 0, 0, ""};
  EXPECT_EQ(platform_summary(mac), "arm64 darwin, builds for x86_64-apple-darwin, aarch64-apple-darwin");
}

}  // namespace halvorix::exec::capability_probe_test
