/*
 * Plain data for the EC2 part of a backend, plus the tables that tie it to its written form.
 * Settings is the record: Shape pairs each key text with a pointer to the member that holds it,
 * and Words pairs each enum value with its text. Four member types accept more than one written
 * form, so they get Codec specialisations of their own, declared at the end. A new field therefore
 * needs both a member and a key line, and a new enum value needs a word. No value is checked
 * against another here.
 */
#pragma once
// EC2 settings of a backend (`provider:`): where instances run, what they
// start from, which types and market, how they are reached, their timers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"

namespace halvorix::base {
// The names below appear only in function declarations, so incomplete types are enough, even for a
// YamlValue returned by value. Code that calls the codecs needs the full types.
class JsonIn;
class JsonOut;
class YamlNode;
class YamlCtx;
class YamlValue;
}  // namespace halvorix::base

namespace halvorix::config {

enum class Market { on_demand, spot, both };
enum class Connect { private_ip, public_ip };

// `any` (every region) or a list of regions.
struct Regions {
  // any_region() sets this and leaves `list` empty. Equality compares both members, so a value
  // with the flag set and a filled list would differ from any_region(). A default-made Regions is
  // an empty list, not every region.
  bool any = false;
  std::vector<std::string> list;
  static Regions any_region() { return {true, {}}; }
  static Regions of(std::vector<std::string> l) { return {false, std::move(l)}; }
  friend bool operator==(const Regions&, const Regions&) = default;
};

// `auto` or a list of address blocks ("203.0.113.7/32").
struct SshFrom {
  // Works as in Regions: the flag picks the form and auto_blocks() leaves `blocks` empty. Settings
  // holds the whole value as an optional, so an unset ssh_from stays distinct from both `auto` and
  // an empty list.
  bool automatic = false;
  std::vector<std::string> blocks;
  static SshFrom auto_blocks() { return {true, {}}; }
  static SshFrom of(std::vector<std::string> b) { return {false, std::move(b)}; }
  friend bool operator==(const SshFrom&, const SshFrom&) = default;
};

// Instance families and types: one list for every size, or a list per size
// name (ordered by the bytes of the name).
struct InstanceTypes {
  using List = std::vector<std::string>;
  using PerSize = std::map<std::string, std::vector<std::string>>;
  // The order of the alternatives matters, because per_size() tests for index 1. A default value
  // holds the first one, an empty List. list() and sizes() give null for the form not held,
  // otherwise a pointer into this value.
  std::variant<List, PerSize> value;
  bool per_size() const { return value.index() == 1; }
  const List* list() const { return std::get_if<List>(&value); }
  const PerSize* sizes() const { return std::get_if<PerSize>(&value); }
  friend bool operator==(const InstanceTypes&, const InstanceTypes&) = default;
};

// The most paid for a spot instance: the on-demand price (none) or a price
// in dollars an hour.
struct SpotCap {
  // Unset is a meaning of its own, not zero: dollars(0) holds a cap of 0 and compares unequal to
  // on_demand().
  std::optional<double> price;
  static SpotCap on_demand() { return {}; }
  static SpotCap dollars(double d) { return {d}; }
  friend bool operator==(const SpotCap&, const SpotCap&) = default;
};

struct Settings {
  HALVORIX_MEMBERS_OUT_OF_LINE(Settings);

  std::string region;
  std::optional<Regions> regions;
  std::vector<std::string> exclude_regions;
  std::vector<std::string> subnets;
  std::vector<std::string> security_groups;
  std::optional<SshFrom> ssh_from;
  std::optional<std::string> ami;
  std::optional<std::string> launch_template;
  InstanceTypes instance_types;
  Market market = Market::on_demand;
  SpotCap max_spot_price;
  // The three defaults in seconds come to 10 minutes, 15 minutes (900 / 60) and one day (24 *
  // 3600).
  uint64_t idle_shutdown_secs = 600;
  uint64_t deadman_secs = 900;
  uint64_t keep_stopped_secs = 86400;
  std::optional<uint32_t> max_instances;
  uint32_t warm_pool = 0;
  std::string root_device = "/dev/xvda";
  std::string ssh_user = "ec2-user";
  std::optional<std::string> setup;
  std::optional<std::string> instance_profile;
  Connect connect = Connect::private_ip;
  std::map<std::string, double> on_demand_prices;
  // 0.05 an hour is one in 20 hours (1 / 0.05).
  double prior_interruptions_per_hour = 0.05;
  std::optional<std::string> tag;
  std::optional<std::string> ssh;
  std::optional<std::string> endpoint;
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace halvorix::config

template <>
struct halvorix::base::Words<halvorix::config::Market> {
  using E = halvorix::config::Market;
  static constexpr std::string_view name = "Market";
  // The length is written out, so a fourth pair does not compile until the 3 is raised. Raising it
  // without adding a pair would leave a last entry of on_demand with an empty text.
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::on_demand, "on_demand"}, {E::spot, "spot"}, {E::both, "both"}}};
};

template <>
struct halvorix::base::Words<halvorix::config::Connect> {
  using E = halvorix::config::Connect;
  static constexpr std::string_view name = "Connect";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::private_ip, "private_ip"}, {E::public_ip, "public_ip"}}};
};

template <>
struct halvorix::base::Shape<halvorix::config::Settings> {
  using T = halvorix::config::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  // Lists the members in the order of the struct; one left out here would have no key.
  // instance_types is the only one marked `must`, and security_groups lacks the omit_empty that
  // the lists next to it carry.
  static constexpr auto keys = KeyList{
      key("region", &T::region, omit_empty),
      key("regions", &T::regions, omit_empty),
      key("exclude_regions", &T::exclude_regions, omit_empty),
      key("subnets", &T::subnets, omit_empty),
      key("security_groups", &T::security_groups),
      key("ssh_from", &T::ssh_from, omit_empty),
      key("ami", &T::ami, omit_empty),
      key("launch_template", &T::launch_template, omit_empty),
      key("instance_types", &T::instance_types, must),
      key("market", &T::market),
      key("max_spot_price", &T::max_spot_price),
      key("idle_shutdown_secs", &T::idle_shutdown_secs),
      key("deadman_secs", &T::deadman_secs),
      key("keep_stopped_secs", &T::keep_stopped_secs),
      key("max_instances", &T::max_instances, omit_empty),
      key("warm_pool", &T::warm_pool),
      key("root_device", &T::root_device),
      key("ssh_user", &T::ssh_user),
      key("setup", &T::setup, omit_empty),
      key("instance_profile", &T::instance_profile, omit_empty),
      key("connect", &T::connect),
      key("on_demand_prices", &T::on_demand_prices, omit_empty),
      key("prior_interruptions_per_hour", &T::prior_interruptions_per_hour),
      key("tag", &T::tag, omit_empty),
      key("ssh", &T::ssh, omit_empty),
      key("endpoint", &T::endpoint, omit_empty)};
};

// The values of several forms: each form tried in order; none fitting gives
// "data did not match any variant of untagged enum <name>".
#define HALVORIX_CONFIG_CHOICE_CODEC(T)                                              \
  template <>                                                                        \
  struct halvorix::base::Codec<T> {                                                  \
    static halvorix::Result<T> read_yaml(const YamlNode& n, YamlCtx& ctx);           \
    static halvorix::Result<T> read_yaml_value(const YamlValue& v, YamlCtx& ctx);    \
    static YamlValue write_yaml(const T& v);                                         \
    static halvorix::Result<T> read_json(JsonIn& in);                                \
    static void write_json(JsonOut& out, const T& v);                                \
  };
// Each line declares the full specialisation for one type, which has to be seen before anything
// instantiates Codec for that type. The macro takes a single argument, so a type name holding a
// comma would need an alias first.
HALVORIX_CONFIG_CHOICE_CODEC(halvorix::config::Regions)
HALVORIX_CONFIG_CHOICE_CODEC(halvorix::config::SshFrom)
HALVORIX_CONFIG_CHOICE_CODEC(halvorix::config::InstanceTypes)
HALVORIX_CONFIG_CHOICE_CODEC(halvorix::config::SpotCap)
#undef HALVORIX_CONFIG_CHOICE_CODEC
