// A backend entry read from a value already in memory (the entry made for a
// joined host) and in its positional form: the record's own rules, the JSON
// reader's texts, no unknown key passed over.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/yaml_json.hpp"
#include "config/backend.hpp"

namespace backend_values_test {

using namespace halvorix::config;
using halvorix::base::from_json_value;
using nlohmann::json;

// EXPECT_FALSE does not stop the test, so a value that read after all gives "(read)" and error()
// is never called on a success.
std::string err_of(const json& v) {
  auto r = from_json_value<Backend>(v);
  EXPECT_FALSE(r) << v.dump();
  return r ? std::string("(read)") : r.error().to_string();
}

// Enough for the record reader, though not for a whole backends file: the file's checks also want
// a run_as on a pull host.
json host_entry() { return json{{"kind", "host"}, {"host", "h_1"}, {"billing", "sunk"}}; }

// Takes the entry by value, so each case changes its own copy. A key already there is overwritten.
json with(json v, const std::string& key, json value) {
  v[key] = std::move(value);
  return v;
}

json with_provider(json provider) { return with(json{{"kind", "ec2"}}, "provider", std::move(provider)); }

TEST(BackendValues, ReadFromAJsonValue) {
  auto b = from_json_value<Backend>(host_entry());
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->kind, Kind::host);
  EXPECT_EQ(b->billing, Billing::sunk);
  // Fields left out take their defaults. Capacity 0 can come about this way alone, since a written
  // 0 is refused.
  EXPECT_EQ(b->disk_pause, 80);
  EXPECT_EQ(b->capacity, 0u);

  // The EC2 settings with `instance_types` alone take every default.
  auto ec2 = from_json_value<Backend>(with_provider({{"instance_types", {"c7g"}}, {"ami", nullptr}}));
  ASSERT_TRUE(ec2) << ec2.error().to_string();
  const Settings& s = *ec2->provider;
  EXPECT_EQ(s.idle_shutdown_secs, 600u);
  EXPECT_EQ(s.deadman_secs, 900u);
  EXPECT_EQ(s.keep_stopped_secs, 86400u);
  EXPECT_EQ(s.root_device, "/dev/xvda");
  EXPECT_EQ(s.ssh_user, "ec2-user");
  EXPECT_EQ(s.prior_interruptions_per_hour, 0.05);
  EXPECT_EQ(s.market, Market::on_demand);
  EXPECT_EQ(s.connect, Connect::private_ip);
  EXPECT_EQ(s.warm_pool, 0u);
  // An unset limit stays distinct from a number: `max_instances` is empty, while `warm_pool` has a
  // real default of 0.
  EXPECT_EQ(s.max_instances, std::nullopt);
  EXPECT_EQ(s.ami, std::nullopt);
  EXPECT_EQ(s.max_spot_price, SpotCap::on_demand());

  struct Case {
    json value;
    // A plain function pointer is enough because the lambdas capture nothing. It gets the backend
    // only after the read has succeeded.
    void (*check)(const Backend&);
  };
  // Whole numbers are taken where a fraction is expected, so a price of 2 reads as 2.0. An empty
  // `limits` gives a Limits with all defaults, written as a map or as a list. An
  // `idle_shutdown_secs` of 0 reads here as well, although check_provider_settings refuses it
  // later: reading and checking are separate steps.
  const Case cases[] = {
      {with_provider({{"instance_types", {"c7g"}}, {"idle_shutdown_secs", 0}}),
       [](const Backend& b) { EXPECT_EQ(b.provider->idle_shutdown_secs, 0u); }},
      {with_provider({{"instance_types", {"c7g"}}, {"prior_interruptions_per_hour", 1}}),
       [](const Backend& b) { EXPECT_EQ(b.provider->prior_interruptions_per_hour, 1.0); }},
      {with_provider({{"instance_types", {"c7g"}}, {"max_spot_price", 0.12}}),
       [](const Backend& b) { EXPECT_EQ(b.provider->max_spot_price, SpotCap::dollars(0.12)); }},
      {with_provider({{"instance_types", {"c7g"}}, {"max_spot_price", "on_demand"}, {"market", {{"spot", nullptr}}}}),
       [](const Backend& b) {
         // The market was given as the one-key map {"spot": null}, which means the same as the
         // plain word "spot". Any value but null under that key is refused.
         EXPECT_EQ(b.provider->max_spot_price, SpotCap::on_demand());
         EXPECT_EQ(b.provider->market, Market::spot);
       }},
      {with(host_entry(), "limits", json::object()), [](const Backend& b) { EXPECT_EQ(b.limits, Limits{}); }},
      {with(host_entry(), "limits", json::array()), [](const Backend& b) { EXPECT_EQ(b.limits, Limits{}); }},
      {with(host_entry(), "tools", {{"node", {{"key", "n"}, {"env", "NODE"}}}}),
       [](const Backend& b) { EXPECT_EQ(b.tools.at("node"), (Tool{"n", "", "NODE", ""})); }},
      {with(host_entry(), "price_per_min", 2), [](const Backend& b) { EXPECT_EQ(b.price_per_min, 2.0); }},
      {with(host_entry(), "capacity", 1), [](const Backend& b) { EXPECT_EQ(b.capacity, 1u); }},
  };
  for (const auto& c : cases) {
    auto read = from_json_value<Backend>(c.value);
    ASSERT_TRUE(read) << c.value.dump() << ": " << read.error().to_string();
    c.check(*read);
  }
}

TEST(BackendValues, RefusalsFromAJsonValue) {
  // The names stand in the order the record declares its fields, not alphabetically, so adding or
  // moving a setting changes this text.
  const std::string settings_keys =
      "one of `region`, `regions`, `exclude_regions`, `subnets`, `security_groups`, `ssh_from`, `ami`, "
      "`launch_template`, `instance_types`, `market`, `max_spot_price`, `idle_shutdown_secs`, `deadman_secs`, "
      "`keep_stopped_secs`, `max_instances`, `warm_pool`, `root_device`, `ssh_user`, `setup`, `instance_profile`, "
      "`connect`, `on_demand_prices`, `prior_interruptions_per_hour`, `tag`, `ssh`, `endpoint`";
  struct Case {
    json value;
    // The start of the expected text. What the reader adds after it is not compared.
    std::string error;
  };
  // The capacity cases take the rules one by one: 0 has the right type but breaks the record's own
  // rule, null is not "left out" for this field, -1 is an integer out of range, and 8.0 is a float
  // even though it is whole. For `disk_pause` 256 is one above the largest u8, 255. A `market` map
  // needs exactly one key, so an empty one is refused before any variant is looked up.
  const Case cases[] = {
      {json{{"host", "h"}}, "missing field `kind`"},
      {json{{"kind", "docker"}}, "data did not match any variant of untagged enum Kind"},
      {with(host_entry(), "capacity", 0), "capacity 0: a backend runs at least one check"},
      {with(host_entry(), "capacity", nullptr), "invalid type: unit value, expected u32"},
      {with(host_entry(), "capacity", -1), "invalid value: integer `-1`, expected u32"},
      {with(host_entry(), "capacity", 8.0), "invalid type: floating point `8.0`, expected u32"},
      {with(host_entry(), "disk_pause", 256), "invalid value: integer `256`, expected u8"},
      {with(host_entry(), "hostname", "x"), "unknown field `hostname`"},
      // Keys are read in byte order: the unknown key sorts before `kind`
      // and is the error, though `kind` is missing too.
      {json{{"enabled", true}, {"bogus", 1}}, "unknown field `bogus`"},
      // Of two bad values the one whose key sorts first is the error.
      {with(with(host_entry(), "workdir", 5), "slowness", "fast"), "invalid type: string \"fast\", expected f64"},
      {with_provider({{"region", "x"}}), "missing field `instance_types`"},
      {with_provider({{"instance_types", {"c7g"}}, {"region", nullptr}}), "invalid type: unit value, expected a string"},
      {with_provider({{"instance_types", {"c7g"}}, {"rogein", "x"}}),
       "unknown field `rogein`, expected " + settings_keys},
      {with_provider({{"instance_types", {"c7g"}}, {"idle_shutdown_secs", 600.5}}),
       "invalid type: floating point `600.5`, expected u64"},
      {with_provider({{"instance_types", {"c7g"}}, {"max_spot_price", "spot"}}),
       "data did not match any variant of untagged enum SpotCap"},
      {with_provider({{"instance_types", {"c7g"}}, {"regions", 5}}),
       "data did not match any variant of untagged enum Regions"},
      {with_provider({{"instance_types", {"c7g"}}, {"market", "Spot"}}),
       "unknown variant `Spot`, expected one of `on_demand`, `spot`, `both`"},
      {with_provider({{"instance_types", {"c7g"}}, {"market", {{"spot", true}}}}), "invalid type: boolean `true`, expected unit"},
      {with_provider({{"instance_types", {"c7g"}}, {"market", json::object()}}),
       "invalid value: map, expected map with a single key"},
      {with_provider({{"instance_types", {"c7g"}}, {"market", 1}}), "invalid type: integer `1`, expected string or map"},
      {with(host_entry(), "limits", {{"clock_hour", "yes"}}), "invalid type: string \"yes\", expected a boolean"},
      {with(host_entry(), "limits", {{"concurrency", 1}, {"burst", 2}}),
       "unknown field `burst`, expected one of `concurrency`, `creations_per_hour`, `clock_hour`"},
      {with(host_entry(), "tools", {{"node", {{"key", "n"}}}}), "missing field `env`"},
      {with(host_entry(), "tools", json::array()), "invalid type: sequence, expected a map"},
      {with(host_entry(), "services", {{"db", {{"canary", "a"}}}}), "missing field `restart`"},
      {with(host_entry(), "binaries", {{"jq", {{"url", "u"}}}}), "missing field `sha256`"},
      {with(host_entry(), "bundles", {{"url", "u"}, {"key_file", "k"}, {"bucket", "b"}}),
       "unknown field `bucket`, expected one of `url`, `region`, `key_file`"},
  };
  for (const auto& c : cases) {
    // A value that reads by mistake fails twice, inside err_of and again here, where "(read)" does
    // not match.
    const std::string got = err_of(c.value);
    EXPECT_TRUE(got.starts_with(c.error)) << c.value.dump() << "\n  got:  " << got << "\n  want: " << c.error;
  }
}

TEST(BackendValues, ThePositionalForm) {
  // Values fill the fields in declared order, `kind` and then `enabled`. The list may stop early
  // as long as the missing fields have defaults, which is why an empty list fails: `kind` has
  // none.
  auto b = from_json_value<Backend>(json::array({"ssh", false}));
  ASSERT_TRUE(b) << b.error().to_string();
  Backend want;
  want.kind = Kind::ssh;
  want.enabled = false;
  // Compares the whole record, so a default that differed between the list form and a plain
  // Backend would show up here.
  EXPECT_EQ(*b, want);
  EXPECT_TRUE(err_of(json::array()).starts_with("invalid length 0, expected struct Backend with 40 elements"))
      << err_of(json::array());
  // Limits has three fields: 1 is the concurrency, 2 the creations per hour and true the clock
  // hour. The fourth value has no field to go to, and the error gives the full length, 4.
  const json limits = json::array({1, 2, true, false});
  const std::string long_form = err_of(with(host_entry(), "limits", limits));
  EXPECT_TRUE(long_form.starts_with("invalid length 4, expected fewer elements in array")) << long_form;
  // The eleventh value is `capacity`, after kind, enabled, host, ssh_command, prefix, run_as,
  // unsafe_same_user, workdir, source and price_per_min. The ten before it are all valid, so the
  // error can come only from the last 0, which shows that the capacity rule holds in the list form
  // too.
  const std::string zero =
      err_of(json::array({"ec2", true, nullptr, json::array(), json::array(), nullptr, false, "", nullptr, 0, 0}));
  EXPECT_TRUE(zero.starts_with("capacity 0: a backend runs at least one check")) << zero;
}

}  // namespace backend_values_test
