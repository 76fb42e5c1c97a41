/*
 * Runs a fixture log through fact_metrics and checks the rows per change, the queue per hour, the
 * buckets per day and repo, and the grand total. read_log turns the text into facts and leaves
 * them in the order of the log, so the rows have to come from the times in the facts and not from
 * their position. The second test covers the empty log and the arithmetic of the summaries on
 * small inputs.
 */
#include "core/fact_metrics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"

namespace halvorix::core::fact_metrics_test {

using json = nlohmann::json;

// Empty lines are skipped because the raw string starts with a newline. A line that does not parse
// fails the test but is left out, so the remaining lines are still read.
std::vector<Fact> read_log(std::string_view log) {
  std::vector<Fact> out;
  for (std::string_view line : output_lines(log)) {
    if (line.empty()) continue;
    auto f = parse_fact_line(line);
    EXPECT_TRUE(f) << line;
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

// One day of a repo's queue, as the facts log holds it, out of order:
// change c1 pushed at 1000, seen at 1010, judged from 1100, green at 1400,
// landed at 1500 as commit L, live at 2100; c2 red with its time from the
// verdict, corrected twice; c3 pushed with a time after its sighting; c4
// opened after its verdict and landed before it went green; a second landing
// of L by c5 claimed by the second live fact, a third live fact claiming
// nothing, and one earlier than every landing.
constexpr std::string_view kLog = R"(
{"id":"v1","at":1400,"kind":"verdict","repo":"o/r","change":"c1","source":"live","confidence":"exact","data":{"result":"green"}}
{"id":"p1","at":1010,"kind":"push","repo":"o/r","change":"c1","source":"live","confidence":"exact","data":{"pushed":1000}}
{"id":"j1","at":1100,"kind":"judging","repo":"o/r","change":"c1","source":"live","confidence":"exact"}
{"id":"o1","at":900,"kind":"pr_opened","repo":"o/r","change":"c1","source":"live","confidence":"exact"}
{"id":"l1","at":1500,"kind":"landed","repo":"o/r","change":"c1","source":"live","confidence":"exact","data":{"how":"landed","commit":"L"}}
{"id":"lv0","at":1200,"kind":"live","repo":"o/r","source":"live","confidence":"exact","data":{"commit":"L"}}
{"id":"lv1","at":2100,"kind":"live","repo":"o/r","source":"live","confidence":"exact","data":{"commit":"L"}}
{"id":"l5","at":1600,"kind":"landed","repo":"o/r","change":"c5","source":"live","confidence":"exact","data":{"commit":"L"}}
{"id":"lv2","at":2200,"kind":"live","repo":"o/r","source":"live","confidence":"exact","data":{"commit":"L"}}
{"id":"lv3","at":2300,"kind":"live","repo":"o/r","source":"live","confidence":"exact","data":{"commit":"L"}}
{"id":"p2","at":2000,"kind":"push","repo":"o/r","change":"c2","source":"live","confidence":"exact","data":{"pushed":0}}
{"id":"v2","at":2100,"kind":"verdict","repo":"o/r","change":"c2","source":"live","confidence":"exact","data":{"result":"red","secs":500}}
{"id":"x1","at":2200,"kind":"correction","repo":"o/r","change":"c2","source":"live","confidence":"exact"}
{"id":"x2","at":90000,"kind":"correction","repo":"o/r","change":"c2","source":"live","confidence":"exact"}
{"id":"p3","at":3000,"kind":"push","repo":"o/r","change":"c3","source":"live","confidence":"exact","data":{"pushed":3050}}
{"id":"v3","at":3100,"kind":"verdict","repo":"o/r","change":"c3","source":"live","confidence":"exact","data":{"result":"red"}}
{"id":"p4","at":4000,"kind":"push","repo":"o/r","change":"c4","source":"live","confidence":"exact"}
{"id":"v4","at":4100,"kind":"verdict","repo":"o/r","change":"c4","source":"live","confidence":"exact","data":{"result":"red","secs":30}}
{"id":"o4","at":4200,"kind":"pr_opened","repo":"o/r","change":"c4","source":"live","confidence":"exact"}
{"id":"l4","at":4300,"kind":"landed","repo":"o/r","change":"c4","source":"live","confidence":"exact"}
{"id":"g4","at":4400,"kind":"verdict","repo":"o/r","change":"c4","source":"live","confidence":"exact","data":{"result":"green"}}
{"id":"i1","at":4500,"kind":"intervention","repo":"o/r","source":"operator","confidence":"reported"}
{"id":"q1","at":3600,"kind":"queue_sample","repo":"o/r","source":"live","confidence":"exact","data":{"depth":3}}
{"id":"q2","at":3700,"kind":"queue_sample","repo":"o/r","source":"live","confidence":"exact","data":{"depth":4}}
{"id":"q3","at":7300,"kind":"queue_sample","repo":"o/s","source":"live","confidence":"exact","data":{"depth":"x"}}
{"id":"usage:r1","at":5000,"kind":"check_end","repo":"o/r","source":"usage-ledger","confidence":"recorded","data":{"minutes":10,"waste":"none_given"}}
{"id":"usage:r2","at":5001,"kind":"check_end","repo":"o/r","source":"usage-ledger","confidence":"recorded","data":{"minutes":4}}
{"id":"fix","at":5100,"kind":"usage_correction","repo":"o/r","source":"usage-ledger","confidence":"recorded","data":{"corrects":"r1","waste":"superseded"}}
{"id":"a1","at":5200,"kind":"api_calls","repo":"o/r","source":"live","confidence":"exact","data":{"purpose":"pass","calls":7}}
{"id":"a2","at":5300,"kind":"api_calls","repo":"o/r","source":"live","confidence":"exact","data":{"calls":2}}
{"id":"k1","at":6000,"kind":"correction","repo":"o/r","change":"c6","source":"live","confidence":"exact"}
)";

TEST(FactMetrics, RowsBucketsAndTotalsOfAFixtureLog) {
  const json m = fact_metrics(read_log(kLog));
  EXPECT_EQ(m["facts"], 31);
  // For c1, 1400 - 1000 gives 400 from push to verdict, split at the judging fact of 1100 into 100
  // queued and 300 running. A pushed time of 0 counts as none, so c2 starts at its sighting, 2000,
  // and its 500 running seconds are cut to the 100 there were. For c3 the push at 3050 is later
  // than the sighting at 3000, so push_to_seen is 0 and not negative.
  const json want_changes = json::parse(R"([
    {"change":"c1","repo":"o/r","origin":"pushed","push_to_seen":10,"push_to_verdict":400,"running":300,"queued":100,
     "pr_to_verdict":500,"landed_how":"landed","green_to_landed":100,"landed_to_live":600},
    {"change":"c2","repo":"o/r","origin":"seen","push_to_verdict":100,"running":100,"queued":0},
    {"change":"c3","repo":"o/r","origin":"pushed","push_to_seen":0,"push_to_verdict":50},
    {"change":"c4","repo":"o/r","origin":"seen","push_to_verdict":100,"running":30,"queued":70,"landed_how":""},
    {"change":"c5","repo":"o/r","origin":"seen","landed_how":"","landed_to_live":600},
    {"change":"c6","repo":"o/r","origin":"seen"}
  ])");
  // Spans that would run backwards are left out: c4 has neither pr_to_verdict (opened 4200, judged
  // 4100) nor green_to_landed (green 4400, landed 4300). Each live fact serves one landing at
  // most: 2100 goes to c1, landed at 1500, and 2200 to c5, landed at 1600, which makes 600 for
  // both.
  EXPECT_EQ(m["changes"], want_changes);

  const json& total = m["total"];
  // Percentiles are taken by nearest rank from the sorted values 50, 100, 100, 400: p50 is the
  // second of four, and p90 is rank 3.6 rounded up, the fourth.
  EXPECT_EQ(total["push_to_verdict"], json::parse(R"({"n":4,"p50":100,"p90":400})"));
  EXPECT_EQ(total["landed_to_live"], json::parse(R"({"n":2,"p50":600,"p90":600})"));
  // The greens of c1 and c4 and the reds of c2, c3 and c4 make five, so a change judged twice
  // counts twice.
  EXPECT_EQ(total["verdicts"], 5);
  EXPECT_EQ(total["reds"], 3);
  EXPECT_EQ(total["wrong_reds"], 2);  // c2 once, c6 once
  // Two wrong reds over five verdicts. The correction of c6 counts although c6 has no verdict in
  // the log.
  EXPECT_EQ(total["wrong_reds_per_100_verdicts"], 40.0);
  EXPECT_EQ(total["landings"], 3);
  // One intervention over three landings, rounded to two decimals.
  EXPECT_EQ(total["interventions_per_landing"], 0.33);
  EXPECT_EQ(total["machine_minutes"], 14);
  // The correction names r1, the id without its "usage:" prefix, and its waste replaces the one
  // first recorded, so the 10 minutes move to superseded. The 4 minutes of r2 name no waste and
  // count only as machine minutes.
  EXPECT_EQ(total["waste_minutes"], json::parse(R"({"superseded":10})"));
  // Calls that name no purpose are gathered under the empty key.
  EXPECT_EQ(total["api_calls"], json::parse(R"({"":2,"pass":7})"));
  // The depth "x" is not a number and counts as 0 but is still a sample: (3 + 4 + 0) / 3 is 2.33.
  EXPECT_EQ(total["queue"], json::parse(R"({"samples":3,"max":4,"p50":3,"mean":2.33})"));
  // Samples are grouped by the start of their hour: 3600 and 3700 fall in the hour at 3600, and
  // 7300 in the one at 7200. The rows carry no repo.
  EXPECT_EQ(m["queue"], json::parse(R"([{"hour":3600,"samples":2,"max":4,"mean":3.5},{"hour":7200,"samples":1,"max":0,"mean":0.0}])"));

  // Two repos on the first day, and the second correction of c2 counted in
  // no day (it counted on the first).
  ASSERT_EQ(m["days"].size(), 2u);
  EXPECT_EQ(m["days"][0]["day"], "1970-01-01");
  EXPECT_EQ(m["days"][0]["repo"], "o/r");
  EXPECT_EQ(m["days"][1]["repo"], "o/s");
  EXPECT_EQ(m["days"][0]["wrong_reds"], 2);
}

TEST(FactMetrics, EmptyAndSummaries) {
  const json m = fact_metrics({});
  EXPECT_EQ(m["changes"], json::array());
  EXPECT_EQ(m["days"], json::array());
  EXPECT_EQ(m["queue"], json::array());
  EXPECT_EQ(m["facts"], 0);
  const json& t = m["total"];
  // The total keeps its full set of keys even with no facts, so a reader can rely on finding them.
  EXPECT_EQ(t.size(), 18u);
  for (const char* k : {"push_to_seen", "push_to_verdict", "queued", "running", "pr_to_verdict", "green_to_landed",
                        "landed_to_live", "queue", "wrong_reds_per_100_verdicts", "interventions_per_landing"})
    EXPECT_TRUE(t[k].is_null()) << k;
  EXPECT_EQ(t["waste_minutes"], json::object());
  EXPECT_EQ(t["verdicts"], 0);

  EXPECT_EQ(duration_summary({10, 20, 30}), json::parse(R"({"n":3,"p50":20,"p90":30})"));
  EXPECT_EQ(duration_summary({7}), json::parse(R"({"n":1,"p50":7,"p90":7})"));
  // The input is in falling order, so the summary has to sort before it picks: rank 5 of ten is 5
  // and rank 9 is 9.
  EXPECT_EQ(duration_summary({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), json::parse(R"({"n":10,"p50":5,"p90":9})"));
  MetricsBucket b;
  b.verdicts = 8;
  b.wrong_reds = 3;
  // 3 * 100 / 8 is 37.5.
  EXPECT_EQ(metrics_bucket_json(b)["wrong_reds_per_100_verdicts"], 37.5);
}

}  // namespace halvorix::core::fact_metrics_test
