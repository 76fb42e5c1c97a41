// Figures of the daemon's record forms: records a second read from and
// written to their JSON text (compact, keys in declared order) and their
// YAML text, each form apart. A record is one line of the table in
// `registered` below: `add<Type>("Name", golden JSON text)`; its four
// benchmarks are RecordForms/<json|yaml>_<read|write>/<Name>.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"
#include "config/backend_parts.hpp"
#include "core/issue_work.hpp"
#include "core/usage_parts.hpp"
#include "core/per_test.hpp"
#include "core/work_records.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/touch_record.hpp"
#include "config/tasks.hpp"
#include "core/move_views.hpp"
#include "daemon/accounts.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/pull/join_tokens.hpp"
#include "daemon/tasks/task_runs.hpp"
#include "daemon/registry.hpp"
#include "daemon/sign_in_links.hpp"
#include "daemon/web/ui_setup.hpp"
#include "zazo/identity.hpp"
#include "seam/notice.hpp"

namespace halvorix::daemon::bench_record_forms {

// `kYaml` false: a record kept in JSON alone (no YAML benchmarks).
template <class T, bool kYaml = true>
void add(const std::string& name, const std::string& golden) {
  // The golden is parsed once here, while the benchmarks are being registered, and the record it
  // gives feeds both write benchmarks and the YAML text. A type whose golden doesn't parse takes
  // the branch below instead.
  const auto value = base::from_json<T>(golden);
  if (!value) {
    // A golden that doesn't parse doesn't stop the program: this one benchmark carries the parse
    // error as its failure, and the other records are still registered. The message is copied into
    // the capture because `value` is gone by the time the benchmark runs.
    benchmark::RegisterBenchmark(("RecordForms/unreadable/" + name).c_str(), [msg = value.error().to_string()](
                                                                               benchmark::State& st) {
      st.SkipWithError(msg.c_str());
      // Once SkipWithError has been called, the library runs no iterations, so the body has
      // nothing to do.
      for (auto _ : st) {
      }
    });
    // Everything below dereferences `value`, so it must not be reached without a record.
    return;
  }
  // Shared by the four benchmarks and called after each timing loop, when the iteration count is
  // final. The 42-byte Span golden read 1,000 times reports 1,000 items and 42,000 bytes, which
  // the library turns into rates per second.
  auto per_record = [](benchmark::State& st, size_t bytes) {
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
  };
  // The captures are by value because the benchmark runs long after add has returned. `golden` is
  // a reference parameter, so a capture by reference could point at a temporary string that no
  // longer exists.
  benchmark::RegisterBenchmark(("RecordForms/json_read/" + name).c_str(), [=](benchmark::State& st) {
    for (auto _ : st) {
      // The result is made and destroyed inside the loop, so the figure covers the record's
      // allocations and their release as well as the parsing.
      auto r = base::from_json<T>(golden);
      if (!r) st.SkipWithError(r.error().to_string().c_str());
      benchmark::DoNotOptimize(r);
    }
    per_record(st, golden.size());
  });
  // `v` is the lambda's own copy of the parsed record, so the loop times writing alone, with no
  // parsing in it.
  benchmark::RegisterBenchmark(("RecordForms/json_write/" + name).c_str(), [=, v = *value](benchmark::State& st) {
    for (auto _ : st) {
      std::string text = base::to_json(v);
      benchmark::DoNotOptimize(text);
    }
    // The byte rate of writing uses the golden's length, not that of `text`. It holds only while a
    // golden is spelled as to_json writes it: compact, keys in declared order. Extra spaces in a
    // golden would inflate the rate.
    per_record(st, golden.size());
  });
  // With kYaml false this block is discarded when the template is instantiated, so such a type
  // needs no YAML reader or writer in order to compile.
  if constexpr (kYaml) {
    // The YAML text is derived from the parsed record, so a table line needs just the JSON golden.
    // Its length differs from the golden's, which is why the two benchmarks below count
    // yaml.size().
    const std::string yaml = base::to_yaml(*value);
    benchmark::RegisterBenchmark(("RecordForms/yaml_read/" + name).c_str(), [=](benchmark::State& st) {
      for (auto _ : st) {
        auto r = base::from_yaml<T>(yaml);
        if (!r) st.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
      }
      per_record(st, yaml.size());
    });
    // `yaml` came from the same to_yaml call on the same record, so its size stands for the bytes
    // written in each iteration.
    benchmark::RegisterBenchmark(("RecordForms/yaml_write/" + name).c_str(), [=, v = *value](benchmark::State& st) {
      for (auto _ : st) {
        std::string text = base::to_yaml(v);
        benchmark::DoNotOptimize(text);
      }
      per_record(st, yaml.size());
    });
  }
}

// These shared goldens must stay above `registered`: variables at namespace scope in one source
// file are initialized in the order they are defined, and the table reads them during its own
// initialization. This one is measured alone as Affected and twice over inside Incident.
const std::string kAffected =
    R"({"tenant":"acme","repo":"acme/app","from":"fix","head":"abc","change":7,"owner":null,"attempts":1,)"
    R"("keys":["k1"],"at":90})";
// Measured alone as Span and embedded twice in the `files` of Touch.
const std::string kSpan = R"({"path":"src/a.rs","hunks":[[1,4],[10,2]]})";
// Measured alone as StepRun and embedded twice in the `steps` of Landing.
const std::string kStep = R"({"step":"push to live","state":"waiting","detail":"waits on the train","secs":0})";

// The lambda is called on the spot, so initializing this constant is what registers the whole
// table. The 0 it returns carries no meaning.
const int registered = [] {
  // Neighbouring raw literals are merged by the compiler, while `+` splices in the shared strings
  // at run time. The pieces must still join into valid JSON: the first ends with the opening
  // bracket of `affected` and the last begins with the closing one.
  add<tripwire::Incident>(
      "Incident", R"({"backend":"acme/box","display":"box","since":100,"sigs":["oom"],"n":3,"window":600,"affected":[)" +
                      kAffected + "," + kAffected +
                      R"(],"canary_after":160,"canary_fails":0,"canary_since":null,"cleared":null,"cleared_by":null,)"
                      R"("settled":[]})");
  add<tripwire::Affected>("Affected", kAffected);
  add<tripwire::Change>("Change", R"({"backend":"acme/box","at":50,"summary":["cpus 2 to 4"],"verdicts":{"acme":[3,1]}})");
  add<Breaker>("Breaker", R"({"faults":2,"last":["ssh: refused"],"since":10,"wait":60,"next_try":70,"trial":0,)"
                          R"("trial_pid":0,"healed":0,"healed_why":""})");
  add<Span>("Span", kSpan);
  add<Touch>("Touch", R"({"repo":"acme/app","from":"fix","to":"main","tip":"t1","head":"h1","merge":"m1",)"
                      R"("title":"Fix it","files":[)" + kSpan + "," + kSpan + R"(],"at":5})");
  // The quoted name is only the benchmark's label and need not match the type, as here, with
  // Account ("Entry") and with RunStep ("Step"). Keep labels distinct, since they are what tells
  // the results apart and what a filter matches.
  add<FlakeSeen>("Seen", R"({"at":3,"repo":"acme/app","head":"abc","flaked":true})");
  add<core::Test>("Test", R"({"name":"t::a","status":"fail","secs":1.5})");
  add<core::IssueWork>(
      "IssueWork",
      R"({"repo":"acme/app","number":12,"title":"Crash","url":"https://forge/acme/app/issues/12","body":"boom",)"
      R"("author":"ann","labels":["bug"],"opened":100,"blocked_by":[{"repo":"acme/app","number":4}],"at":200,)"
      R"("claimed_by":null,"claimed_at":null})");
  add<MoveApproval>("Approval", R"({"repo":"acme/app","from":"fix","head":"abc","by":"ann","at":9,"rights":true})");
  add<Rejection>("Rejection", R"({"repo":"acme/app","from":"fix","head":"abc","by":"ann","at":9,"note":"not yet"})");
  add<core::Agreement>(
      "Agreement", R"({"repo":"acme/app","number":3,"from":"fix","to":"main","head":"h","ours":true,"theirs":false,)"
                   R"("our_reds":[],"their_reds":["t1"],"secs":40,"backend":"local","engine":"e1","at":7,"cause":"flaky"})");
  add<StepRun>("StepRun", kStep);
  add<Landing>("Landing", R"({"repo":"acme/app","to":"main","tip":"t","done":false,"waiting":true,"running":false,)"
                          R"("attempts":1,"at":5,"seen":4,"secs":0,"steps":[)" + kStep + "," + kStep + "]}");
  // `data` nests an array, an object and a null, so this record also exercises values of mixed
  // shape.
  add<seam::Notice>("Notice", R"({"event":"landed","tenant":"acme","repo":null,"title":"Landed","body":"fix is in",)"
                              R"("url":null,"data":{"a":[2,{"b":null}],"z":1}})");
  add<Ui>("Ui", R"({"reach":"lan","port":8443,"cert":"hostname","host":"ci.example"})");
  add<Eta>("Eta", R"({"position":2,"of":5,"start":100,"verdict":400})");
  add<Batch>("Batch", R"({"id":"b1","position":1,"size":3,"in_flight":true})");
  add<Bisect>("Bisect", R"({"from":1,"to":3,"of":4,"probes":2})");
  // The `bisect` object here is the same text as the Bisect golden above, so that figure shows the
  // nested part on its own.
  add<Wait>("Wait", R"({"phase":"queued","on":"train","detail":"behind 2","position":3,"of":4,"with":[7],"unit":"u1",)"
                    R"("unit_state":"judging","eta":500,"sizes":["small"],"failing":["unit"],"eta_secs":60,"failed":["t1"],)"
                    R"("standing":["t2"],"suspects":[7,8],"culprit":8,"bisect":{"from":1,"to":3,"of":4,"probes":2},)"
                    R"("approval":null})");
  add<core::TrainPrefix>("Prefix", R"({"n":2,"commit":"c2","cars":["7#h7","8#h8"],"verdict":"green",)"
                                   R"("rebuild":["git fetch origin h8","git merge h8"],"published":"refs/halvorix/train/main/2"})");
  add<core::Recipe>("Recipe", R"({"commit":"c2","to":"main","onto":"o1","cars":["7#h7"],"rebuild":["git merge h7"]})");
  // Passing false leaves this record with its two JSON benchmarks.
  add<Account, false>("Entry", R"({"name":"ann","hash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA","scopes":["read","operate"],)"
                        R"("created":5,"email":"ann@example.com","verified":true,"split":false})");
  add<Link>("Link", R"({"hash":"9f86d081","kind":"verify","name":"ann","expires":9})");
  add<zazo::Identity>("Identity", R"({"name":"Judge","email":"judge@example.com"})");
  add<Retired>("Retired", R"({"branch":"old","tip":"t1","targets":["main","next"],"at":4})");
  add<config::ForgeBudget>("ForgeBudget", R"({"secret":"gh","api":"https://api.github.com","pool":"p","min":5})");
  // Shared by Joining and Host as their `facts`. It brings its own braces, so the text around it
  // closes only the outer record.
  const std::string report =
      R"({"cpus":8,"memory":16000,"memory_free":4000,"pressure":0.5,"running":1,"uid":1000,"draining":false,)"
      R"("why":"busy","os":"linux","arch":"x86_64","version":"0.4.1"})";
  add<JoinToken>("JoinToken", R"({"id":"jt_1","hash":"9f86","created":1,"expires":2,"uses":3,"used":1,)"
                              R"("labels":{"pool":"a"},"tenant":"acme","cidrs":["10.0.0.0/8"],"approve":true,"revoked":5,)"
                              R"("by":"ann"})");
  add<Joining>("Joining", R"({"token":"hvj_1","name":"box","key":"AAAA","workdir":"/w","labels":{"a":"b"},"facts":)" +
                              report + "}");
  add<Host>("Host", R"({"id":"h_1","name":"box","key":"AAAA","tenant":"acme","labels":{},"reported":{"gpu":"none"},)"
                    R"("joined":3,"token":"jt_1","state":"paused","workdir":"/w","address":"10.0.0.2","facts":)" +
                        report + R"(,"last_seen":9,"capacity":2})");
  // JSON alone, like Account. The golden includes a negative `code` and the nested objects
  // `lease`, `cpu` and `spec`.
  add<Run, false>("Run", R"({"id":"r1","task":"nightly","argv":["--all"],"requires":["linux"],"priority":"high",)"
                         R"("state":"done","why":"exit 3","said":"red","outcome":"failed","code":-3,"by":"ann","asked":1,)"
                         R"("started":2,"ended":9,"backend":"here","lease":{"id":"acme/run-r1","dir":"/w/r1"},)"
                         R"("budget":600,"until":700,"deadline":700,"attempts":1,"cpu":{"cpus":2,"weight":1.5,)"
                         R"("held":"slot"},"daemon":42,"engine":"0.4.1","spec":{"run":["make"]},"minutes":1,"cost":3})");
  add<config::Source>("Source", R"({"repo":"https://forge/acme/tools.git","rev":"0123abcd"})");
  add<core::Job>("Job", R"({"id":"j-1","size":"4x","duration_ms":90000,"start_ms":5000,"list_price":8000,)"
                        R"("billed_ms":120000,"cache_hit":true,"infra":"box: lost; it runs again"})");
  // Fractions such as 1.5 and 12.25 are exact in binary, so reading them loses nothing that
  // writing would have to round.
  add<core::Cpu>("Cpu", R"({"cpus":4,"weight":1.5,"held":"cgroup","used_secs":12.25})");
  add<core::Lease>("Lease", R"({"id":"l-7","dir":"/var/lib/halvorix/work/l-7"})");
  add<Cause>("Cause", R"({"cause":"red on main","checks":["lint","unit"]})");
  add<RunStep>("Step", R"({"name":"test","run":"make test","needs":["build"]})");
  add<config::Limits>("Limits", R"({"concurrency":4,"creations_per_hour":20,"clock_hour":true})");
  return 0;
}();

}  // namespace halvorix::daemon::bench_record_forms
