/*
 * Checks how EC2 provider settings are read from YAML and JSON and written back as JSON. YAML text
 * goes through a one-key wrapper, Entry, whose Shape tells the reader its key; provider() hands
 * back the settings that were read and provider_err() the error text. The tests run tables of
 * short bodies through these two helpers and compare whole values or whole messages, so a changed
 * key, default or wording shows up here. The JSON test reads Settings directly, without the
 * wrapper.
 */
#include "config/ec2_settings.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "config/tests/config_yaml_support.hpp"

namespace ec2_settings_test {

using namespace halvorix::config;
using config_test_support::read_err;
using config_test_support::read_ok;

// A backend entry's `provider` key.
struct Entry {
  // Optional, so that a bare `provider:` reads as nullopt instead of failing for want of
  // instance_types.
  std::optional<Settings> provider;
};

}  // namespace ec2_settings_test

// A specialization of Shape has to be declared in a namespace that encloses the template, so the
// test namespace is closed around it. It must also come before the first read of an Entry, in
// provider().
template <>
struct halvorix::base::Shape<ec2_settings_test::Entry> {
  using T = ec2_settings_test::Entry;
  static constexpr std::string_view name = "Backend";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("provider", &T::provider)};
};

namespace ec2_settings_test {

// The body has to bring its own indent, since that is what nests its keys under `provider`.
Settings provider(std::string_view body) {
  auto e = read_ok<Entry>(std::string("provider:\n") + std::string(body));
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  // value_or then keeps an absent provider from being dereferenced.
  EXPECT_TRUE(e.provider);
  return e.provider.value_or(Settings{});
}

std::string provider_err(std::string_view body) {
  return read_err<Entry>(std::string("provider:\n") + std::string(body));
}

TEST(Ec2Settings, OnlyInstanceTypes) {
  Settings s = provider("  instance_types: [c7g]\n");
  Settings want;
  want.instance_types = InstanceTypes{std::vector<std::string>{"c7g"}};
  // Both sides take their defaults from the same type, so this comparison would not notice a
  // changed default; the literals below fix the values.
  EXPECT_EQ(s, want);
  EXPECT_EQ(s.region, "");
  EXPECT_EQ(s.root_device, "/dev/xvda");
  EXPECT_EQ(s.ssh_user, "ec2-user");
  EXPECT_EQ(s.idle_shutdown_secs, 600u);
  EXPECT_EQ(s.deadman_secs, 900u);
  EXPECT_EQ(s.keep_stopped_secs, 86400u);
  EXPECT_EQ(s.market, Market::on_demand);
  EXPECT_EQ(s.max_spot_price, SpotCap::on_demand());
  EXPECT_EQ(s.connect, Connect::private_ip);
  EXPECT_EQ(s.prior_interruptions_per_hour, 0.05);
  EXPECT_EQ(read_ok<Entry>("provider:\n").provider, std::nullopt);
}

TEST(Ec2Settings, ChoiceForms) {
  struct Case {
    const char* body;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*check)(const Settings&);
  };
  // `any` alone selects any region, while `[any]` is a list holding a region of that name; an
  // empty value leaves regions unset, while `[]` is an empty list. A `~` is the text "~" for the
  // string region but unset for the optional ami. Whole numbers are taken as prices, so 1 equals
  // 1.0.
  const Case cases[] = {
      {"  regions: any\n", [](const Settings& s) { EXPECT_EQ(s.regions, Regions::any_region()); }},
      {"  regions: 'any'\n", [](const Settings& s) { EXPECT_EQ(s.regions, Regions::any_region()); }},
      {"  regions: {any: ~}\n", [](const Settings& s) { EXPECT_EQ(s.regions, Regions::any_region()); }},
      {"  regions:\n", [](const Settings& s) { EXPECT_EQ(s.regions, std::nullopt); }},
      {"  regions: []\n", [](const Settings& s) { EXPECT_EQ(s.regions, Regions::of({})); }},
      {"  regions: [any]\n", [](const Settings& s) { EXPECT_EQ(s.regions, Regions::of({"any"})); }},
      {"  region: 42\n", [](const Settings& s) { EXPECT_EQ(s.region, "42"); }},
      {"  region: ~\n  ami: ~\n", [](const Settings& s) {
         EXPECT_EQ(s.region, "~");
         EXPECT_EQ(s.ami, std::nullopt);
       }},
      {"  ssh_from: auto\n", [](const Settings& s) { EXPECT_EQ(s.ssh_from, SshFrom::auto_blocks()); }},
      {"  ssh_from: [203.0.113.7/32]\n",
       [](const Settings& s) { EXPECT_EQ(s.ssh_from, SshFrom::of({"203.0.113.7/32"})); }},
      {"  max_spot_price: 0.5\n", [](const Settings& s) { EXPECT_EQ(s.max_spot_price, SpotCap::dollars(0.5)); }},
      {"  max_spot_price: 1\n", [](const Settings& s) { EXPECT_EQ(s.max_spot_price, SpotCap::dollars(1.0)); }},
      {"  max_spot_price: -1\n", [](const Settings& s) { EXPECT_EQ(s.max_spot_price, SpotCap::dollars(-1.0)); }},
      {"  max_spot_price: {on_demand: }\n",
       [](const Settings& s) { EXPECT_EQ(s.max_spot_price, SpotCap::on_demand()); }},
      {"  max_instances: ~\n  market: !spot\n  connect: public_ip\n", [](const Settings& s) {
         EXPECT_EQ(s.max_instances, std::nullopt);
         EXPECT_EQ(s.market, Market::spot);
         EXPECT_EQ(s.connect, Connect::public_ip);
       }},
      {"  on_demand_prices: {m7g.large: 0.08, c7g.large: 1}\n", [](const Settings& s) {
         EXPECT_EQ(s.on_demand_prices, (std::map<std::string, double>{{"c7g.large", 1.0}, {"m7g.large", 0.08}}));
       }},
  };
  for (const auto& c : cases) {
    // A body without instance_types is refused, as the first case in Refusals shows, so it is put
    // in front here. The bodies must not set it again, because a repeated key is refused too.
    Settings s = provider(std::string("  instance_types: [c7g]\n") + c.body);
    c.check(s);
  }
  Settings per_size = provider("  instance_types:\n    small: [t4g.small]\n    large: [c7g.xlarge, m7g]\n");
  ASSERT_TRUE(per_size.instance_types.per_size());
  // `large` comes first although the text writes `small` first.
  EXPECT_EQ(per_size.instance_types.sizes()->begin()->first, "large");
  // An empty list is accepted, whereas `instance_types:` with no value is refused.
  EXPECT_EQ(provider("  instance_types: []\n").instance_types, InstanceTypes{std::vector<std::string>{}});
}

TEST(Ec2Settings, Refusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"  region: x\n", "provider: missing field `instance_types` at line 2 column 3"},
      {"  region: x\n  regoin: y\n",
       "provider: unknown field `regoin`, expected one of `region`, `regions`, `exclude_regions`, `subnets`, "
       "`security_groups`, `ssh_from`, `ami`, `launch_template`, `instance_types`, `market`, "
       "`max_spot_price`, `idle_shutdown_secs`, `deadman_secs`, `keep_stopped_secs`, `max_instances`, "
       "`warm_pool`, `root_device`, `ssh_user`, `setup`, `instance_profile`, `connect`, "
       "`on_demand_prices`, `prior_interruptions_per_hour`, `tag`, `ssh`, `endpoint` at line 2 column 3"},
      {"  instance_types:\n",
       "provider: data did not match any variant of untagged enum InstanceTypes at line 2 column 3"},
      {"  instance_types: ~\n",
       "provider: data did not match any variant of untagged enum InstanceTypes at line 2 column 3"},
      {"  instance_types: {large: c7g}\n",
       "provider: data did not match any variant of untagged enum InstanceTypes at line 2 column 3"},
      {"  instance_types: [c7g]\n  regions: Any\n",
       "provider: data did not match any variant of untagged enum Regions at line 2 column 3"},
      {"  instance_types: [c7g]\n  regions: !any\n",
       "provider.regions: untagged and internally tagged enums do not support enum input at line 3 column 12"},
      {"  instance_types: [c7g]\n  regions: [us-east-1, 5]\n",
       "provider: data did not match any variant of untagged enum Regions at line 2 column 3"},
      {"  instance_types: [c7g]\n  ssh_from: 203.0.113.7/32\n",
       "provider: data did not match any variant of untagged enum SshFrom at line 2 column 3"},
      {"  instance_types: [c7g]\n  max_spot_price: '0.5'\n",
       "provider: data did not match any variant of untagged enum SpotCap at line 2 column 3"},
      {"  instance_types: [c7g]\n  market: Spot\n",
       "provider.market: unknown variant `Spot`, expected one of `on_demand`, `spot`, `both` at line 3 column 11"},
      {"  instance_types: [c7g]\n  connect: ipv6\n",
       "provider.connect: unknown variant `ipv6`, expected `private_ip` or `public_ip` at line 3 column 12"},
      {"  instance_types: [c7g]\n  market: {spot: ~}\n",
       "provider.market: invalid type: map, expected a YAML tag starting with '!' at line 3 column 11"},
      {"  instance_types: [c7g]\n  market: ~\n",
       "provider.market: unknown variant `~`, expected one of `on_demand`, `spot`, `both` at line 3 column 11"},
      {"  instance_types: [c7g]\n  max_instances: 4294967296\n",
       "provider.max_instances: invalid value: integer `4294967296`, expected u32 at line 3 column 18"},
      {"  instance_types: [c7g]\n  warm_pool: -1\n",
       "provider.warm_pool: invalid value: integer `-1`, expected u32 at line 3 column 14"},
      {"  instance_types: [c7g]\n  subnets: [a]\n  subnets: [a]\n",
       "provider: duplicate field `subnets` at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_err(c.body), c.error) << c.body;
  // A list is taken as the fields in order, so one item falls short of 26. Adding a field to
  // Settings changes this count and the key list in the unknown field message above.
  EXPECT_EQ(read_err<Entry>("provider: [a]\n"),
            "provider: invalid length 1, expected struct Settings with 26 elements at line 1 column 11");
}

TEST(Ec2Settings, JsonForms) {
  using halvorix::base::from_json;
  using halvorix::base::to_json;
  auto s = from_json<Settings>(R"({"instance_types":["c7g"],"max_spot_price":0.12,"regions":"any"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->max_spot_price, SpotCap::dollars(0.12));
  // The empty region and the unset optionals are left out, while the empty security_groups and the
  // zero warm_pool are written. Keys follow the order of the unknown field message, not that of
  // the input.
  EXPECT_EQ(to_json(*s),
            R"({"regions":"any","security_groups":[],"instance_types":["c7g"],"market":"on_demand",)"
            R"("max_spot_price":0.12,"idle_shutdown_secs":600,"deadman_secs":900,"keep_stopped_secs":86400,)"
            R"("warm_pool":0,"root_device":"/dev/xvda","ssh_user":"ec2-user","connect":"private_ip",)"
            R"("prior_interruptions_per_hour":0.05})");
  auto back = from_json<Settings>(to_json(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
  // The text is 50 characters long, so the mismatch is placed at the closing brace, not at the
  // value.
  EXPECT_EQ(from_json<Settings>(R"({"instance_types":["c7g"],"max_spot_price":"spot"})").error().message(),
            "data did not match any variant of untagged enum SpotCap at line 1 column 50");
  // JSON null is refused for a string, unlike YAML's `~`. Column 49 is the last character of null.
  EXPECT_EQ(from_json<Settings>(R"({"instance_types":{"large":["c7g"]},"region":null})").error().message(),
            "invalid type: null, expected a string at line 1 column 49");
  auto per_size = from_json<Settings>(R"({"instance_types":{"small":["a"]},"ssh_from":["10.0.0.0/8"]})");
  ASSERT_TRUE(per_size);
  EXPECT_EQ(per_size->ssh_from, SshFrom::of({"10.0.0.0/8"}));
  EXPECT_FALSE(from_json<Settings>(R"({"region":"x"})"));
}

}  // namespace ec2_settings_test
