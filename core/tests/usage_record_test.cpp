/*
 * Fixes the one-line JSON form of a usage Record and the rules for reading it back. Two sample
 * records mark the ends of the range: required_only has just what every line carries, and
 * everything sets all the optional fields too. Small helpers write the first one and then alter
 * its text, so a table can check one change at a time against the reader. The remaining tests
 * cover numbers that are not finite, the rounding of minutes and money, and the reading of a whole
 * day file's text.
 */
#include "core/usage_record.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core::usage_record_test {

// Saved minutes, cost, outcome and config keep their defaults and still appear in the line. Its 61
// seconds make 2 billed minutes. The text helpers below look for these exact values, so changing
// one here can leave them with nothing to replace.
Record required_only() {
  Record r;
  r.id = "000001700000000000000000-000001";
  r.tenant = *seam::parse_tenant_id("acme");
  r.repo = "o/r";
  r.move = "feature";
  r.check = "test";
  r.kind = RunKind::run;
  r.backend = "local";
  r.backend_owner = BackendOwner::platform;
  r.size = SizeClass::large;
  r.started = 100;
  r.ended = 161;
  r.minutes = 2;
  r.engine = "1.2.3";
  return r;
}

// Must set every optional field: the 17 keys of required_only and 21 more make the 38 expected
// below. A field added to Record belongs here as well, or its place in the order and its round
// trip go unchecked.
Record everything() {
  Record r = required_only();
  r.waste = Waste::speculative;
  r.agent = nlohmann::json{{"host", "h"}, {"prompt", "issue"}};
  r.corrects = "x";
  Placement p{"local", "cheapest", {}, "d-1"};
  p.quotes["b"] = Quote{1.5, 10, true, 0, ""};
  p.quotes["a"] = Quote{2.0, 20, false, 3, "busy"};
  r.placed = p;
  r.job = Job{"j", "4cpu", 1000, 2000, 30, 1200, std::nullopt, "lost"};
  r.seconds = 61;
  r.key = "k";
  r.picker = "cheapest";
  r.speculative = true;
  r.price_ceiling = 99;
  r.build = BuildCache{"cargo", "slot", "hit", "L1", 10, 3, 2, 5, 100, 2000, 10000, 15.5, false, "L2"};
  r.cpu = Cpu{4, 2.0, "quota", 1.25};
  r.life = life_with_undecided(new_life(Stop::killed_limit, "deadline"), "no_brain");
  r.life->limit = 600;
  r.rekeyed = "rk";
  r.commit = "c";
  r.head = "h";
  r.tree = TreeKind::prefix;
  r.superseded_by = SupersededBy{SupersessionCause::reform, "#4"};
  // The 2.5 seconds are rounded to 3 when the value is built, so the whole number stored survives
  // the round trip.
  r.caches = {new_dir_use("cargo", "target", CacheStart::partial, "L0", 2.5)};
  r.source = "run";
  r.used = Used{8, 1 << 30, 1.5, 3.0, 1 << 20, 0};
  return r;
}

// Lists the outermost keys in the order of the text. It uses the streaming reader because a parsed
// nlohmann::json object would sort them and hide the order.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> out;
  base::JsonIn in(text, false);
  auto st = in.read_object("a map", [&](std::string_view k) -> Status {
    out.emplace_back(k);
    // Each value has to be consumed, or the reader would not stand at the next key.
    return in.skip_value();
  });
  EXPECT_TRUE(st);
  return out;
}

TEST(UsageRecord, RequiredOnlyWritesSeventeenKeys) {
  std::string text = write_usage_record(required_only());
  // The zeros and the empty config are written out, while unset optional fields leave no key at
  // all, not even a null.
  EXPECT_EQ(text,
            R"({"id":"000001700000000000000000-000001","tenant":"acme","repo":"o/r","move":"feature",)"
            R"("check":"test","kind":"run","backend":"local","backend_owner":"platform","size":"large",)"
            R"("started":100,"ended":161,"minutes":2,"saved_minutes":0,"cost_actual":0,"outcome":"green",)"
            R"("engine":"1.2.3","config":""})");
  auto back = usage_record_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, required_only());
}

TEST(UsageRecord, EveryFieldInOrderAndRoundTrip) {
  Record r = everything();
  std::string text = write_usage_record(r);
  EXPECT_EQ(keys_of(text),
            (std::vector<std::string>{
                "id", "tenant", "repo", "move", "check", "kind", "backend", "backend_owner", "size",
                "started", "ended", "minutes", "saved_minutes", "cost_actual", "outcome", "waste",
                "agent", "engine", "config", "corrects", "placed", "job", "seconds", "key",
                "picker", "speculative", "price_ceiling", "build", "cpu", "life", "rekeyed",
                "commit", "head", "tree", "superseded_by", "caches", "source", "used"}));
  // No value in the sample contains a space, so one found here would come from the layout. A
  // sample value with a space would break this check.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = usage_record_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

// Takes off the closing brace, adds the extra text and closes again. The extra must therefore
// begin with a comma.
std::string line_with(std::string_view extra) {
  std::string text = write_usage_record(required_only());
  text.pop_back();
  return text + std::string(extra) + "}";
}

// The text to replace must match the writer's form exactly; only its first occurrence is changed.
std::string line_replacing(std::string_view from, std::string_view to) {
  std::string text = write_usage_record(required_only());
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Each part must include its trailing comma, so that the line stays valid JSON and the missing
// field is the only thing wrong.
std::string without(std::initializer_list<std::string_view> parts) {
  std::string text = write_usage_record(required_only());
  for (auto p : parts) text.erase(text.find(p), p.size());
  return text;
}

TEST(UsageRecord, ReadingTable) {
  struct Case {
    std::string line;
    std::string error;  // empty: reads
  };
  const std::string tenant_msg = " is not a tenant id (a-z, 0-9 and -, 1 to 40 long)";
  // Null is fine for an optional field such as waste, but not for the list caches. A tenant id may
  // have 1 to 40 characters: a, 38 dashes and b make exactly 40 and pass, 41 letters do not. With
  // repo and engine both missing, repo is the one named. An empty array fails on its length, not
  // its type, because a struct may also be given as a sequence.
  const Case cases[] = {
      {line_with(R"(,"caches":null)"), "invalid type: null, expected a sequence"},
      {line_with(R"(,"caches":[])"), ""},
      {line_with(R"(,"waste":null,"agent":null)"), ""},
      {line_with(R"(,"unknown":{"deep":[1,{"x":null}]})"), ""},
      {line_with(R"(,"id":"000001700000000000000000-000001")"), "duplicate field `id`"},
      {line_with(R"(,"waste":"Red")"), "unknown variant `Red`"},
      {line_with(R"(,"waste":{"flake":null})"), ""},
      {line_with(R"(,"waste":{"flake":true})"), "invalid type"},
      {line_replacing(R"("outcome":"green")", R"("outcome":"red ")"),
       "unknown variant `red `, expected one of `green`, `red`, `error`, `cancelled`, `superseded`"},
      {line_replacing(R"("outcome":"green")", R"("outcome":"infra")"), "unknown variant `infra`"},
      {line_replacing(R"("tenant":"acme")", R"("tenant":"Acme")"), "`Acme`" + tenant_msg},
      {line_replacing(R"("tenant":"acme")", R"("tenant":"-a")"), "`-a`" + tenant_msg},
      {line_replacing(R"("tenant":"acme")", R"("tenant":"a-")"), "`a-`" + tenant_msg},
      {line_replacing(R"("tenant":"acme")", R"("tenant":"")"), "``" + tenant_msg},
      {line_replacing(R"("tenant":"acme")", "\"tenant\":\"" + std::string(41, 'a') + "\""),
       "`" + std::string(41, 'a') + "`" + tenant_msg},
      {line_replacing(R"("tenant":"acme")", R"("tenant":"a")"), ""},
      {line_replacing(R"("tenant":"acme")", R"("tenant":"a-b")"), ""},
      {line_replacing(R"("tenant":"acme")", "\"tenant\":\"a" + std::string(38, '-') + "b\""), ""},
      {line_replacing(R"("minutes":2)", R"("minutes":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {line_replacing(R"("minutes":2)", R"("minutes":-1)"), "invalid value: integer `-1`, expected u64"},
      {line_replacing(R"("minutes":2)", R"("minutes":18446744073709551615)"), ""},
      {without({R"("repo":"o/r",)", R"("engine":"1.2.3",)"}), "missing field `repo`"},
      {write_usage_record(required_only()) + "   ", ""},
      {write_usage_record(required_only()) + write_usage_record(required_only()), "trailing characters"},
      {"[]", "invalid length 0, expected struct Record"},
      {"17", "invalid type: integer `17`, expected struct Record"},
  };
  for (const auto& c : cases) {
    auto r = usage_record_from_json(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.line << "\n" << r.error().to_string();
    } else {
      // Asserts, so error() below is not called on a line that did read.
      ASSERT_FALSE(r) << c.line;
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos)
          << c.line << "\n" << r.error().to_string();
    }
  }
}

TEST(UsageRecord, NullsAndOrderOfAgentReadBack) {
  auto r = usage_record_from_json(line_with(R"(,"waste":null,"agent":{"b":1,"a":2.0})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->waste);
  ASSERT_TRUE(r->agent);
  std::string text = write_usage_record(*r);
  EXPECT_EQ(text.find("waste"), std::string::npos);
  // The agent value is free-form JSON: its keys come back sorted, not in the order given, but 2.0
  // stays 2.0 and does not become 2.
  EXPECT_NE(text.find(R"("agent":{"a":2.0,"b":1})"), std::string::npos) << text;
}

// A quote's secs or a grant's weight that is not finite is written as null;
// the line still reads, with not-a-number in its place, so the job's usage
// is not lost.
TEST(UsageRecord, NonFiniteQuoteAndWeightStillRead) {
  Record r = required_only();
  r.placed = Placement{"local", "cheapest", {{"local", Quote{NAN, 5, true, 0, ""}}}, std::nullopt};
  // Infinity is written as null just like not-a-number, so it does not come back as infinity.
  r.cpu = Cpu{2, INFINITY, "quota", std::nullopt};
  std::string text = write_usage_record(r);
  EXPECT_NE(text.find(R"("secs":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("weight":null)"), std::string::npos) << text;
  auto back = usage_record_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(std::isnan(back->placed->quotes.at("local").secs));
  EXPECT_TRUE(std::isnan(back->cpu->weight));
  EXPECT_EQ(back->placed->quotes.at("local").cost, 5u);
  // Compares the texts, not the records: not-a-number never equals itself, so two such records
  // would differ even when both are right.
  EXPECT_EQ(write_usage_record(*back), text);
  // Still required, and still a number when given.
  auto missing = base::from_json<Quote>(R"({"cost":1,"available":true})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `secs`"), std::string::npos);
  EXPECT_FALSE(base::from_json<Cpu>(R"({"cpus":1,"weight":"x","held":"q"})"));
}

TEST(UsageRecord, MinutesAndMicroDollars) {
  // A started minute counts in full: 61 seconds give 2, exactly 60 give 1, and none give 0.
  EXPECT_EQ(billed_minutes(61, 0), 2u);
  EXPECT_EQ(billed_minutes(60, 0), 1u);
  EXPECT_EQ(billed_minutes(0, 0), 0u);
  EXPECT_EQ(billed_minutes(5, 60), 1u);
  // Dollars times a million, rounded to the nearest whole: 1234567.4 goes down to 1234567 and
  // 1234567.6 goes up to 1234568. A negative amount or not-a-number gives 0, since the result is
  // unsigned.
  EXPECT_EQ(micro_dollars(1.2345674), 1234567u);
  EXPECT_EQ(micro_dollars(1.2345676), 1234568u);
  EXPECT_EQ(micro_dollars(1.25), 1250000u);
  EXPECT_EQ(micro_dollars(-3), 0u);
  EXPECT_EQ(micro_dollars(NAN), 0u);
}

// A day file's text read back: empty lines passed over, torn and foreign
// lines skipped, the records in their order.
TEST(UsageRecord, UsageLinesSkipWhatIsNoRecord) {
  Record a = required_only(), b = required_only();
  a.id = "a";
  b.id = "b";
  // Between the two good records stand an empty line, valid JSON without the required fields, and
  // text that is no JSON. The carriage return after b does no harm, and the last line is a record
  // cut after 30 characters, as a broken write would leave it.
  const std::string text = write_usage_record(a) + "\n\n{\"id\":\"x\"}\nnot json\n" + write_usage_record(b) +
                           "\r\n" + write_usage_record(a).substr(0, 30);
  std::vector<std::string> ids;
  for (const Record& r : usage_lines(text)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(usage_lines("").empty());
}

}  // namespace halvorix::core::usage_record_test
