// A list answer written straight as text gives the same bytes as its tree
// reduced by the view, shaped (refs, readable times) and written, pretty and
// compact: for the jobs answer over a table with every kind of row, under
// its own view and under other field selections, with texts holding quotes,
// control bytes and non-ASCII bytes; for members of every kind; and through
// the op call path on a running tenant service.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/api/answer_text.hpp"
#include "daemon/api/answer_views.hpp"
#include "daemon/api/job_list.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::answer_text_test {

using nlohmann::json;

// Views made by hand: the kinds of node a field can have.
struct Views {
  std::deque<ViewNode> nodes;
  const ViewNode* kind(ViewKind k) {
    nodes.push_back(ViewNode{k, {}, {}, {}});
    return &nodes.back();
  }
  const ViewNode* single = kind(ViewKind::single);
  const ViewNode* whole = kind(ViewKind::whole);
  const ViewNode* dropped = kind(ViewKind::dropped);
  const ViewNode* backend = kind(ViewKind::backend);
  const ViewNode* of(ViewKind k, std::vector<const ViewNode*> items) {
    nodes.push_back(ViewNode{k, {}, std::move(items), {}});
    return &nodes.back();
  }
  const ViewNode* fields(std::vector<std::pair<std::string, const ViewNode*>> listed) {
    ViewNode n{ViewKind::fields, std::move(listed), {}, {}};
    for (const auto& [name, node] : n.fields) n.by_name.emplace_back(name, node);
    std::sort(n.by_name.begin(), n.by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nodes.push_back(std::move(n));
    return &nodes.back();
  }
};

std::string tree_text(const ViewNode& root, json answer, const BackendLabel& label, bool pretty) {
  json reduced = reduce_by_view(root, std::move(answer), label);
  shape_answer(reduced);
  return pretty ? base::json_pretty(reduced) : base::json_compact(reduced);
}

constexpr uint64_t kNow = 1'767'225'600;

JobEntry job_of(std::string repo, std::string move) {
  JobEntry job;
  job.repo = std::move(repo);
  job.move = std::move(move);
  job.spec.target = "main";
  job.spec.head = "c0ffee";
  job.created_at = kNow - 60;
  job.runs_on = "box-1";
  return job;
}

JobCheck run_of(std::string name, std::string backend, std::optional<double> expected) {
  JobCheck c;
  c.name = std::move(name);
  c.check_key = "0123456789abcdef";
  c.backend = std::move(backend);
  c.expected_secs = expected;
  c.began_secs = kNow - 30;
  return c;
}

// Every kind of job the view tells apart, with unusual texts.
std::map<uint64_t, JobEntry> every_kind_of_job() {
  std::map<uint64_t, JobEntry> t;
  JobEntry j = job_of("acme/ap\"p", "fix/\x01" "ctl\\");
  j.progress = std::pair<std::string, uint64_t>{"cloning\tthe \"mirror\"", kNow - 7};
  t.emplace(1, j);  // preparing, with progress
  j = job_of("caf\xc3\xa9/\xc3\xbcn\xc3\xaf", "br\xe2\x80\x94nch");
  j.blocked_by = "job 4";
  j.runs_on = "";
  j.spec.head.reset();
  t.emplace(2, j);  // preparing, waiting for another job, no backend, no head
  j = job_of("acme/app", "cancelled");
  j.cancel.cancel("stop");
  j.superseded_by = core::SupersededBy{core::SupersessionCause::push, std::string("ff00")};
  j.checks.push_back(run_of("lint", "halvorix-small-1", 2.5));
  t.emplace(3, j);  // cancelling wins over superseded
  j = job_of("acme/app", "superseded");
  j.superseded_by = core::SupersededBy{core::SupersessionCause::push, std::string("ff\"00")};
  j.checks.push_back(run_of("unit", "", 90.4));
  t.emplace(4, j);
  j = job_of("acme/app", "stopped");
  j.stop_text = "superseded: a newer push \xe2\x80\x94 \x7f\x1f";
  t.emplace(5, j);
  j = job_of("acme/app", "superseded-plain");
  j.superseded_by = core::SupersededBy{core::SupersessionCause::push, std::nullopt};
  t.emplace(6, j);
  j = job_of("acme/app", "debouncing");
  j.waiting_until = kNow + 30;
  j.checks.push_back(run_of("lint", "box-2", std::nullopt));
  t.emplace(7, j);
  j = job_of("acme/app", "debounced");
  j.waiting_until = kNow - 5;
  t.emplace(8, j);
  j = job_of("acme/app", "adopted");
  j.adopted = true;
  j.runs_on = "halvorix-large-2";
  j.checks.push_back(run_of("a", "", std::numeric_limits<double>::quiet_NaN()));
  j.checks.push_back(run_of("b", "halvorix-empty", -1.0));
  j.checks.push_back(run_of("c\"\n", "halvorix-unoffered", 0.5));
  t.emplace(9, j);
  j = job_of("acme/app", "kinds");
  j.spec.kind = kJobKindTrain;
  j.created_at = 5;  // no readable time
  t.emplace(10, j);
  j.spec.kind = kJobKindReplay;
  j.created_at = 4102444800;  // past the readable years
  t.emplace(11, j);
  j.spec.kind = kJobKindMeasure;
  j.created_at = 1'000'000'000;
  t.emplace(12, j);
  j.spec.kind = kJobKindOnDemand;
  j.checks.push_back(run_of("x", "box-1", 1e6));
  t.emplace(13, j);
  return t;
}

std::vector<MoveView> open_moves() {
  std::vector<MoveView> out;
  const auto move = [&](std::string repo, std::string from, std::optional<uint64_t> change) {
    MoveView m;
    m.repo = std::move(repo);
    m.from = std::move(from);
    m.change = change;
    out.push_back(std::move(m));
  };
  move("acme/ap\"p", "fix/\x01" "ctl\\", 7);
  move("acme/app", "superseded", std::nullopt);
  move("acme/app", "adopted", 3);
  move("acme/app", "adopted", 9);  // the first counts
  move("acme/app", "kinds", 0);
  return out;
}

std::vector<WaitEntry> waiting() {
  WaitEntry held;
  held.repo = "acme/app";
  held.from = "held";
  held.head = "beef";
  held.since = kNow - 100;
  held.demand.secs = 30;
  held.demand.cpus = 2.5;
  WaitEntry free;
  free.repo = "acme/\xc3\xa9";
  free.from = "free";
  free.since = kNow + 100;
  return {held, free};
}

TEST(AnswerText, TheJobsAnswerWrittenAsTextIsTheTreeWritten) {
  const auto table = every_kind_of_job();
  const auto moves = open_moves();
  const auto queue = waiting();
  const std::map<RepoBranch, core::Waiting> holds{
      {{"acme/app", "held"}, core::Waiting{"held: \"frozen\"\tuntil Monday", "frozen \"now\"", {}}}};
  const std::map<std::string, std::optional<std::string>> offer{
      {"halvorix-small-1", "small \"s\""}, {"halvorix-large-2", std::nullopt}, {"halvorix-empty", ""}};
  const std::string tenant = "ac\"me\n";

  Views v;
  const ViewNode* jobs = op_subject_class("jobs");
  ASSERT_NE(jobs, nullptr);
  const auto list_of = [&](const ViewNode* item) { return v.of(ViewKind::list, {item}); };
  struct Selection {
    const char* what;
    const ViewNode* root;
  };
  const std::vector<Selection> selections{
      {"the jobs view", jobs},
      {"a few fields, the change and a time kept",
       list_of(v.fields({{"why", v.single}, {"job", v.single}, {"change", v.single}, {"repo", v.single},
                         {"started", v.single}, {"state", v.single}}))},
      {"every kind of node",
       list_of(v.fields({{"job", list_of(v.single)},
                         {"why", v.backend},
                         {"head", v.of(ViewKind::alternatives, {v.backend, v.single})},
                         {"check", v.of(ViewKind::alternatives, {v.fields({}), v.dropped})},
                         {"key", v.of(ViewKind::map, {v.single})},
                         {"started", v.dropped},
                         {"elapsed", v.whole},
                         {"as_of", v.single},
                         {"detail", v.whole},
                         {"position", v.single},
                         {"change", v.single},
                         {"ref", v.single},
                         {"tenant", v.single}}))},
      {"a change without its repo", list_of(v.fields({{"change", v.single}, {"detail", v.fields({{"secs", v.single}})}}))},
      {"nothing listed", list_of(v.fields({}))},
  };
  const BackendLabel label = [](std::string_view b) { return "<" + std::string(b) + "\">"; };
  for (const Selection& s : selections)
    for (const bool pretty : {true, false})
      for (const BackendLabel& l : {label, BackendLabel()}) {
        SCOPED_TRACE(::testing::Message() << s.what << (pretty ? ", pretty" : ", compact") << (l ? ", labelled" : ""));
        const JobViewContext ctx{tenant, moves, &offer, kNow};
        json tree = json::array();
        job_entries(tree, table, ctx);
        queued_rows(tree, queue, holds, tenant, kNow);
        ASSERT_EQ(tree.size(), 17u);
        std::string text;
        AnswerText out(text, pretty, *s.root->items.front(), l);
        out.begin_list();
        write_job_rows(out, table, ctx);
        write_queued_rows(out, queue, holds, tenant, kNow);
        out.end_list();
        EXPECT_EQ(text, tree_text(*s.root, tree, l, pretty));
      }
  // Without an offer, and over an empty table and queue.
  const JobViewContext bare{tenant, moves, nullptr, kNow};
  json tree = json::array();
  job_entries(tree, table, bare);
  std::string text;
  AnswerText out(text, true, *jobs->items.front(), label);
  out.begin_list();
  write_job_rows(out, table, bare);
  out.end_list();
  EXPECT_EQ(text, tree_text(*jobs, tree, label, true));
  std::string empty;
  AnswerText none(empty, true, *jobs->items.front(), label);
  none.begin_list();
  write_job_rows(none, {}, bare);
  write_queued_rows(none, {}, holds, tenant, kNow);
  none.end_list();
  EXPECT_EQ(empty, "[]");
}

// Members of every kind, out of order and repeated, through a view and the
// shaping: a twin is not put over a member, a ref needs a repo text and a
// change that is a whole number not below 0, values below are shaped too.
TEST(AnswerText, MembersOfEveryKindAreReducedAndShapedAsTheTree) {
  Views v;
  const json items = json::parse(R"([{"repo":"o/r","change":2,"started":1700000001,"x":[1,{"seen":1700000002}]}])");
  const json seconds = 1700000003;
  const json nested = json::parse(R"({"repo":"o/r","change":5,"a":{"repo":"o/r","change":6,"b":{"c":{"repo":"o/r","change":8}}}})");
  const std::vector<AnswerMember> members{
      number_member("at", 1'700'000'000),
      text_member("at_iso", "kept"),
      text_member("repo", "o/\"r\""),
      null_member("zz"),
      [] {
        AnswerMember m = null_member("seen");
        m.kind = AnswerMember::Kind::i64;
        m.i = 1'700'000'000;
        return m;
      }(),
      number_member("created_at", 4'102'444'800),
      [] {
        AnswerMember m = null_member("x_at");
        m.kind = AnswerMember::Kind::i64;
        m.i = 1'000'000'000;
        return m;
      }(),
      [] {
        AnswerMember m = null_member("until");
        m.kind = AnswerMember::Kind::f64;
        m.f = 1.7e9;
        return m;
      }(),
      flag_member("time", true),
      value_member("items", items),
      value_member("ended", seconds),
      value_member("nest", nested),
      number_member("change", 12),
      text_member("at", "the first of a key counts"),
      text_member("\x01key\"", "\xc3\xa9\x7f"),
  };
  json tree = json::object();
  for (const AnswerMember& m : members) {
    json value;
    switch (m.kind) {
      case AnswerMember::Kind::null: value = nullptr; break;
      case AnswerMember::Kind::boolean: value = m.flag; break;
      case AnswerMember::Kind::u64: value = m.u; break;
      case AnswerMember::Kind::i64: value = m.i; break;
      case AnswerMember::Kind::f64: value = m.f; break;
      case AnswerMember::Kind::text: value = std::string(m.text); break;
      case AnswerMember::Kind::value: value = *m.value; break;
    }
    tree.emplace(std::string(m.key), std::move(value));
  }
  std::vector<std::pair<std::string, const ViewNode*>> all;
  for (const auto& [key, value] : tree.items()) all.emplace_back(key, v.whole);
  const ViewNode* everything = v.fields(all);
  const ViewNode* some = v.fields({{"at", v.single}, {"repo", v.backend}, {"change", v.single}, {"ref", v.single},
                                   {"items", v.of(ViewKind::list, {v.fields({{"started", v.single}, {"repo", v.single},
                                                                             {"change", v.single}})})},
                                   {"ended", v.single}, {"until", v.single}, {"\x01key\"", v.single}});
  const ViewNode* with_a_ref = v.fields({{"repo", v.single}, {"change", v.single}});
  const BackendLabel label = [](std::string_view b) { return std::string(b) + "!"; };
  for (const ViewNode* item : {everything, some, with_a_ref})
    for (const bool pretty : {true, false}) {
      SCOPED_TRACE(::testing::Message() << item->fields.size() << " fields" << (pretty ? ", pretty" : ", compact"));
      std::string text;
      AnswerText out(text, pretty, *item, label);
      out.begin_list();
      out.object(members);
      out.object({});
      out.object(members);
      out.object(members);
      out.end_list();
      Views root;
      EXPECT_EQ(text, tree_text(*root.of(ViewKind::list, {item}), json::array({tree, json::object(), tree, tree}),
                                label, pretty));
    }
  // A negative change and a repo that is no text give no ref.
  std::string text;
  AnswerText out(text, false, *with_a_ref, label);
  AnswerMember negative = null_member("change");
  negative.kind = AnswerMember::Kind::i64;
  negative.i = -1;
  const AnswerMember row1[]{negative, text_member("repo", "o/r")};
  const AnswerMember row2[]{number_member("change", 1), number_member("repo", 4)};
  out.object(row1);
  out.object(row2);
  EXPECT_EQ(text, R"({"change":-1,"repo":"o/r"}{"change":1,"repo":4})");
  // Every backend is labelled, however many the list names.
  const ViewNode* labelled = v.fields({{"backend", v.backend}});
  std::string many;
  AnswerText names(many, false, *labelled, label);
  json want = json::array();
  std::vector<std::string> backends;
  for (int k = 0; k < 40; ++k) backends.push_back("box-" + std::to_string(k % 20));
  names.begin_list();
  for (const std::string& b : backends) {
    const AnswerMember row[]{text_member("backend", b)};
    names.object(row);
    want.push_back({{"backend", b}});
  }
  names.end_list();
  EXPECT_EQ(many, tree_text(*v.of(ViewKind::list, {labelled}), want, label, false));
  EXPECT_NE(many.find("box-19!"), std::string::npos);
  // A key whose text changes in place is a new key.
  std::string key = "change";
  const AnswerMember row3[]{number_member(key, 2)};
  out.object(row3);
  key = "chanGE";
  out.object(row3);
  EXPECT_EQ(text, R"({"change":-1,"repo":"o/r"}{"change":1,"repo":4}{"change":2}{})");
}

// Through the op call path: a token holder's `jobs` as text is call_op's
// answer written, and a refusal is the same refusal.
TEST(AnswerText, TheJobsOpAnswersTheSameTextAsItsTree) {
  const auto dir = halvorix::testing::make_temp_dir("hx-answer-text");
  {
    Home home = *open_home_store(dir / "home");
    ASSERT_TRUE(add_tenant(home, "acme"));
    auto service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home.path, home.store,
                                                   ForgeClientFactory{});
    const OpContext ctx{service, home.secrets, CallerVia::token};
    TokenHolder token;
    token.id = "t0";
    token.who = "ann";
    token.scopes = TokenScopes{TokenScope::read};
    token.via = TokenVia::shell;
    {
      auto jobs = service->jobs.lock();
      for (auto& [id, job] : every_kind_of_job()) jobs->emplace(id, std::move(job));
    }
    *service->waiting_queue.lock() = waiting();
    service->wait_notes.lock()->emplace(RepoBranch{"acme/app", "held"}, core::Waiting{"held \"here\"", "held", {}});
    for (const bool pretty : {true, false}) {
      // The answer tells the time (seconds elapsed): both are taken within
      // one second of the clock.
      Result<json> tree = json();
      Result<std::string> text = std::string();
      for (int tries = 0; tries < 5; ++tries) {
        const uint64_t before = core::now_unix_secs();
        tree = call_op(ctx, token, "jobs", json::object());
        text = call_op_text(ctx, token, "jobs", json::object(), pretty);
        if (core::now_unix_secs() == before) break;
      }
      ASSERT_TRUE(tree) << tree.error().to_string();
      ASSERT_TRUE(text) << text.error().to_string();
      ASSERT_EQ(tree->size(), 17u);
      EXPECT_EQ(*text, pretty ? base::json_pretty(*tree) : base::json_compact(*tree));
      EXPECT_EQ(*text, tree->dump(pretty ? 2 : -1));
    }
    // An op without a text arm is written from its tree.
    const auto capacity = call_op_text(ctx, token, "capacity", json::object(), true);
    ASSERT_TRUE(capacity) << capacity.error().to_string();
    EXPECT_TRUE(json::parse(*capacity).contains("backends"));
    // Refusals are the tree path's.
    TokenHolder none = token;
    none.scopes = TokenScopes{};
    const auto refused_tree = call_op(ctx, none, "jobs", json::object());
    const auto refused_text = call_op_text(ctx, none, "jobs", json::object(), true);
    ASSERT_FALSE(refused_tree);
    ASSERT_FALSE(refused_text);
    EXPECT_EQ(refused_text.error().to_string(), refused_tree.error().to_string());
    const auto bad_tree = call_op(ctx, token, "jobs", json{{"no_such", 1}});
    const auto bad_text = call_op_text(ctx, token, "jobs", json{{"no_such", 1}}, true);
    ASSERT_EQ(bool(bad_tree), bool(bad_text));
    if (!bad_tree) {
      EXPECT_EQ(bad_text.error().to_string(), bad_tree.error().to_string());
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace halvorix::daemon::answer_text_test
