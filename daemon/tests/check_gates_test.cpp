// The environment gates of a check, its script and its job context.

#include "daemon/service/judging/check_gates.hpp"

#include <gtest/gtest.h>

#include "core/error_records.hpp"

namespace halvorix::daemon {
namespace {

// Stands in for a backend's command lookup, so the gate tests can tell both what was asked and
// what the gate concluded. Each call is recorded in `asked`, and names in `absent` come back as
// missing. The GateContext carries what is already known from one environment_gate call to the
// next, so the tests reuse one context and the order of their calls matters. The last test leaves
// the gates and covers the script text and job context built for a check.
struct Lookups {
  std::set<std::string> absent;
  std::vector<std::vector<std::string>> asked;
  GateContext context(std::vector<std::string> all) {
    GateContext c;
    c.all_commands = std::move(all);
    // The lambda captures this, so the Lookups must outlive every context made from it.
    c.lookup = [this](std::string_view, const std::vector<std::string>& commands) -> Result<exec::CommandLookup> {
      asked.push_back(commands);
      exec::CommandLookup l;
      l.path = "/usr/bin:/bin";
      for (const std::string& cmd : commands)
        if (absent.contains(cmd)) l.missing.push_back(cmd);
      return l;
    };
    return c;
  }
};

// The result points into the status's error, so callers keep the Status in a named variable while
// they read it. A status that passed records a failure and gives nullptr, which the callers assert
// on.
const core::Waiting* wait_of(const Status& s) {
  EXPECT_FALSE(s);
  return s ? nullptr : s.error().payload_as<core::Waiting>();
}

TEST(CheckGates, AsksOnceAboutEveryCommandThenOnlyWhatIsNew) {
  Lookups l;
  // make is listed twice, yet the first lookup asks for it once, in sorted order. That lookup
  // covers the whole list although the build check needs only make, which is why lint needs no
  // second one.
  GateContext ctx = l.context({"make", "jq", "make", "cargo"});
  EXPECT_TRUE(environment_gate(ctx, GatedCheck{"build", {}, {"make"}}, "b1"));
  ASSERT_EQ(l.asked.size(), 1u);
  EXPECT_EQ(l.asked[0], (std::vector<std::string>{"cargo", "jq", "make"}));
  EXPECT_TRUE(environment_gate(ctx, GatedCheck{"lint", {}, {"jq", "cargo"}}, "b1"));
  EXPECT_EQ(l.asked.size(), 1u);  // all known
  // jq is known from the first lookup and rustfmt was never listed, so only rustfmt is asked
  // about.
  EXPECT_TRUE(environment_gate(ctx, GatedCheck{"fmt", {}, {"rustfmt", "jq"}}, "b1"));
  ASSERT_EQ(l.asked.size(), 2u);
  EXPECT_EQ(l.asked[1], std::vector<std::string>{"rustfmt"});
  // Another backend starts its own probe.
  EXPECT_TRUE(environment_gate(ctx, GatedCheck{"fmt", {}, {"rustfmt"}}, "b2"));
  ASSERT_EQ(l.asked.size(), 3u);
  // What b1 answered doesn't count for b2: its first lookup takes the full list plus the new
  // rustfmt.
  EXPECT_EQ(l.asked[2], (std::vector<std::string>{"cargo", "jq", "make", "rustfmt"}));
}

TEST(CheckGates, AMissingCommandWaitsUntilTheBackendHasIt) {
  Lookups l;
  l.absent = {"jq"};
  GateContext ctx = l.context({"jq"});
  // make is needed too but present, so the message names jq alone.
  const Status s = environment_gate(ctx, GatedCheck{"lint", {}, {"jq", "make"}}, "halvorix-big");
  const core::Waiting* w = wait_of(s);
  ASSERT_TRUE(w);
  // The shown text leaves out the backend's name and PATH, which appear only in `why`.
  EXPECT_EQ(w->shown, "environment: jq not found on Halvorix compute (check lint); it runs once it is there");
  EXPECT_EQ(w->why,
            "environment: jq not found on backend halvorix-big (PATH /usr/bin:/bin); set the backend's `path` or "
            "install it there; the job runs once it resolves (check lint)");
  // Known missing: asked no more, still waits.
  EXPECT_FALSE(environment_gate(ctx, GatedCheck{"lint", {}, {"jq"}}, "halvorix-big"));
  // A missing answer is remembered like a found one, so the second wait costs no lookup.
  EXPECT_EQ(l.asked.size(), 1u);
}

TEST(CheckGates, ToolsOfTheMeasuredEnvironment) {
  Lookups l;
  GateContext ctx = l.context({});
  // Once measured, the tools are compared with environment_tools and no lookup is made. node is
  // there, which leaves pnpm and deno in the check's own order.
  ctx.environment_measured = true;
  ctx.environment_tools = {"node"};
  const GatedCheck check{"web", {"node", "pnpm", "deno"}, {}};
  EXPECT_EQ(missing_tools(ctx, check), (std::vector<std::string>{"pnpm", "deno"}));
  const Status s = environment_gate(ctx, check, "b1");
  const core::Waiting* w = wait_of(s);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->why,
            "environment: pnpm, deno not found on backend b1 for these inputs; it runs again on a new head, a changed "
            "config or another environment (check web)");
  EXPECT_EQ(w->shown, w->why);
  EXPECT_TRUE(l.asked.empty());

  // Not measured: the tools are asked about as commands.
  ctx.environment_measured = false;
  EXPECT_TRUE(environment_gate(ctx, check, "b1"));
  ASSERT_EQ(l.asked.size(), 1u);
  // node is still listed in environment_tools and isn't asked about; the other two go out sorted.
  EXPECT_EQ(l.asked[0], (std::vector<std::string>{"deno", "pnpm"}));
}

TEST(CheckGates, AFailedLookupIsTheAnswer) {
  GateContext ctx;
  ctx.lookup = [](std::string_view, const std::vector<std::string>&) -> Result<exec::CommandLookup> {
    return fail("looking up commands on b1: ssh: no route");
  };
  const Status s = environment_gate(ctx, GatedCheck{"lint", {}, {"jq"}}, "b1");
  ASSERT_FALSE(s);
  // The lookup's error comes back with its text unchanged, not turned into a missing command.
  EXPECT_EQ(s.error().to_string(), "looking up commands on b1: ssh: no route");
}

TEST(CheckGates, ScriptAndJobContext) {
  config::Check plain;
  plain.run = "make test";
  EXPECT_EQ(check_script_text(plain, "set -x\n", "make test"), "set -x\nmake test");
  config::Check boxed = plain;
  boxed.image = "rust:1";
  // An image wraps the script in a docker run.
  EXPECT_TRUE(check_script_text(boxed, "", "make test").starts_with("docker run --rm -i"));

  config::BranchFile file;
  config::Check c;
  c.run = "cargo nextest run";
  c.requires_ = {"docker"};
  file.checks["test"] = c;
  JudgementRun run;
  run.repo = "o/r";
  run.move = "feature";
  run.config = "cfg";
  run.head = "h1";
  config::Backend b;
  b.min_billed_secs = 60;
  run.backends["halvorix-big"] = b;
  run.backend = "halvorix-big";
  // The context joins three sources: nextest comes from the command, the 60 billed seconds from
  // the entry that run.backend names, and requires_ from the check's docker plus the jq passed in.
  // Only docker counts as a capability.
  auto ctx = build_job_context(run, file, "test", "test--k", {"jq"}, "c1", 1700000000, true);
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  EXPECT_EQ(ctx->check, "test");
  EXPECT_EQ(ctx->key, "test--k");
  EXPECT_EQ(ctx->commit, "c1");
  EXPECT_EQ(ctx->head, "h1");
  EXPECT_TRUE(ctx->nextest);
  EXPECT_EQ(ctx->requires_, (std::vector<std::string>{"docker", "jq"}));
  EXPECT_EQ(ctx->capabilities, std::vector<std::string>{"docker"});
  EXPECT_EQ(ctx->min_billed_secs, 60u);
  EXPECT_EQ(ctx->backend_owner, core::BackendOwner::platform);
  EXPECT_TRUE(ctx->pass_on);
  // A backend name with no entry in run.backends gives an error, not a context with defaults.
  run.backend = "gone";
  EXPECT_FALSE(build_job_context(run, file, "test", "k", {}, "c1", 0, false));
}

}  // namespace
}  // namespace halvorix::daemon
