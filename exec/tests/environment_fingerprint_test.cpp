/*
 * Checks how a backend's environment becomes a digest that changes when the tools a job would meet
 * change. One part is text built from the config entry and the job's variables; the other is read
 * from the `halvorix-env` lines that a measuring script prints on the backend. A scripted backend
 * supplies those lines and records each request, so the tests can tell a fresh measurement from a
 * reused one by counting runs. Time is passed in as a value, which lets the cache age without
 * waiting. The script itself is also run through bash here, and the small line parsers are tested
 * last.
 */
#include "exec/environment_fingerprint.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "bound/child_process.hpp"
#include "exec/capability_probe.hpp"

namespace halvorix::exec::environment_fingerprint_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A backend whose runs the test answers (or hands to bash on this machine).
class ScriptBackend final : public ComputeBackend {
 public:
  // Must be set before the first run: calling an empty `std::function` throws. It may be replaced
  // between calls to change what the backend reports.
  std::function<Result<RunResult>(const RunRequest&)> answer;
  // Requests are copied in before they are answered, so failed runs are counted too.
  std::vector<RunRequest> runs;

  BackendProfile profile() const override {
    BackendProfile p;
    p.name = "box";
    return p;
  }
  std::optional<std::string> check_fit(const JobNeed&) const override { return std::nullopt; }
  FullEstimate full_reason(double secs) const override { return FullEstimate{std::nullopt, secs, 0, 0, true}; }
  RunningCount running_count() const override { return {}; }
  Result<Lease> acquire_with(std::string_view, std::string_view, const JobNeed&) override { return Lease{}; }
  Result<RunResult> run(const RunRequest& req) override {
    runs.push_back(req);
    return answer(req);
  }
  // The cancel flag and the sink are ignored. All three ways of running end in `run`, so `runs`
  // counts a request whichever one the tested code picks.
  Result<RunResult> run_with_sink(const RunRequest& req, const seam::Cancel&, const OutputSink&) override {
    return run(req);
  }
  Result<RunResult> run_check(const RunRequest& req, const seam::Cancel&, const OutputSink&,
                              const CheckContext&) override {
    return run(req);
  }
  void adopt(const Lease&) override {}
  Result<RunResult> probe(const RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                          const seam::Cancel&) override {
    return fail("not here");
  }
  void release(const Lease&) override {}
  Status test_connection() override { return ok(); }
};

RunResult ran_with(int32_t code, std::string output) {
  RunResult r;
  r.exited = true;
  r.code = code;
  r.output = std::move(output);
  return r;
}

// Runs the request's script for real, taking only its script, variables and time limit. Standard
// error is appended after the whole of standard output, so the order of lines between the two is
// lost. The caller must set `limit_secs`, as it becomes the bound of the run.
Result<RunResult> by_bash(const RunRequest& req) {
  bound::Command c("bash", {"-c", req.script});
  for (const auto& [k, v] : req.env) c.env[k] = v;
  HX_ASSIGN(auto done, bound::run_bounded_no_input(c, std::chrono::seconds(req.limit_secs)));
  RunResult r;
  r.exited = true;
  r.code = done.code();
  r.output = done.out + done.err;
  return r;
}

// The digest is in capitals so that lowering its case can be seen, and the binary's last field is
// left unset, for which the declaration shows the entry's own name, `path=jq`.
config::Backend local_entry() {
  config::Backend e;
  e.kind = config::Kind::local;
  e.tools["rust"] = config::Tool{"k1", "curl -sSf https://x | sh", "RUSTUP_HOME", "/opt/rust/bin"};
  e.binaries["jq"] = config::Binary{"https://x/jq", "ABCDEF", std::nullopt};
  return e;
}

// The declaration: HALVORIX_ variables and a tool's own variable are left
// out; the job's other variables, a tool's fetch command and a binary's
// digest count; a binary's url and the letter case of its digest do not.
TEST(EnvironmentFingerprint, TheDeclaredHalf) {
  const config::Backend e = local_entry();
  const std::map<std::string, std::string> env{{"CI", "1"}, {"HALVORIX_JOB", "a"}, {"HALVORIX", "x"}, {"RUSTUP_HOME", "/r"}};
  // Of the four variables only `CI` remains: `HALVORIX_JOB` and the bare `HALVORIX` are dropped,
  // and `RUSTUP_HOME` is already named on the tool's line. The fetch command appears as its hash.
  EXPECT_EQ(declared_environment(e, env),
            "kind Local\ntool rust key=k1 env=RUSTUP_HOME path=/opt/rust/bin fetch=" +
                base::sha256_hex("curl -sSf https://x | sh") + "\nbinary jq sha256=abcdef path=jq\nenv CI=1");
  EXPECT_EQ(environment_digest(e), base::sha256_hex(declared_environment(e, {})));
  auto other = env;
  other["HALVORIX_JOB"] = "b";
  EXPECT_EQ(declared_environment(e, other), declared_environment(e, env));
  other["CI"] = "2";
  EXPECT_NE(declared_environment(e, other), declared_environment(e, env));
  config::Backend e2 = e;
  e2.binaries["jq"].url = "https://elsewhere/jq";
  e2.binaries["jq"].sha256 = "abcdef";
  EXPECT_EQ(declared_environment(e2, env), declared_environment(e, env));
  e2.binaries["jq"].sha256 = "abcde0";
  EXPECT_NE(declared_environment(e2, env), declared_environment(e, env));
  // Starts again from `e`, so that the fetch command is the only difference.
  e2 = e;
  e2.tools["rust"].fetch = "other";
  EXPECT_NE(declared_environment(e2, env), declared_environment(e, env));
}

// The measuring script, run here by bash: the files it is given are in place
// while it runs (the node version a check would resolve), every listed
// command says its version or "none", and nothing is left behind.
TEST(EnvironmentFingerprint, TheMeasurementRunsHere) {
  EXPECT_EQ(fingerprint_files(), (std::vector<std::string>{"rust-toolchain.toml", "rust-toolchain", ".tool-versions",
                                                           ".node-version", ".nvmrc", ".python-version"}));
  RunRequest req;
  // The quote in the file's text shows that the content passes through the shell unchanged.
  req.script = measurement_script({{".nvmrc", "20 it's\n"}});
  // The insertion below relies on this ending. The `sed` line has to come before `cd /`, while the
  // script still stands in the directory that holds `.nvmrc`.
  EXPECT_TRUE(req.script.ends_with("\ncd / && rm -rf \"$__d\"\n"));
  req.script.insert(req.script.rfind("cd / && rm"), "sed 's/^/halvorix-env nvmrc /' .nvmrc\n");
  req.limit_secs = 60;
  auto ran = by_bash(req);
  ASSERT_TRUE(ran);
  const std::string summary = env_summary(ran->output);
  EXPECT_TRUE(summary.starts_with("os Linux\narch ")) << summary;
  EXPECT_TRUE(summary.contains("\ngit git version ")) << summary;
  EXPECT_TRUE(summary.contains("\nnvmrc 20 it's")) << summary;
  // The newline before and the blank after make each a whole first word, so `go` cannot be met by
  // a longer name.
  for (const char* word : {"rustc", "cargo", "node", "python3", "go", "cc", "docker"})
    EXPECT_TRUE(summary.contains(std::string("\n") + word + " ")) << word << "\n" << summary;
  // `&&` keeps the line from being printed when `docker image inspect` fails, so an absent image
  // leaves no empty entry.
  EXPECT_EQ(image_line("ubuntu:24.04"),
            "__i=$(docker image inspect --format '{{.Id}} {{range .RepoDigests}}{{.}} {{end}}' 'ubuntu:24.04') && echo "
            "\"halvorix-env image $__i\"\n");
}

// Measured once in ten minutes; a failed measurement is never kept and
// says the output's last lines; a backend of fresh machines runs nothing and
// its tree's version files count.
TEST(EnvironmentFingerprint, MeasuredCachedAndFailed) {
  ScriptBackend b;
  std::string node = "v20.1.0";
  // `node` is captured by reference, so assigning it later changes what the machine answers. The
  // noise line and the carriage return test the reading of the output.
  b.answer = [&](const RunRequest&) -> Result<RunResult> {
    return ran_with(0, "noise\nhalvorix-env node " + node + "\r\n");
  };
  const config::Backend e = local_entry();
  const std::string name = "fp-cache-" + std::to_string(::getpid());
  const auto t0 = Clock::now();
  // Shifts only the clock value handed in; the name stays the same, so the calls share one cached
  // measurement.
  auto at = [&](std::chrono::seconds later, const std::vector<FingerprintFile>& files = {}) {
    return environment_fingerprint_at(b, RunRequest{}, name, e, files, {{"CI", "1"}}, 300s, t0 + later);
  };
  auto first = at(0s);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(b.runs.size(), 1u);
  // The call passes 300 s, yet the request carries 120.
  EXPECT_EQ(b.runs[0].limit_secs, 120u);
  EXPECT_EQ(b.runs[0].env, (EnvPairs{{"CI", "1"}}));
  node = "v22.0.0";
  // The backend would now answer v22.0.0, so an equal digest proves that it was not asked.
  EXPECT_EQ(*at(500s), *first);  // 500 s old: reused
  EXPECT_EQ(b.runs.size(), 1u);
  auto third = at(1000s);  // 1000 s old: measured again
  EXPECT_EQ(b.runs.size(), 2u);
  EXPECT_NE(*third, *first);
  // A persistent backend's tree files change it only through what is measured.
  EXPECT_EQ(*at(1001s, {}), *third);

  // Exit 0 with no `halvorix-env` line fails, and so does a nonzero exit that printed one. The
  // message quotes at most three lines, newest first: four lines give `four / three / two`.
  struct Case {
    RunResult ran;
    std::string error;
  } cases[] = {
      {ran_with(0, "one\ntwo\nthree\nfour\n"), "measuring the environment on " + name + ": four / three / two"},
      {ran_with(97, "halvorix-env os Linux\n"), "measuring the environment on " + name + ": halvorix-env os Linux"},
      {ran_with(1, ""), "measuring the environment on " + name + ": "},
  };
  for (const Case& c : cases) {
    b.answer = [&](const RunRequest&) -> Result<RunResult> { return c.ran; };
    // At 5000 s the measurement taken at 1000 s has expired, so each case reaches the backend.
    // Were a failure kept, the second case would repeat the first one's message.
    auto failed = at(5000s, {{".nvmrc", "18"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.error);
  }

  config::Backend fresh;
  fresh.kind = config::Kind::brindlow;
  // Taken before both calls, so the final comparison shows that neither ran anything; the digests
  // differ through `.nvmrc` alone.
  const size_t runs = b.runs.size();
  auto without = environment_fingerprint(b, RunRequest{}, "rented", fresh, {}, {}, 10s);
  auto with = environment_fingerprint(b, RunRequest{}, "rented", fresh, {{".nvmrc", "20"}}, {}, 10s);
  ASSERT_TRUE(without && with);
  EXPECT_NE(*without, *with);
  EXPECT_EQ(b.runs.size(), runs);
}

// `last_lines` returns the newest line first. `keyword_lines` trims the line and the rest after
// the word, but needs a blank behind it: `version\tx`, `versionx y` and `# version no` are not
// matched. `unanswered_names` keeps the order of its list, and the prepare marker is recognised
// behind leading blanks.
TEST(OutputLines, Helpers) {
  const std::string text = "a\r\nhalvorix-env os Linux\r\n  version  git --version \nversion\tx\nversionx y\n# version no\nb";
  EXPECT_EQ(env_lines(text), (std::vector<std::string_view>{"os Linux"}));
  EXPECT_EQ(last_lines(text, 2), (std::vector<std::string_view>{"b", "# version no"}));
  EXPECT_EQ(keyword_lines(text, "version"), (std::vector<std::string_view>{"git --version"}));
  EXPECT_EQ(unanswered_names({"a", "b", "c"}, std::map<std::string, bool>{{"b", true}}),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(lines_without_prepare_marker("x\n  halvorix-prepare-failed: no\ny\n"), (std::vector<std::string_view>{"x", "y"}));
}

}  // namespace halvorix::exec::environment_fingerprint_test
