/*
 * Reads small YAML texts shaped like a backend entry and checks the defaults, the empty forms, and
 * the exact error texts with their paths and positions. Entry gathers the records under test, and
 * its Shape lets read_ok and read_err treat it like a configuration record. The last test reads
 * and writes some of the same records as JSON, without Entry.
 */
#include "config/backend_parts.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "config/tests/config_yaml_support.hpp"
#include "config/tuning.hpp"

namespace backend_parts_test {

using namespace halvorix::config;
using config_test_support::read_err;
using config_test_support::read_ok;

// The keys of a backend entry that hold these records.
struct Entry {
  // Members without std::optional fall back to an empty map or their initializer when the key is
  // missing; the optional ones stay unset.
  std::map<std::string, Service> services;
  std::map<std::string, Binary> binaries;
  std::map<std::string, Tool> tools;
  std::optional<Cache> cache;
  std::optional<Bundles> bundles;
  std::optional<Limits> limits;
  Billing billing = Billing::per_minute;
  std::optional<Lifecycle> lifecycle;
  std::optional<Tuning> control;
};

}  // namespace backend_parts_test

// A specialization has to stand in a namespace that encloses its template and come before the
// first use of read_ok<Entry>, so the test's namespace is closed and reopened around it.
template <>
struct halvorix::base::Shape<backend_parts_test::Entry> {
  using T = backend_parts_test::Entry;
  static constexpr std::string_view name = "Backend";
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("services", &T::services), key("binaries", &T::binaries), key("tools", &T::tools),
                 key("cache", &T::cache),       key("bundles", &T::bundles),   key("limits", &T::limits),
                 key("billing", &T::billing),   key("lifecycle", &T::lifecycle), key("control", &T::control)};
};

namespace backend_parts_test {

TEST(BackendParts, Defaults) {
  auto e = read_ok<Entry>(
      "services: {db: {canary: pg_isready, restart: systemctl restart pg}}\n"
      "binaries: {jq: {url: 'https://x/jq', sha256: abc}}\n"
      "tools: {node: {key: n, env: NODE}}\n"
      "cache: {url: 's3://c', key_file: /k}\n"
      "bundles: {url: 'https://b', key_file: /k}\n"
      "limits: {}\n"
      "lifecycle: !persistent\n"
      "control: {}\n");
  // The text gives no `canary_secs`; 60 is its default.
  EXPECT_EQ(e.services.at("db"), (Service{"pg_isready", "systemctl restart pg", 60}));
  EXPECT_EQ(e.binaries.at("jq").path, std::nullopt);
  // The order is key, fetch, env, path; the two not given come out as empty strings.
  EXPECT_EQ(e.tools.at("node"), (Tool{"n", "", "NODE", ""}));
  EXPECT_EQ(e.cache->region, "auto");
  EXPECT_EQ(e.cache->paths, std::vector<std::string>{"target"});
  EXPECT_EQ(e.bundles->region, "auto");
  // An empty mapping makes a block with its defaults, unlike an empty value, which makes none.
  EXPECT_EQ(e.limits, Limits{});
  // The text has no `billing` key, so this is Entry's own initializer.
  EXPECT_EQ(e.billing, Billing::per_minute);
  // The variant was written as a bare YAML tag, `!persistent`, and not as a plain word.
  EXPECT_EQ(e.lifecycle, Lifecycle::persistent);
  const Tuning& t = *e.control;
  // Pairs with `want` by position, so a new field must go at the same place in both. The two
  // optional fields are checked after the loop.
  const double plain[] = {t.pressure_setpoint, t.pressure_deadband, t.kp,      t.ki,
                          t.kd,                t.d_filter_secs,     t.kff,     t.alpha,
                          t.margin,            t.floor_secs,        t.deadband_secs, t.min_grant_share,
                          t.urgent_weight,     t.memory_pressure_prior, t.overcommit};
  const double want[] = {70, 2, 0.5, 0.1, 0.05, 2, 0.01, 0.3, 3, 1, 0, 0.5, 8, 10, 1.5};
  // The loop's length comes from `want`; the printed index tells which field differs.
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(plain[i], want[i]) << i;
  EXPECT_EQ(t.setpoint_secs, std::nullopt);
  EXPECT_EQ(t.cpu_prior, std::nullopt);
}

TEST(BackendParts, EmptyValuesAndForms) {
  // An empty value for an optional block is no block; an empty list stays empty.
  auto e = read_ok<Entry>("limits:\ncache: {url: u, key_file: k, paths: []}\ncontrol: {kp: 1, setpoint_secs: ~}\n");
  EXPECT_EQ(e.limits, std::nullopt);
  // A list written as empty replaces the default `target` instead of falling back to it.
  EXPECT_TRUE(e.cache->paths.empty());
  EXPECT_EQ(e.control->kp, 1.0);
  // `~` is YAML's null and leaves the optional unset.
  EXPECT_EQ(e.control->setpoint_secs, std::nullopt);
  e = read_ok<Entry>("cache: {url: u, key_file: k, paths: }\nservices: {s: {canary: a, restart: b, canary_secs: 0x3c}}\n"
                     "control: {urgent_weight: 12, pressure_setpoint: -5, kd: .inf}\n");
  // `paths:` with no value also gives an empty list, not the default.
  EXPECT_TRUE(e.cache->paths.empty());
  // `0x3c` is read as hexadecimal: 3 * 16 + 12 = 60.
  EXPECT_EQ(e.services.at("s").canary_secs, 60u);
  // Integers are taken for floating-point fields, and reading sets no range: -5 and infinity pass.
  EXPECT_EQ(e.control->urgent_weight, 12.0);
  EXPECT_EQ(e.control->pressure_setpoint, -5.0);
  EXPECT_TRUE(std::isinf(e.control->kd));
}

TEST(BackendParts, Refusals) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Missing, unknown and duplicate fields are placed at the start of their mapping, a wrong type
  // at the value: in `control: {kp: ~}` the brace is column 10 and the `~` column 15. An empty
  // value for a required record reads as a mapping without fields, while `~` is a type error.
  // 4294967296 is 2^32, one more than a u32 holds, and `yes` is a string, not a boolean.
  const Case cases[] = {
      {"services:\n  db:\n", "services.db: missing field `canary` at line 3 column 1"},
      {"services:\n  db: ~\n", "services.db: invalid type: unit value, expected struct Service at line 2 column 7"},
      {"services: {db: {canary: a}}\n", "services.db: missing field `restart` at line 1 column 16"},
      {"services: {db: {canary: a, restart: b, canary_secs: '60'}}\n",
       "services.db.canary_secs: invalid type: string \"60\", expected u64 at line 1 column 53"},
      {"tools: {t: {fetch: f, path: p}}\n", "tools.t: missing field `key` at line 1 column 12"},
      {"tools: {t: {key: a, key: a, env: e}}\n", "tools.t: duplicate field `key` at line 1 column 12"},
      {"bundles: {url: u, region: r, bucket: b}\n",
       "bundles: unknown field `bucket`, expected one of `url`, `region`, `key_file` at line 1 column 10"},
      {"cache: [u]\n", "cache: invalid length 1, expected struct Cache with 5 elements at line 1 column 8"},
      {"limits: {concurrency: 4294967296}\n",
       "limits.concurrency: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {"limits: {clock_hour: yes}\n",
       "limits.clock_hour: invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {"billing: Per_minute\n",
       "billing: unknown variant `Per_minute`, expected one of `per_minute`, `per_hour_min`, `sunk` at line 1 "
       "column 10"},
      {"lifecycle: forever\n",
       "lifecycle: unknown variant `forever`, expected `persistent` or `ephemeral` at line 1 column 12"},
      {"control: {Kp: 1}\n",
       "control: unknown field `Kp`, expected one of `pressure_setpoint`, `pressure_deadband`, `kp`, `ki`, "
       "`kd`, `d_filter_secs`, `kff`, `alpha`, `setpoint_secs`, `margin`, `floor_secs`, `deadband_secs`, "
       "`cpu_prior`, `min_grant_share`, `urgent_weight`, `memory_pressure_prior`, `overcommit` at line 1 "
       "column 10"},
      {"control: {kp: ~}\n", "control.kp: invalid type: unit value, expected f64 at line 1 column 15"},
      {"control: {kp: '1'}\n", "control.kp: invalid type: string \"1\", expected f64 at line 1 column 15"},
      {"control: {kp: 1, kp: 2}\n", "control: duplicate field `kp` at line 1 column 10"},
      {"control: [a]\n", "control[0]: invalid type: string \"a\", expected f64 at line 1 column 11"},
  };
  // Compares the whole message, so a change of wording, field order or position fails the case.
  for (const auto& c : cases) EXPECT_EQ(read_err<Entry>(c.yaml), c.error) << c.yaml;
}

TEST(BackendParts, JsonForms) {
  using halvorix::base::from_json;
  using halvorix::base::to_json;
  auto c = from_json<Cache>(R"({"url":"u","key_file":"k"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->paths, std::vector<std::string>{"target"});
  // Writing gives the defaults and the empty `keys` list too, in a fixed key order.
  EXPECT_EQ(to_json(*c), R"({"url":"u","region":"auto","key_file":"k","keys":[],"paths":["target"]})");
  // An array fills the fields by position: key, fetch, env. The path may be left off the end, but
  // two elements leave out `env` and are refused.
  auto t = from_json<Tool>(R"(["k","f","E"])");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Tool{"k", "f", "E", ""}));
  EXPECT_FALSE(from_json<Tool>(R"(["k","f"])"));
  // An empty array is enough for Limits, which then holds only its defaults.
  auto l = from_json<Limits>("[]");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, Limits{});
  auto tu = from_json<Tuning>(R"({"kp":1,"setpoint_secs":null})");
  ASSERT_TRUE(tu);
  EXPECT_EQ(tu->kp, 1.0);
  // The 22 characters are the length of the expected text, so the list of known fields after it is
  // not compared.
  EXPECT_EQ(from_json<Tuning>(R"({"gain":1})").error().message().substr(0, 22), "unknown field `gain`, ");
}

}  // namespace backend_parts_test
