// The readers of the records the daemon keeps and carries refuse broken
// documents with their own words: one table of broken and borderline inputs,
// each with the message (and, where it matters, the position) it must give.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "config/tasks.hpp"
#include "core/booking.hpp"
#include "core/train.hpp"
#include "core/usage_parts.hpp"
#include "core/work_item.hpp"
#include "core/issue_work.hpp"
#include "core/move_verdict.hpp"
#include "core/work_records.hpp"
#include "daemon/accounts.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/owners.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/record_readers.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/log_readers.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/work/followed_branches.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/sign_in_links.hpp"
#include "daemon/tasks/task_runs.hpp"
#include "daemon/tokens.hpp"
#include "exec/remote/host_wire.hpp"
#include "seam/notice.hpp"

namespace halvorix::daemon::client_readers_test {
namespace {

using ::testing::HasSubstr;
using Reader = std::function<std::string(std::string_view)>;

// "" when the text reads, else the whole error text.
template <class T>
std::string rd(std::string_view text) {
  // The value read is dropped, so a row in a table shows just whether the text was accepted. What
  // a text turns into is checked after the tables, where the record is read again.
  auto r = base::from_json_bytes<T>(text);
  return r ? std::string() : r.error().to_string();
}

// A default record written out, with some keys set (raw JSON) or removed
// (a null pointer value).
template <class T>
std::string edit(T start, std::vector<std::pair<std::string, const char*>> changes) {
  // The ordered type keeps the keys in the order they were written: a changed key stays in its
  // place and a new one goes to the end. Starting from a written record means a row shows nothing
  // but the field it breaks.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(base::to_json(start));
  for (const auto& [k, v] : changes) {
    // A null pointer removes the key, while the text "null" sets it to JSON null. The readers
    // treat a missing field and a null one differently, so the two must not be mixed up.
    if (v == nullptr) j.erase(k);
    else j[k] = nlohmann::ordered_json::parse(v);
  }
  // An object built this way can't hold a key twice, which is why the rows on duplicate fields
  // write their JSON by hand.
  return j.dump();
}

// One row: a name for the failure message, the reader to call, the text, and what it must answer.
// Readers of different types fit in one table because each is wrapped to give back just its error
// text.
struct Case {
  std::string name;
  Reader read;
  std::string text;
  std::string want;  // "" reads; else a part of the error
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    // An empty expectation is compared in full. As a part of the error it would match any message,
    // and a refused text would pass.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name << ": " << c.text;
    } else {
      // A part is enough, so a row can leave out the position in the text when that doesn't
      // matter. A failed row doesn't stop the ones after it.
      EXPECT_THAT(got, HasSubstr(c.want)) << c.name << ": " << c.text;
    }
  }
}

// The names in the order the message lists them. A field added to the task changes this text, and
// with it the count of 10 elements in the first table.
const std::string kTaskKeys =
    "one of `run`, `requires`, `env`, `volume`, `priority`, `forge_budget`, `deadline_secs`, `continuous`, "
    "`schedule`, `source`";

// A task refuses unknown fields, and so do its forge budget and source, while an extra key beside
// an env secret is let through. Such rules differ from record to record, so each has rows of its
// own.
TEST(ClientReaders, TaskForgeBudgetAndSource) {
  Reader t = rd<config::Task>;
  // A record also reads from an array, by position: one element gives just the run, none is too
  // few, and an eleventh is left over as trailing characters. A priority may be a name, an object
  // with that name as its one key and null as value, or null; another name is refused.
  run_cases({
      {"task", t, R"({"run":["make","check"]})", ""},
      {"task", t, R"({"requires":["docker"]})", "missing field `run`"},
      {"task", t, R"({"run":["x"],"timeout":5})", "unknown field `timeout`, expected " + kTaskKeys},
      {"task", t, R"([["x"]])", ""},
      {"task", t, "[]", "invalid length 0, expected struct Task with 10 elements"},
      {"task", t, R"([["x"],[],{},null,null,null,null,false,null,null,1])", "trailing characters"},
      {"task", t, R"({"run":["x"],"env":{"B":{"secret":"S1"},"A":"1"}})", ""},
      {"task", t, R"({"run":["x"],"env":{"A":5}})", "data did not match any variant of untagged enum Env"},
      {"task", t, R"({"run":["x"],"env":{"A":{"name":"S1"}}})", "data did not match any variant of untagged enum Env"},
      {"task", t, R"({"run":["x"],"env":{"A":{"secret":"S1","note":"x"}}})", ""},
      {"task", t, R"({"run":["x"],"priority":"high"})", ""},
      {"task", t, R"({"run":["x"],"priority":{"high":null}})", ""},
      {"task", t, R"({"run":["x"],"priority":null})", ""},
      {"task", t, R"({"run":["x"],"priority":"low"})", "unknown variant `low`, expected one of `idle`, `normal`, `high`"},
      {"task", t, R"({"run":["x"],"priority":5})", "expected value"},
      {"budget", t, R"({"run":["x"],"forge_budget":{"secret":"S","api":"A"}})", ""},
      {"budget", t, R"({"run":["x"],"forge_budget":{"secret":"S","api":"A","max":1}})",
       "unknown field `max`, expected one of `secret`, `api`, `pool`, `min`"},
      {"budget", t, R"({"run":["x"],"forge_budget":["S","A"]})", ""},
      {"budget", t, R"({"run":["x"],"forge_budget":["S"]})", "invalid length 1, expected struct ForgeBudget with 4 elements"},
      {"source", t, R"({"run":["x"],"source":{"repo":"r"}})", "missing field `rev`"},
      {"source", t, R"({"run":["x"],"source":{"repo":"r","rev":"v","path":"p"}})",
       "unknown field `path`, expected `repo` or `rev`"},
      {"source", t, R"({"run":["x"],"source":["r"]})", "invalid length 1, expected struct Source with 2 elements"},
      {"task", t, R"({"run":["x"],"deadline_secs":0,"volume":"rel/dir","continuous":true,"schedule":"* * * * *"})", ""},
  });
  // The name "A" is given twice in env and isn't refused, unlike a repeated field of a record. Two
  // entries remain, sorted by name, so "A" comes before "B" although the text has them the other
  // way round.
  auto task = base::from_json_bytes<config::Task>(R"({"run":["x"],"env":{"B":{"secret":"S1"},"A":"1","A":"2"}})");
  ASSERT_TRUE(task) << task.error().to_string();
  ASSERT_EQ(task->env.size(), 2u);
  EXPECT_EQ(task->env.begin()->first, "A");
}

TEST(ClientReaders, TaskRun) {
  daemon::Run start;
  // Filled with plain values so that the record reads back without an error; the rows below then
  // change single fields of it.
  start.id = "r1";
  start.task = "nightly";
  start.argv = {"make", "report"};
  start.by = "cli";
  start.asked = 1700000000;
  start.daemon = 7;
  start.engine = "e";
  start.spec.run = {"make", "report"};
  // Runs have a read function of their own, so this wraps it to give the same kind of answer as
  // rd.
  Reader r = [](std::string_view s) {
    auto v = task_run_from_json(s);
    return v ? std::string() : v.error().to_string();
  };
  const std::string ok = edit(start, {});
  // With two fields missing, the error names the one that comes first in the record: task, not
  // spec. Numbers are held to their width: 2147483648 is one more than a signed 32-bit number
  // holds, and 4294967296 one more than an unsigned one. Here priority can't be null, though a
  // task's can. The array of three elements is reported as length 4, because the fourth may be
  // left out and the fifth is the first one missed. The long array gives 24 of the 26.
  run_cases({
      {"run", r, ok, ""},
      {"run", r, edit(start, {{"task", nullptr}, {"spec", nullptr}}), "missing field `task`"},
      {"run", r, edit(start, {{"priority", R"("low")"}}), "unknown variant `low`, expected one of `idle`, `normal`, `high`"},
      {"run", r, edit(start, {{"priority", "null"}}), "expected value"},
      {"run", r, edit(start, {{"state", R"({"done":null})"}}), ""},
      {"run", r, edit(start, {{"state", R"("Done")"}}), "unknown variant `Done`"},
      {"run", r, edit(start, {{"outcome", "null"}}), ""},
      {"run", r, edit(start, {{"outcome", R"("error")"}}),
       "unknown variant `error`, expected one of `ok`, `failed`, `infra`, `cancelled`"},
      {"run", r, edit(start, {{"code", "-1"}}), ""},
      {"run", r, edit(start, {{"code", "2147483648"}}), "invalid value: integer `2147483648`, expected i32"},
      {"run", r, edit(start, {{"code", "1.0"}}), "invalid type: floating point `1.0`"},
      {"run", r, edit(start, {{"attempts", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {"run", r, edit(start, {{"asked", "-1"}}), "invalid value: integer `-1`, expected u64"},
      {"run", r, edit(start, {{"lease", "null"}}), ""},
      {"run", r, edit(start, {{"lease", R"({"id":"a"})"}}), "missing field `dir`"},
      {"run", r, R"({"said":null,"id":"r1","said":"x"})", "duplicate field `said`"},
      {"run", r, edit(start, {{"note", R"([1,{"a":2}])"}}), ""},
      {"run", r, edit(start, {{"spec", R"({"run":["x"],"note":1})"}}), "unknown field `note`"},
      {"run", r, R"(["r1","nightly",["make"]])", "invalid length 4, expected struct Run with 26 elements"},
      {"run", r,
       R"(["r1","nightly",["make"],[],"normal","waiting","",null,null,null,"cli",1,null,null,null,null,null,null,)"
       R"(0,0,null,7,"e",{"run":["make"]}])",
       ""},
      {"run", r, ok + " x", "trailing characters"},
  });
}

TEST(ClientReaders, JoinTokensHostsAndSettings) {
  Reader tokens = rd<std::vector<JoinToken>>;
  // The closing brace is left off on purpose, so that a row can add fields before it closes the
  // object. Other text pieces in these tests are cut short in the same way.
  const std::string tok = R"({"id":"t","hash":"h","created":1,"expires":2,"uses":1,"used":0)";
  Reader host = rd<Host>;
  // The first eight elements of a host. Closed at this point it is reported as length 9 and not 8:
  // the ninth, the state, has a default, and the tenth, the workdir, is the first one missed.
  const std::string h8 = R"(["h1","box","k",null,{},{},5,"t1")";
  // Names of states are compared with their case, so "Active" is refused and "active" reads. A
  // null is fine for revoked, but approve has to be a real boolean and not the word "yes".
  run_cases({
      {"tokens", tokens, "[" + tok + "}]", ""},
      {"tokens", tokens, R"([{"id":"t","hash":"h","created":1,"expires":2,"uses":1}])", "missing field `used`"},
      {"tokens", tokens, "[" + tok + R"(,"approve":"yes"}])", "invalid type: string \"yes\", expected a boolean"},
      {"tokens", tokens, "[" + tok + R"(,"revoked":null}])", ""},
      {"host", host, R"({"id":"h1","name":"box","key":"k","joined":5,"token":"t1","workdir":"/w"})", ""},
      {"host", host, R"({"id":"h1","name":"box","key":"k","joined":5,"token":"t1","workdir":"/w","state":"Active"})",
       "unknown variant `Active`"},
      {"host", host, R"({"id":"h1","name":"box","key":"k","joined":5,"token":"t1","workdir":"/w","state":{"paused":null}})",
       ""},
      {"host", host, R"({"id":"h1","name":"box","key":"k","joined":5,"token":"t1","workdir":"/w","state":3})",
       "expected value"},
      {"host", host, h8 + "]", "invalid length 9, expected struct Host with 14 elements"},
      {"host", host, h8 + R"(,"active","/w"])", ""},
      {"settings", rd<HostsConfig>, R"({"proxies":["10.0.0.0/8"]})", ""},
      {"settings", rd<HostsConfig>, R"({"quota":{"t1":-1}})", "invalid value: integer `-1`"},
  });
  // Ten of the fourteen elements are given, so this shows what a host gets for fields that its
  // record doesn't set.
  auto h = base::from_json_bytes<Host>(h8 + R"(,"active","/w"])");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->address, "");
  EXPECT_EQ(h->last_seen, 0u);
  // The facts were given as an empty object, which must read the same as a fresh report. The two
  // are compared through their JSON text.
  EXPECT_EQ(base::to_json(h->facts), base::to_json(exec::Report{}));
}

// The position of a value matters inside a record too: "theirs" is a pair of a boolean and a list,
// and the same two values swapped are refused at the first.
TEST(ClientReaders, ReplaysFollowedAgentsAndRechecks) {
  Reader replay = rd<core::Replay>;
  Reader agent = rd<core::AgentSeen>;
  Reader rechecks = rd<std::vector<core::Recheck>>;
  // Without the outcome and the settled time, which a row may add as null. A settled time given as
  // the string "5" isn't turned into a number.
  const std::string rc = R"({"repo":"o/r","from":"b","head":"h","who":"w","reason":"flaky","checks":["t"],"at":1)";
  // A list is read as a whole: in the last row the first recheck is complete, but the second has
  // no reason, and the entire list is refused. An agent lets an unknown key pass, and its array
  // may stop after five of the seven elements.
  run_cases({
      {"replay", replay, R"({"number":7,"from":"b","to":"main","head":"h","base":"g","theirs":[false,["lint"]],"at":1})", ""},
      {"replay", replay, R"({"number":7,"from":"b","to":"main","head":"h","base":"g","theirs":[["lint"],false],"at":1})",
       "invalid type: sequence, expected a boolean"},
      {"replay", replay, R"({"number":7,"from":"b","to":"main","head":"h","base":"g","at":1})", "missing field `theirs`"},
      {"replay", replay, "[]", "invalid length 0, expected struct Replay with 7 elements"},
      {"followed", rd<Followed>, R"(["b","main",7,"h",1])", ""},
      {"followed", rd<Followed>, R"(["b","main",7,"h"])", "invalid length 4, expected struct Followed with 5 elements"},
      {"followed", rd<std::vector<Followed>>, "{}", "invalid type: map, expected a sequence"},
      {"agent", agent, R"({"who":"w","first":1,"last":2,"calls":3,"last_op":"claim","note":"x"})", ""},
      {"agent", agent, R"(["w",1,2,3,"claim"])", ""},
      {"agent", agent, R"(["w",1,2,3])", "invalid length 4, expected struct AgentSeen with 7 elements"},
      {"agent", agent, R"({"who":"w","first":1,"last":2,"calls":-1,"last_op":"claim"})",
       "invalid value: integer `-1`, expected u64"},
      {"agent", agent, R"({"who":"w","first":1.5,"last":2,"calls":3,"last_op":"claim"})",
       "invalid type: floating point `1.5`, expected u64"},
      {"recheck", rechecks, "[" + rc + R"(,"outcome":null,"settled":null}])", ""},
      {"recheck", rechecks, "[" + rc + R"(,"settled":"5"}])", "invalid type: string \"5\", expected u64"},
      {"recheck", rechecks, "[" + rc + R"(},{"repo":"o/r","from":"b","head":"h","who":"w","checks":[],"at":1}])",
       "missing field `reason`"},
  });
  // The array and the object form must give the same record, with the same defaults for the fields
  // left out.
  EXPECT_EQ(base::to_json(*base::from_json_bytes<core::AgentSeen>(R"(["w",1,2,3,"claim"])")),
            base::to_json(*base::from_json_bytes<core::AgentSeen>(R"({"who":"w","first":1,"last":2,"calls":3,"last_op":"claim"})")));
}

TEST(ClientReaders, OnDemandRunsAndSteps) {
  Reader run = rd<OnDemandRun>;
  Reader step = rd<RunStep>;
  // The fields a run can't do without. The repo's and the commit's places in the array form come
  // before several fields that this object leaves out.
  const std::string r =
      R"({"id":"r1","repo":"o/r","ref":"main","sha":"abc","steps":[],"timeout":60,"by":"me","state":"queued","queued":1)";
  // An exit code may be negative, a start time may not. The array of four elements is reported as
  // length 5, since the fifth has a default. In the last row the wrong "needs" inside a step is
  // reported although the timeout is missing as well: a wrong value stops the reading at once,
  // while missing fields are looked for at the end of the object.
  run_cases({
      {"run", run, r + "}", ""},
      {"run", run, R"({"id":"r1","repo":"o/r","ref":"main","sha":"abc","timeout":60,"by":"me","state":"queued","queued":1})",
       "missing field `steps`"},
      {"run", run, R"({"id":"r1","repo":"o/r","ref":"main","sha":"abc","steps":[],"by":"me","state":"queued","queued":1})",
       "missing field `timeout`"},
      {"run", run, r + R"(,"exit":-9})", ""},
      {"run", run, r + R"(,"exit":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"run", run, r + R"(,"exit":null})", ""},
      {"run", run, r + R"(,"started":-1})", "invalid value: integer `-1`, expected u64"},
      {"run", run, R"({"id":"r1","repo":"o/r","ref":"main","sha":"abc","steps":[],"timeout":1.5,"by":"me","state":"queued","queued":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {"run", run, r + R"(,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {"run", run, "[]", "invalid length 0, expected struct Run with 21 elements"},
      {"run", run, R"(["r1","o/r","main","abc"])", "invalid length 5, expected struct Run with 21 elements"},
      {"run", run, R"(["r1","o/r","main","abc","",null,[],{},null,"",60,"me","queued","",1])", ""},
      {"step", step, R"({"name":"build","run":"make"})", ""},
      {"step", step, R"(["build","make",["fetch"]])", ""},
      {"step", step, R"(["build"])", "invalid length 1, expected struct Step with 3 elements"},
      {"step", step, R"({"name":"build"})", "missing field `run`"},
      {"run", run, R"({"id":"r1","repo":"o/r","ref":"main","sha":"abc","steps":[{"name":"a","run":"x","needs":5}]})", "invalid type: integer `5`, expected a sequence"},
  });
  // The variables come out sorted by name and not in the order of the text, so "A" is first.
  auto two = base::from_json_bytes<OnDemandRun>(r + R"(,"env":{"B":"1","A":"2"}})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->env.begin()->first, "A");
}

TEST(ClientReaders, DeliveriesAndCloudLink) {
  Reader d = rd<hooks::Delivery>;
  // A default notice written out, so that the rows needn't list its fields and keep working when
  // it gets a new one.
  nlohmann::json notice = nlohmann::json::parse(base::to_json(seam::Notice{}));
  // It already holds attempts. A row that adds attempts again therefore meets the duplicate error
  // before the value -1 is judged; the row that wants the range error writes the whole object
  // itself.
  const std::string dl = R"({"id":"d1","hook":"k","notice":)" + notice.dump() + R"(,"attempts":0,"next_at":10,"at":5)";
  // This reader has three outcomes, and a missing configuration counts as read. The difference
  // between "nothing set" and a configuration is checked after the table.
  Reader cloud = [](std::string_view s) {
    auto v = cloud_link_config_from_json(s);
    return v ? std::string() : v.error().to_string();
  };
  // A null is accepted for dead_at but not for error, which has to be a string when it is given.
  // The outbox is refused as a whole when one delivery in it doesn't read, unlike the dead letters
  // below the table.
  run_cases({
      {"delivery", d, dl + "}", ""},
      {"delivery", d, dl + R"(,"dead_at":null})", ""},
      {"delivery", d, R"({"id":"d1","hook":"k","attempts":0,"next_at":10,"at":5})", "missing field `notice`"},
      {"delivery", d, dl + R"(,"attempts":-1})", "duplicate field `attempts`"},
      {"delivery", d, R"({"id":"d1","hook":"k","notice":)" + notice.dump() + R"(,"attempts":-1,"next_at":10,"at":5})",
       "invalid value: integer `-1`, expected u32"},
      {"delivery", d, dl + R"(,"error":null})", "invalid type: null, expected a string"},
      {"outbox", rd<std::vector<hooks::Delivery>>, "[]", ""},
      {"outbox", rd<std::vector<hooks::Delivery>>, "[" + dl + "}," + R"({"id":"d2"}])", "missing field `hook`"},
      {"cloud", cloud, R"({"url":"x"})", ""},
      {"cloud", cloud, R"({"url":"x","note":"y"})", ""},
      {"cloud", cloud, "{}", "missing field `url`"},
      {"cloud", cloud, "null", ""},
      {"cloud", cloud, R"(["x"])", ""},
      {"cloud", cloud, "[]", "invalid length 0, expected struct Config with 1 element"},
  });
  // The dead letters: a line that does not read is left out, and a carriage
  // return before the line feed is not part of its line.
  const std::string third = R"({"id":"d3","hook":"k","notice":)" + notice.dump() + R"(,"attempts":0,"next_at":10,"at":5})";
  // Three lines: the first ends in a carriage return and a line feed, the second is a lone brace,
  // the third is complete. The broken one in the middle must not cost the one after it, so d1 and
  // d3 are kept.
  const auto kept = parse_delivery_lines(dl + "}\r\n{\n" + third + "\n");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "d1");
  EXPECT_EQ(kept[1].id, "d3");
  // The text null is no error but gives no configuration. A caller has to check the inner value
  // before using it, not just that the read went well.
  EXPECT_FALSE(cloud_link_config_from_json("null")->has_value());
  EXPECT_EQ(cloud_link_config_from_json(R"(["x"])")->value().url, "x");
}

// Token entries are a list and forge claims a map by key. One bad value in either refuses the
// whole document, so a single entry is enough to test a rule.
TEST(ClientReaders, TokenEntriesAndForgeClaims) {
  Reader tokens = rd<std::vector<TokenEntry>>;
  Reader claims = rd<std::map<std::string, ForgeClaim>>;
  // Stops right before the scopes, since most rows differ in them.
  const std::string e = R"({"id":"i","hash":"h","who":"w","scopes":)";
  // No scopes at all is a valid entry, and an expiry of 0 reads, but a missing expiry is refused.
  // Scopes need a list even when there is just one. In the array form five of the twelve elements
  // are enough, and the fifth, the expiry, is the last that must be there.
  run_cases({
      {"token", tokens, "[" + e + R"(["read"],"expires":0}])", ""},
      {"token", tokens, R"([{"id":"i","hash":"h","who":"w","scopes":["read"]}])", "missing field `expires`"},
      {"token", tokens, R"([{"id":"i","hash":"h","scopes":["read"]}])", "missing field `who`"},
      {"token", tokens, "[" + e + R"([],"expires":0}])", ""},
      {"token", tokens, "[" + e + R"(["write"],"expires":0}])",
       "unknown variant `write`, expected one of `read`, `operate`, `agent`, `admin`, `manage`"},
      {"token", tokens, "[" + e + R"("read","expires":0}])", "expected a sequence"},
      {"token", tokens, "[" + e + R"(["read"],"expires":0,"kind":"robot"}])",
       "unknown variant `robot`, expected `human` or `agent`"},
      {"token", tokens, "[" + e + R"(["read"],"expires":0,"kind":{"agent":null},"via":"before_kinds"}])", ""},
      {"token", tokens, "[" + e + R"(["read"],"expires":-1}])", "invalid value: integer `-1`, expected u64"},
      {"token", tokens, R"([["i","h","w",["read"],0]])", ""},
      {"token", tokens, R"([["i","h","w",["read"]]])", "invalid length 4, expected struct Entry with 12 elements"},
      {"token", tokens, "[]", ""},
      {"token", tokens, "{}", "invalid type: map, expected a sequence"},
      {"claims", claims, R"({"m1":{"account":"a","login":"l","id":5,"verified":true,"at":1}})", ""},
      {"claims", claims, R"({"m1":{"account":"a","login":"l","id":5,"at":1}})", "missing field `verified`"},
      {"claims", claims, R"({"m1":{"account":"a","login":"l","id":"5","verified":true,"at":1}})",
       "invalid type: string \"5\", expected u64"},
      {"claims", claims, R"({"m1":null})", "invalid type: null, expected struct ForgeClaim"},
  });
  // The scopes are read as a set: "manage" was given twice and first, but is kept once and comes
  // after "read". Code that compares written records can rely on that order.
  auto set = base::from_json_bytes<std::vector<TokenEntry>>("[" + e + R"(["manage","read","manage"],"expires":0}])");
  ASSERT_TRUE(set);
  EXPECT_THAT(base::to_json((*set)[0].scopes), HasSubstr(R"(["read","manage"])"));
}

// The struct names in the messages are those of the record format and not of the C++ types: an
// account is called Entry, and an issue reference IssueLink. Renaming a C++ type must leave the
// messages as they are.
TEST(ClientReaders, AccountsLinksAndIssueLinks) {
  Reader accounts = rd<std::vector<Account>>;
  Reader links = rd<std::vector<Link>>;
  Reader issue = rd<core::IssueRef>;
  const std::string a = R"({"name":"n","hash":"h","scopes":)";
  // A repeated scope is accepted and an unknown one refused. The email may be null. An issue
  // number given as true isn't taken for 1.
  run_cases({
      {"account", accounts, "[" + a + R"(["operate"],"created":1}])", ""},
      {"account", accounts, "[" + a + R"(["read","read","admin"],"created":1}])", ""},
      {"account", accounts, "[" + a + R"(["owner"],"created":1}])",
       "unknown variant `owner`, expected one of `read`, `operate`, `agent`, `admin`, `manage`"},
      {"account", accounts, "[" + a + R"(["read"]}])", "missing field `created`"},
      {"account", accounts, "[" + a + R"(["read"],"created":-1}])", "invalid value: integer `-1`, expected u64"},
      {"account", accounts, R"([["n","h",["read"],1]])", ""},
      {"account", accounts, R"([["n","h",["read"]]])", "invalid length 3, expected struct Entry with 7 elements"},
      {"account", accounts, "[" + a + R"(["read"],"created":1,"email":null}])", ""},
      {"link", links, R"([{"hash":"h","kind":"invite","name":"n"}])", "missing field `expires`"},
      {"link", links, R"([{"hash":"h","kind":"invite","name":"n","expires":3}])", ""},
      {"link", links, R"([["h","invite","n"]])", "invalid length 3, expected struct Link with 4 elements"},
      {"issue", issue, R"({"repo":"a/b","number":7})", ""},
      {"issue", issue, R"(["a/b",7])", ""},
      {"issue", issue, R"({"repo":"a/b","number":true})", "invalid type: boolean `true`, expected u64"},
      {"issue", issue, "[]", "invalid length 0, expected struct IssueLink with 2 elements"},
      {"issue", issue, "5", "invalid type: integer `5`, expected struct IssueLink"},
  });
  // The shortest account that reads, to show the defaults of the fields it leaves out.
  auto acc = base::from_json_bytes<std::vector<Account>>("[" + a + R"(["operate"],"created":1}])");
  ASSERT_TRUE(acc);
  EXPECT_FALSE((*acc)[0].email.has_value());
  // An account whose record says nothing about it counts as verified. Changing this default would
  // turn such stored accounts into unverified ones.
  EXPECT_TRUE((*acc)[0].verified);
  EXPECT_FALSE((*acc)[0].split);
}

TEST(ClientReaders, ScopeRecordsAndMoveCauses) {
  Reader scope = [](std::string_view s) {
    auto v = scope_record_from_json(s);
    return v ? std::string() : v.error().to_string();
  };
  Reader causes = rd<std::vector<Cause>>;
  // Neither field of a scope record has a default, so a missing one is named in the error. For a
  // cause the text alone is enough, and its checks need a list even for one name. A 5 among the
  // causes refuses the whole list.
  run_cases({
      {"scope", scope, R"({"commit":"c1","learned":false})", ""},
      {"scope", scope, R"(["c1",false])", ""},
      {"scope", scope, R"({"commit":"c1"})", "missing field `learned`"},
      {"scope", scope, R"({"learned":true})", "missing field `commit`"},
      {"scope", scope, R"({"commit":"c1","learned":"yes"})", "expected a boolean"},
      {"scope", scope, "[]", "invalid length 0, expected struct ScopeRecord with 2 elements"},
      {"cause", causes, R"([{"cause":"waiting on checks"}])", ""},
      {"cause", causes, R"([["waiting on checks"]])", ""},
      {"cause", causes, R"([{"checks":["test"]}])", "missing field `cause`"},
      {"cause", causes, R"([{"cause":"x","checks":"test"}])", "expected a sequence"},
      {"cause", causes, "[]", ""},
      {"cause", causes, R"([{"cause":"a"},5])", "invalid type: integer `5`, expected struct Cause"},
  });
}

TEST(ClientReaders, PollGains) {
  // The settings have their own read function too; it is wrapped here so that they fit into the
  // table.
  Reader g = [](std::string_view s) {
    auto v = gains_from_json(s);
    return v ? std::string() : v.error().to_string();
  };
  // Every text that reads here leaves fields out, and unknown keys are passed over. A field that
  // is given must still be right: null isn't taken as the default, and 1e309 is refused because it
  // is beyond the largest double, about 1.8e308. The array of fifteen values is one too many for
  // the record.
  run_cases({
      {"gains", g, "{}", ""},
      {"gains", g, "[]", ""},
      {"gains", g, R"({"min":1,"min":2})", "duplicate field `min`"},
      {"gains", g, R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {"gains", g, R"({"kp":null})", "invalid type: null, expected f64"},
      {"gains", g, R"({"kp":true})", "invalid type: boolean `true`, expected f64"},
      {"gains", g, R"({"max":1e309})", "number out of range"},
      {"gains", g, R"({"x":1})", ""},
      {"gains", g, "[true,5,60,1,15,300,1,0.5,0.01,0,600,2,16,300,1]", "trailing characters"},
      {"gains", g, "5", "invalid type: integer `5`, expected struct Gains"},
  });
  // An empty array leaves each setting at its default, the same as a fresh value.
  EXPECT_EQ(*gains_from_json("[]"), events::PollSettings{});
  events::PollSettings off;
  off.enabled = false;
  // The first place of the array is the enabled flag, and the settings after it keep their
  // defaults.
  EXPECT_EQ(*gains_from_json("[false]"), off);
  events::PollSettings two;
  two.min = 2;
  // The second place is the minimum. The order of the fields is part of the format: swapping two
  // of them would change what a stored array means.
  EXPECT_EQ(*gains_from_json("[true, 2]"), two);
}

TEST(ClientReaders, OpenWorkQuestionsAgreementsReportsAndJoining) {
  Reader work = rd<Work>;
  // Has each field an item needs, kind included. Adding a second kind thus gives the duplicate
  // error, even though "merge" would be refused as a kind anyway.
  const std::string w = R"({"kind":"fix","repo":"r","from":"b","head":"h","items":[],"at":1)";
  Reader q = rd<Question>;
  Reader ag = rd<core::Agreement>;
  // Fourteen of the sixteen elements, as many as an agreement needs. Three more make seventeen,
  // and the last of them is refused as trailing characters.
  const std::string a14 = R"(["o/r",7,"b","main","h",true,false,[],[],[],5,"box","e",9)";
  Reader rep = rd<exec::Report>;
  Reader join = rd<Joining>;
  // The short work array has four elements and is reported as length 5, since the fifth has a
  // default and the sixth is missed first. "whose" may be left out but not be null. Every field of
  // a report may be left out, so both an empty object and an empty array read. A null is fine
  // there for uid and why, but not for os.
  run_cases({
      {"work", work, w + "}", ""},
      {"work", work, R"({"kind":"fix","repo":"r","from":"b","head":"h","items":[]})", "missing field `at`"},
      {"work", work, w + R"(,"kind":"merge"})", "duplicate field `kind`"},
      {"work", work, R"({"kind":"merge","repo":"r","from":"b","head":"h","items":[],"at":1})",
       "unknown variant `merge`, expected one of `fix`, `rebase`, `advice`"},
      {"work", work, w + R"(,"whose":null})", "expected value"},
      {"work", work, w + R"(,"whose":{"grey":null}})", ""},
      {"work", work, w + R"(,"handed_back":-1})", "invalid value: integer `-1`, expected usize"},
      {"work", work, R"(["yours","rebase","r","b","t","h",[],null,null,null,0,[],false,1])", ""},
      {"work", work, R"(["yours","rebase","r","b","t","h",[],null,null,null,0,[],false])",
       "invalid length 13, expected struct Work with 15 elements"},
      {"work", work, R"(["us","fix","r","b"])", "invalid length 5, expected struct Work with 15 elements"},
      {"work", work, "null", "invalid type: null, expected struct Work"},
      {"question", q, R"(["q1","o/r","b","a","why?",5])", ""},
      {"question", q, R"(["q1","o/r","b","a","why?"])", "invalid length 5, expected struct Question with 11 elements"},
      {"question", q, R"({"id":"q1","repo":"o/r","from":"b","asked_by":"a","question":"why?","at":5,"issue":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"question", q, R"({"id":"q1","repo":"o/r","from":"b","asked_by":"a","question":"why?","at":5,"ruling":true})",
       "invalid type: boolean `true`, expected a string"},
      {"question", q, "{}", "missing field `id`"},
      {"agreement", ag, a14 + "]", ""},
      {"agreement", ag, R"(["o/r",7,"b","main","h",true,false,[],[],[],5,"box","e"])",
       "invalid length 13, expected struct Agreement with 16 elements"},
      {"agreement", ag, a14 + R"(,null,"","x"])", "trailing characters"},
      {"agreement", ag,
       R"({"repo":"o/r","number":7,"from":"b","to":"main","head":"h","ours":true,"theirs":false,"our_reds":[],)"
       R"("their_reds":[],"backend":"box","engine":"e","at":9})",
       "missing field `secs`"},
      {"agreement", ag,
       R"({"repo":"o/r","number":7,"from":"b","to":"main","head":"h","ours":"green","theirs":false,"our_reds":[],)"
       R"("their_reds":[],"secs":5,"backend":"box","engine":"e","at":9})",
       "invalid type: string \"green\", expected a boolean"},
      {"report", rep, "{}", ""},
      {"report", rep, "[]", ""},
      {"report", rep, "[8,1024]", ""},
      {"report", rep, R"({"cpus":-1})", "invalid value: integer `-1`, expected u32"},
      {"report", rep, R"({"memory_free":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"report", rep, R"({"pressure":2})", ""},
      {"report", rep, R"({"uid":null,"why":null})", ""},
      {"report", rep, R"({"os":null})", "invalid type: null, expected a string"},
      {"report", rep, R"({"cpus":2,"cpus":3})", "duplicate field `cpus`"},
      {"report", rep, R"({"load":[1,2,3],"cpus":2})", ""},
      {"join", join, R"({"token":"t","name":"n","key":"k","workdir":"/w"})", ""},
      {"join", join, R"({"token":"t","name":"n","key":"k"})", "missing field `workdir`"},
      {"join", join, R"({"name":"n","key":"k"})", "missing field `token`"},
      {"join", join, R"(["t","n","k","/w"])", ""},
      {"join", join, R"(["t","n","k"])", "invalid length 3, expected struct Joining with 6 elements"},
      {"join", join, R"({"token":"t","name":"n","key":"k","workdir":"/w","labels":null})",
       "invalid type: null, expected a map"},
  });
  // The table shows that a short array is accepted, this shows where its numbers go: the first to
  // the cpus, the second to the memory.
  auto rp = base::from_json_bytes<exec::Report>("[8,1024]");
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->cpus, 8u);
  EXPECT_EQ(rp->memory, 1024u);
}

TEST(ClientReaders, VerdictsApprovalsPoliciesBookingsAndJobEntries) {
  Reader v = rd<core::MoveVerdict>;
  Reader ap = rd<MoveApproval>;
  Reader pol = rd<ConflictSettings>;
  Reader bk = rd<core::Booking>;
  Reader en = rd<JobRunEntry>;
  // A tenant id is checked while reading and must be 1 to 40 long, so both records get a valid one
  // before they are written out. The rows then fail on the field they change and not on the
  // tenant.
  core::Booking b;
  b.tenant = "acme";
  JobRunEntry e;
  e.tenant = "acme";
  // A default verdict reads back as written, so the rows that break one field of it fail for that
  // reason alone.
  const std::string ve = edit(core::MoveVerdict{}, {});
  // The same five elements are enough for an approval but one too few for a rejection, which needs
  // its sixth. Pairs and triples inside a verdict need their exact length. The booking's key is
  // "move_" with the underscore, and "move" doesn't stand in for it. A tenant id with a capital or
  // an underscore is refused, and an error inside the shares of an entry is reported like one of
  // its own.
  run_cases({
      {"verdict", v, ve, ""},
      {"verdict", v, edit(core::MoveVerdict{}, {{"engine", nullptr}}), "missing field `engine`"},
      {"verdict", v, edit(core::MoveVerdict{}, {{"green", nullptr}, {"repo", nullptr}}), "missing field `repo`"},
      {"verdict", v, edit(core::MoveVerdict{}, {{"checks", R"([["build","green"],["test"]])"}}),
       "invalid length 1, expected a tuple of size 2"},
      {"verdict", v, edit(core::MoveVerdict{}, {{"keys", R"([["a","b"]])"}}), "invalid length 2, expected a tuple of size 3"},
      {"verdict", v, edit(core::MoveVerdict{}, {{"culprit", "7"}}), "invalid type: integer `7`, expected a string"},
      {"verdict", v, edit(core::MoveVerdict{}, {{"saved_cost", "-1"}}), "invalid value: integer `-1`, expected u64"},
      {"verdict", v, "null", "invalid type: null, expected struct MoveVerdict"},
      {"approval", ap, R"(["o/r","b","h","p",1])", ""},
      {"approval", ap, R"(["o/r","b","h","p"])", "invalid length 4, expected struct Approval with 6 elements"},
      {"approval", ap, R"({"repo":"o/r","from":"b","head":"h","by":"p","at":1,"rights":2})",
       "invalid type: integer `2`, expected a boolean"},
      {"approval", ap, R"({"repo":"o/r","from":"b","head":"h","by":"p","at":-5})", "invalid value: integer `-5`, expected u64"},
      {"rejection", rd<Rejection>, R"(["o/r","b","h","p",1])", "invalid length 5, expected struct Rejection with 6 elements"},
      {"dismissed", rd<core::Dismissed>, R"({"repo":"o/r","from":"b","head":"h","kind":"Fix","by":"p","reason":"x","at":1})",
       "unknown variant `Fix`, expected one of `fix`, `rebase`, `advice`"},
      {"dismissed", rd<core::Dismissed>, R"({"repo":"o/r","from":"b","head":"h","kind":1,"by":"p","reason":"x","at":1})",
       "expected value"},
      {"policy", pol, "[]", ""},
      {"policy", pol, "[true,false,true]", "trailing characters"},
      {"policy", pol, R"({"push":null})", "invalid type: null, expected a boolean"},
      {"policy", pol, "null", "invalid type: null, expected struct Policy"},
      {"booking", bk, edit(b, {}), ""},
      {"booking", bk, edit(b, {{"tenant", R"("Team")"}}), "`Team` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)"},
      {"booking", bk, edit(b, {{"size", R"("huge")"}}),
       "unknown variant `huge`, expected one of `small`, `medium`, `large`, `xlarge`, `gpu`"},
      {"booking", bk, edit(b, {{"owner", R"("you")"}}), "unknown variant `you`, expected `tenant` or `platform`"},
      {"booking", bk, edit(b, {{"move_", nullptr}, {"move", R"("m")"}}), "missing field `move_`"},
      {"entry", en, edit(e, {}), ""},
      {"entry", en, edit(e, {{"serves", R"("train")"}}),
       "unknown variant `train`, expected one of `move`, `batch`, `bisect`, `replay`, `event`, `run`"},
      {"entry", en, edit(e, {{"supersede", R"("stop")"}}), "unknown variant `stop`, expected one of `cancel`, `finish`, `queue`"},
      {"entry", en, edit(e, {{"daemon", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {"entry", en, edit(e, {{"expected", "true"}}), "invalid type: boolean `true`, expected f64"},
      {"entry", en, edit(e, {{"shares", "[{}]"}}), "missing field `tenant`"},
      {"entry", en, edit(e, {{"tenant", R"("a_b")"}}), "`a_b` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)"},
  });
}

TEST(ClientReaders, NoticesPlacementsQuotesCpuSharesAndWorkItems) {
  Reader notice = rd<seam::Notice>;
  Reader placed = rd<core::Placement>;
  Reader quote = rd<core::Quote>;
  Reader cpu = rd<core::Cpu>;
  Reader cause = rd<core::Cause>;
  Reader attempt = rd<core::Attempt>;
  Reader measured = rd<core::Measured>;
  Reader item = rd<core::WorkItem>;
  // The item's array form is made from its written object, so this test needs no list of its
  // thirteen values.
  const std::string wi = base::to_json(core::WorkItem{});
  nlohmann::ordered_json wa = nlohmann::ordered_json::array();
  // Needs the ordered type: the values have to come in the order in which the record writes its
  // fields. The plain JSON type sorts its keys, which would put the values in the wrong places.
  const nlohmann::ordered_json wo = nlohmann::ordered_json::parse(wi);
  for (const auto& v : wo) wa.push_back(v);
  // Gives the first n values as an array. The second condition guards against reading past the end
  // when n is larger than the record.
  auto first = [&](size_t n) {
    nlohmann::ordered_json cut = nlohmann::ordered_json::array();
    for (size_t i = 0; i < n && i < wa.size(); ++i) cut.push_back(wa[i]);
    return cut.dump();
  };
  // A notice needs its data, but null counts as given. A cost has to be a whole number, so 3.0 is
  // refused, while the seconds may have a fraction. An attempt's array must hold four elements,
  // even if the third is null, because places can't be skipped. Nine values of a work item are too
  // few, and ten are enough, so the last three have defaults.
  run_cases({
      {"notice", notice, R"({"event":"e","tenant":"t","title":"x","body":"y"})", "missing field `data`"},
      {"notice", notice, R"({"event":"e","tenant":"t","title":"x","body":"y","data":null})", ""},
      {"notice", notice, R"(["e","t",null,"x","y",null])", "invalid length 6, expected struct Notice with 7 elements"},
      {"notice", notice, R"(["e","t",null,"x","y",null,{"n":[1,2]}])", ""},
      {"placement", placed, R"(["a","b"])", ""},
      {"placement", placed, R"(["a"])", "invalid length 1, expected struct Placement with 4 elements"},
      {"quote", quote, R"({"secs":1.5,"cost":-1,"available":true})", "invalid value: integer `-1`, expected u64"},
      {"quote", quote, R"({"secs":1.5,"cost":3.0,"available":true})", "invalid type: floating point `3.0`, expected u64"},
      {"cpu", cpu, R"({"cpus":4294967296,"weight":1,"held":"h"})", "invalid value: integer `4294967296`, expected u32"},
      {"cpu", cpu, R"([2,0.5,"h"])", ""},
      {"cpu", cpu, "5", "invalid type: integer `5`, expected struct Cpu"},
      {"cause", cause, R"({"title":"t","commit":"c","landed_at":1,"files":[]})", ""},
      {"cause", cause, R"({"title":"t","commit":"c","landed_at":1,"files":[],"change":-3})",
       "invalid value: integer `-3`, expected u64"},
      {"cause", cause, R"([null,"t","","c",1,["a"]])", ""},
      {"attempt", attempt, R"({"n":1,"prompt":"p","summary":"s"})", ""},
      {"attempt", attempt, R"([1,"p","s"])", "invalid length 3, expected struct Attempt with 5 elements"},
      {"attempt", attempt, R"([1,"p",null,"s"])", ""},
      {"attempt", attempt, R"({"n":4294967296,"prompt":"p","summary":"s"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"measured", measured, R"({"green":3})", "missing field `red`"},
      {"measured", measured, "[3,1]", ""},
      {"item", item, wi, ""},
      {"item", item, first(9), "invalid length 9, expected struct WorkItem with 13 elements"},
      {"item", item, first(10), ""},
  });
  // One quote has the fields booked and why and the other leaves them out; both must read. The
  // seconds are given once as 2 and once as 1.5, so a number without a fraction is accepted for
  // them.
  auto quotes = base::from_json_bytes<core::Placement>(
      R"({"picked":"a","because":"b","quotes":{"y":{"secs":2,"cost":5,"available":false},)"
      R"("x":{"secs":1.5,"cost":3,"available":true,"booked":60,"why":"w"}}})");
  ASSERT_TRUE(quotes) << quotes.error().to_string();
  ASSERT_EQ(quotes->quotes.size(), 2u);
  // The text has "y" first, but the quotes are kept sorted by name, so "x" comes out first.
  EXPECT_EQ(quotes->quotes.begin()->first, "x");
}

}  // namespace
}  // namespace halvorix::daemon::client_readers_test
