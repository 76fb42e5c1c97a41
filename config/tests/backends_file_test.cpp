/*
 * Feeds YAML text to the backends file reader and compares the backends or the exact error that
 * come out. Text goes through two stages, reading into records and then checks of each backend,
 * and the tests reach them together through parse_backends_file or apart through
 * read_backends_text, from_yaml and check_provider_settings. Later tests start from a parsed map
 * and go on to derived prices and sizes, binding to a tenant, switching a backend on or off in the
 * text, the stricter tenant rules and the JSON form. Most cases are table rows in which an empty
 * expected text means the input must pass.
 */
#include "config/backends_file.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"
#include "config/backend_provider.hpp"

namespace backends_file_test {

using namespace halvorix::config;
using Strings = std::vector<std::string>;
using BackendMap = std::map<std::string, Backend>;

// On a failure the test is marked and an empty map comes back, so a later `.at()` throws instead
// of reading a backend that is not there.
BackendMap parse_ok(std::string_view text) {
  auto r = parse_backends_file(text);
  EXPECT_TRUE(r) << text << "\n=> " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : BackendMap{};
}

// Gives the full error text. Text that parsed by mistake yields "(read)", which matches no
// expected error.
std::string parse_err(std::string_view text) {
  auto r = parse_backends_file(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string("(read)") : r.error().to_string();
}

// A file of one backend named `b` whose entry is the given flow mapping body.
std::string one(std::string_view body) { return "backends:\n  b: {" + std::string(body) + "}\n"; }

// The shortest local backend that passes every check. It has no trailing comma, so rows that
// extend it begin with ", ".
constexpr const char* kLocal = "kind: local, run_as: ci, workdir: /w";

TEST(BackendsFile, ReadsLocalAndSsh) {
  // `here` uses unsafe_same_user in place of run_as, since a local backend must have one of the
  // two and may not have both.
  auto map = parse_ok(
      "backends:\n"
      "  here:\n"
      "    kind: local\n"
      "    unsafe_same_user: true\n"
      "    workdir: /srv/ci\n"
      "    env: {RUST_LOG: info, RUST_LOG: debug}\n"
      "    path: [/opt/bin]\n"
      "    commands: [cargo, g++]\n"
      "    cache: {url: 'https://cache.example', key_file: /etc/k}\n"
      "    control: {}\n"
      "  box:\n"
      "    kind: ssh\n"
      "    host: box.lan\n"
      "    ssh_command: [ssh, -p, '2222']\n"
      "    workdir: /home/ci\n"
      "    size: ~\n"
      "    control: {kp: 1, setpoint_secs: ~, pressure_setpoint: -5}\n"
      "  box:\n"
      "    kind: ssh\n"
      "    host: box2.lan\n"
      "    workdir: /home/ci\n");
  // Three entries are written but `box` appears twice, which leaves two names.
  ASSERT_EQ(map.size(), 2u);
  const Backend& here = map.at("here");
  EXPECT_EQ(here.kind, Kind::local);
  EXPECT_TRUE(here.enabled);
  // A local backend with no capacity stays at 0, while the ssh one below is given 1.
  EXPECT_EQ(here.capacity, 0u);
  EXPECT_EQ(here.slowness, 1.0);
  EXPECT_EQ(here.disk_pause, 80);
  EXPECT_EQ(here.billing, Billing::per_minute);
  // A repeated key in a free map such as `env` is allowed and the last value wins. A repeated
  // field of a record is an error, as the reading errors show.
  EXPECT_EQ(here.env, (std::map<std::string, std::string>{{"RUST_LOG", "debug"}}));
  EXPECT_EQ(here.cache->region, "auto");
  EXPECT_EQ(here.cache->paths, Strings{"target"});
  // An empty `control: {}` gives a Tuning full of defaults, which is not the same as no control at
  // all: `box` below has none.
  EXPECT_EQ(here.control, Tuning{});
  EXPECT_EQ(here.control->setpoint_secs, std::nullopt);
  // The later entry of a name replaces the earlier one whole.
  const Backend& box = map.at("box");
  EXPECT_EQ(box.host, "box2.lan");
  EXPECT_TRUE(box.ssh_command.empty());
  // The first `box` set control and ssh_command, and neither leaks into the second.
  EXPECT_EQ(box.control, std::nullopt);
  EXPECT_EQ(box.capacity, 1u);
}

TEST(BackendsFile, EntryDefaultsAndTuning) {
  // Reads the text without the checks: `a` has neither run_as nor workdir, and parse_backends_file
  // would refuse it. `{ec2: ~}` is the map spelling of a kind, and the numeric key 7 becomes the
  // name "7".
  auto read = read_backends_text(
      "backends:\n"
      "  a: {kind: local}\n"
      "  b: {kind: {ec2: ~}, size: ~, disk_pause: 0}\n"
      "  7: {kind: host, control: {kp: 1, urgent_weight: 12, setpoint_secs: ~, pressure_setpoint: -5}}\n");
  ASSERT_TRUE(read) << read.error().to_string();
  const Backend& a = read->backends.at("a");
  // Only the kind is set, so the comparison holds each default of the reader to the default of the
  // struct.
  Backend want;
  want.kind = Kind::local;
  EXPECT_EQ(a, want);
  EXPECT_EQ(read->backends.at("b").kind, Kind::ec2);
  EXPECT_EQ(read->backends.at("b").size, std::nullopt);
  EXPECT_EQ(read->backends.at("b").disk_pause, 0);
  // The null `setpoint_secs` in the text stays unset, so it needs no line here.
  Tuning t;
  t.kp = 1;
  t.urgent_weight = 12;
  t.pressure_setpoint = -5;
  EXPECT_EQ(read->backends.at("7").control, t);
  // An id is the field's place in the declared order, counted from 0: `kp` is third and gets 2,
  // and `overcommit` is the last of 17 and gets 16.
  for (const auto& [key, i] : {std::pair{"pressure_setpoint", 0}, {"kp", 2}, {"overcommit", 16}})
    EXPECT_EQ(tuning_field_id(key), i);
  // Names match by exact case.
  EXPECT_FALSE(tuning_field_id("Kp"));
}

TEST(BackendsFile, ReadingErrors) {
  // The names follow declared order, which is also the order the list form uses, so a new or moved
  // field changes both this text and what the lists mean.
  const std::string tuning_keys =
      "one of `pressure_setpoint`, `pressure_deadband`, `kp`, `ki`, `kd`, `d_filter_secs`, `kff`, `alpha`, "
      "`setpoint_secs`, `margin`, `floor_secs`, `deadband_secs`, `cpu_prior`, `min_grant_share`, `urgent_weight`, "
      "`memory_pressure_prior`, `overcommit`";
  // Forty names, one for each value the list form of a backend can hold.
  const std::string backend_keys =
      "one of `kind`, `enabled`, `host`, `ssh_command`, `prefix`, `run_as`, `unsafe_same_user`, `workdir`, "
      "`source`, `price_per_min`, `capacity`, `slowness`, `disk_gb`, `memory_gb`, `disk_pause`, `tools`, `path`, "
      "`env`, `commands`, `billing`, `min_billed_secs`, `prices`, `size`, `lifecycle`, `start_latency_secs`, "
      "`max_job_secs`, `limits`, `reference_price`, `key_file`, `key_secret`, `cli`, `api_url`, "
      "`fetch_token_file`, `binaries`, `max_cpu_pressure`, `control`, `cache`, `bundles`, `provider`, `services`";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "backends file: missing field `backends`"},
      {"# nothing yet\n", "backends file: missing field `backends`"},
      {"---\n", "backends file: missing field `backends` at line 2 column 1"},
      {"~\n", "backends file: invalid type: unit value, expected struct Backends at line 1 column 1"},
      {"backends: {}\nbackends: {}\n", "backends file: duplicate field `backends` at line 1 column 1"},
      {"hosts: {}\n", "backends file: unknown field `hosts`, expected `backends` at line 1 column 1"},
      {"backends: ~\n", "backends file: backends: invalid type: unit value, expected a map at line 1 column 11"},
      {"backends: [a]\n", "backends file: backends: invalid type: sequence, expected a map at line 1 column 11"},
      {"backends:\n  a:\n  b: {kind: local}\n", "backends file: backends.a: missing field `kind` at line 3 column 3"},
      {"backends:\n  a: ~\n",
       "backends file: backends.a: invalid type: unit value, expected struct Backend at line 2 column 6"},
      {one("kind: local, hostname: x"), "backends file: backends.b: unknown field `hostname`, expected " +
                                            backend_keys + " at line 2 column 6"},
      {one("kind: local, <<: {a: 1}"),
       "backends file: backends.b: unknown field `<<`, expected " + backend_keys + " at line 2 column 6"},
      {one("kind: local, env: {A: x}, env: {B: y}"),
       "backends file: backends.b: duplicate field `env` at line 2 column 6"},
      {one("kind: Local"),
       "backends file: backends.b: data did not match any variant of untagged enum Kind at line 2 column 6"},
      {one("kind: EC2"),
       "backends file: backends.b: data did not match any variant of untagged enum Kind at line 2 column 6"},
      {one("kind: !local"),
       "backends file: backends.b.kind: untagged and internally tagged enums do not support enum input at line 2 "
       "column 13"},
      {one("capacity: 0, kind: local"),
       "backends file: backends.b.capacity: capacity 0: a backend runs at least one check at line 2 column 17"},
      {one("kind: local, capacity: -1"),
       "backends file: backends.b.capacity: invalid value: integer `-1`, expected u32 at line 2 column 30"},
      {one("kind: local, capacity: 4294967296"),
       "backends file: backends.b.capacity: invalid value: integer `4294967296`, expected u32 at line 2 column 30"},
      {one("kind: local, disk_pause: 256"),
       "backends file: backends.b.disk_pause: invalid value: integer `256`, expected u8 at line 2 column 32"},
      {one("kind: local, billing: weekly"),
       "backends file: backends.b.billing: unknown variant `weekly`, expected one of `per_minute`, `per_hour_min`, "
       "`sunk` at line 2 column 29"},
      {one("kind: local, lifecycle: forever"),
       "backends file: backends.b.lifecycle: unknown variant `forever`, expected `persistent` or `ephemeral` at "
       "line 2 column 31"},
      {one("kind: local, ssh_command: ~"),
       "backends file: backends.b.ssh_command: invalid type: unit value, expected a sequence at line 2 column 33"},
      {one("kind: local, control: [1, 2, 3, 4, 5, 6, 7, 8, ~, 9, 10, 11, ~, 12, 13, 14, 15, 16]"),
       "backends file: backends.b.control: invalid length 18, expected struct Tuning with 17 elements at line 2 "
       "column 29"},
      {"backends:\n  a: []\n",
       "backends file: backends.a: invalid length 0, expected struct Backend with 40 elements at line 2 column 6"},
      {"backends:\n  a: [local, yes]\n",
       "backends file: backends.a[1]: invalid type: string \"yes\", expected a boolean at line 2 column 14"},
      {"backends:\n  a: [local, true, ~, [], [], ~, false, '', ~, 0, 0]\n",
       "backends file: backends.a[10]: capacity 0: a backend runs at least one check at line 2 column 51"},
      {one("kind: local, control: {Kp: 1}"),
       "backends file: backends.b.control: unknown field `Kp`, expected " + tuning_keys + " at line 2 column 29"},
      {one("kind: local, control: {kp: 1, kp: 2}"),
       "backends file: backends.b.control: duplicate field `kp` at line 2 column 29"},
      {one("kind: local, control: {kp: ~}"),
       "backends file: backends.b.control.kp: invalid type: unit value, expected f64 at line 2 column 34"},
      {one("kind: local, control: {kp: '1'}"),
       "backends file: backends.b.control.kp: invalid type: string \"1\", expected f64 at line 2 column 34"},
      {one("kind: local, cache: {url: 'https://c'}"),
       "backends file: backends.b.cache: missing field `key_file` at line 2 column 27"},
  };
  // The whole text is compared, path and position included, so a change in wording or in where an
  // error is raised fails the row.
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text), c.want) << c.text;
}

// A list has no names to check against: a value's place alone says which field it is. Moving a
// field in the record would silently change the meaning of lists already written.
TEST(BackendsFile, AnEntryAndItsPartsMayBeWrittenAsTheListOfTheirValues) {
  // The two values "ssh" and false: a disabled ssh backend, every other
  // field at its default.
  auto box = halvorix::base::from_yaml<Backend>("[ssh, false]\n");
  ASSERT_TRUE(box) << box.error().to_string();
  Backend want;
  want.kind = Kind::ssh;
  want.enabled = false;
  EXPECT_EQ(*box, want);

  // The eight values of `box` are kind, enabled, host, ssh_command, prefix, run_as,
  // unsafe_same_user and workdir. The parts of `here` stop early and leave the rest at defaults.
  // It uses unsafe_same_user because tools are refused together with run_as on a local backend.
  auto map = parse_ok(
      "backends:\n"
      "  box: [ssh, false, box.lan, [], [], ~, false, /w]\n"
      "  here:\n"
      "    kind: local\n"
      "    unsafe_same_user: true\n"
      "    workdir: /w\n"
      "    tools: {node: [n, f, NODE]}\n"
      "    limits: [2]\n"
      "    control: [60]\n"
      "    cache: ['https://c', auto, /k]\n");
  EXPECT_FALSE(map.at("box").enabled);
  EXPECT_EQ(map.at("box").host, "box.lan");
  EXPECT_EQ(map.at("box").workdir, "/w");
  const Backend& here = map.at("here");
  // The fourth value of a tool may be left out and is then empty.
  EXPECT_EQ(here.tools.at("node"), (Tool{"n", "f", "NODE", ""}));
  EXPECT_EQ(here.limits->concurrency, 2u);
  // The single 60 goes to the first tuning field, and `kp`, the third, keeps its default.
  EXPECT_EQ(here.control->pressure_setpoint, 60.0);
  EXPECT_EQ(here.control->kp, 0.5);
  EXPECT_EQ(here.cache->key_file, "/k");
  EXPECT_EQ(here.cache->paths, Strings{"target"});

  // Every field, in order, then one value too many.
  const std::string forty =
      "[local, true, ~, [], [], ~, false, '', ~, 0, 1, 1, 0, 0, 80, {}, [], {}, [], per_minute, 0, {}, ~, ~, ~, 0, ~, "
      "0, ~, ~, ~, ~, ~, {}, ~, ~, ~, ~, ~, {}";
  // Counting along, capacity is the eleventh value and is written as 1, since a written 0 would be
  // refused.
  auto all = halvorix::base::from_yaml<Backend>(forty + "]\n");
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->capacity, 1u);
  // One value too many is an error even when it is null, and the reported length is that of the
  // whole list.
  auto over = halvorix::base::from_yaml<Backend>(forty + ", ~]\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "invalid length 41, expected struct Backend with 40 elements at line 1 column 1");
  // Two values stop short of `env`, the third and a required field, so the list is too short,
  // although three values would do.
  EXPECT_EQ(parse_err(one("kind: local, tools: {node: [n, f]}")),
            "backends file: backends.b.tools.node: invalid length 2, expected struct Tool with 4 elements at line 2 "
            "column 34");
}

TEST(BackendsFile, BackendChecks) {
  // Built once here because the hint on making the user comes from check_user_how, so the test
  // follows that text instead of copying it.
  const std::string run_as_long =
      "backend `b` is local and names no run_as: checks never run as the daemon's own user, where they could read "
      "its key, tokens and secrets. Name the unprivileged user they run as (`run_as: halvorix-check`: " +
      check_user_how("halvorix-check") + ")";
  // 64 hex digits, the shortest and longest a sha256 may be. Rows below drop one digit or swap one
  // for `g` to break each half of the rule.
  const std::string sha = std::string(64, 'a');
  struct Case {
    std::string body;
    // Rows with an error give the first one found, so a body should break a single rule unless the
    // order of the checks is what it tests.
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {kLocal, ""},
      {"kind: local, workdir: /w", run_as_long},
      {"kind: local, unsafe_same_user: true, workdir: /w", ""},
      {"kind: local, run_as: ci, unsafe_same_user: true, workdir: /w",
       "backend `b`: run_as or unsafe_same_user, not both"},
      {"kind: local, run_as: root, workdir: /w", "backend `b`: run_as `root` is not an unprivileged user name"},
      {"kind: local, run_as: 9ci, workdir: /w", "backend `b`: run_as `9ci` is not an unprivileged user name"},
      {"kind: local, run_as: " + std::string(33, 'a') + ", workdir: /w",
       "backend `b`: run_as `" + std::string(33, 'a') + "` is not an unprivileged user name"},
      {"kind: local, run_as: 'halvorix-{tenant}', workdir: /w", ""},
      {"kind: local, run_as: ci, workdir: /w, tools: {node: {key: n, env: NODE}}",
       "backend `b`: a tool's fetch holds the daemon's credential and cannot run as `ci`: install the tool on the "
       "host and name its dir in `path`"},
      {"kind: local, run_as: ci, workdir: ' '", "backend `b` names no workdir"},
      {"kind: local, run_as: ci, workdir: /w, ssh_command: [ssh]",
       "backend `b`: `ssh_command` is the ssh client and its options, on an ssh backend"},
      {"kind: ssh, host: h, workdir: /w, ssh_command: [ssh, ' ']",
       "backend `b`: `ssh_command` is the ssh client and its options, on an ssh backend"},
      {"kind: ssh, workdir: /w", "backend `b` is ssh and names no host"},
      {"kind: ssh, host: h, workdir: /w, run_as: ci", "backend `b`: run_as and unsafe_same_user are for a local backend"},
      {"kind: host, run_as: ci, workdir: /w", "backend `b` is a pull host and names no host id"},
      {"kind: host, host: h1, workdir: /w",
       "backend `b` is a pull host and names no run_as: its checks run as each tenant's own user there"},
      {"kind: host, host: h1, run_as: ci, workdir: /w, prefix: [nice]",
       "backend `b`: a pull host takes no prefix, source or tools: the install delivers the commits over its "
       "connection"},
      {"kind: host, host: h1, run_as: ci, workdir: /w, unsafe_same_user: true",
       "backend `b`: run_as and unsafe_same_user are for a local backend"},
      {"kind: host, host: h1, run_as: Ci, workdir: /w", "backend `b`: run_as `Ci` is not an unprivileged user name"},
      {std::string(kLocal) + ", path: ['  ']", "backend `b`: `  ` is not a PATH directory"},
      {std::string(kLocal) + ", path: ['/a:/b']", "backend `b`: `/a:/b` is not a PATH directory"},
      {std::string(kLocal) + ", path: [\"/a\\n\"]", "backend `b`: `/a\n` is not a PATH directory"},
      {std::string(kLocal) + ", env: {PATH: /x}", "backend `b`: `PATH` cannot be set here (PATH is `path:`)"},
      {std::string(kLocal) + ", env: {HALVORIX_X: 1}", "backend `b`: `HALVORIX_X` cannot be set here (PATH is `path:`)"},
      {std::string(kLocal) + ", env: {9X: 1}", "backend `b`: `9X` cannot be set here (PATH is `path:`)"},
      {std::string(kLocal) + ", commands: [-rf]", "backend `b`: `-rf` is not a command name"},
      {std::string(kLocal) + ", services: {db: {canary: ' ', restart: r}}",
       "backend `b`: service `db` needs a canary, a restart and canary_secs above 0"},
      {std::string(kLocal) + ", services: {db: {canary: c, restart: r, canary_secs: 0}}",
       "backend `b`: service `db` needs a canary, a restart and canary_secs above 0"},
      {"kind: brindlow, services: {db: {canary: c, restart: r}}",
       "backend `b`: a fresh runner per job shares no service between jobs"},
      {"kind: brindlow, lifecycle: persistent, services: {db: {canary: c, restart: r}}", ""},
      {"kind: brindlow, max_job_secs: 29", "backend `b`: max_job_secs is 30 to 7200 on brindlow"},
      {"kind: brindlow, max_job_secs: 7201", "backend `b`: max_job_secs is 30 to 7200 on brindlow"},
      {"kind: brindlow, max_job_secs: 30", ""},
      {"kind: brindlow, max_job_secs: 7200", ""},
      {"kind: brindlow, size: huge", "backend `b`: size `huge` is not small, medium, large or xlarge"},
      {"kind: brindlow, api_url: 'http://localhost:8080/'", ""},
      {"kind: brindlow, api_url: 'http://[::1]:9000/v1'", ""},
      {"kind: brindlow, api_url: 'http://runners.example//'",
       "backend `b`: api_url `http://runners.example` is https (plain http only to this machine)"},
      {"kind: brindlow, api_url: 'HTTPS://runners.example'",
       "backend `b`: api_url `HTTPS://runners.example` is https (plain http only to this machine)"},
      {"kind: brindlow, tools: {node: {key: n, env: NODE}}",
       "backend `b` is ephemeral: tools need a backend that keeps them"},
      {"kind: brindlow, binaries: {jq: {url: 'https://x/jq', sha256: " + sha + "}}", ""},
      {"kind: brindlow, binaries: {'j q': {url: 'https://x/jq', sha256: " + sha + "}}",
       "backend `b`: binaries: `j q` is not a command name"},
      {"kind: brindlow, binaries: {jq: {url: 'ftp://x/jq', sha256: " + sha + "}}",
       "backend `b`: binaries: `jq`'s url is http(s)"},
      {"kind: brindlow, binaries: {jq: {url: 'https://x/jq', sha256: " + sha.substr(1) + "}}",
       "backend `b`: binaries: `jq`'s sha256 is 64 hex digits"},
      {"kind: brindlow, binaries: {jq: {url: 'https://x/jq', sha256: g" + sha.substr(1) + "}}",
       "backend `b`: binaries: `jq`'s sha256 is 64 hex digits"},
      {std::string(kLocal) + ", binaries: {jq: {url: 'https://x/jq', sha256: " + sha + "}}",
       "backend `b`: binaries are for an ephemeral backend's runners"},
      {"kind: ec2", "backend `b`: its machines are set in its `provider:` block"},
      {std::string(kLocal) + ", provider: {instance_types: [c7]}", "backend `b`: `provider:` is a machines backend's"},
      {std::string(kLocal) + ", price_per_min: -0.01", "backend `b`: a price is dollars, 0 or more"},
      {std::string(kLocal) + ", prices: {large: .nan}", "backend `b`: a price is dollars, 0 or more"},
      {std::string(kLocal) + ", reference_price: .inf", "backend `b`: a price is dollars, 0 or more"},
      {std::string(kLocal) + ", price_per_min: -0.0", ""},
      {std::string(kLocal) + ", cache: {url: 's3://c', key_file: k}",
       "backend `b`: the cache url is http(s), or file:// for a dir every runner mounts"},
      {std::string(kLocal) + ", cache: {url: 'file:///mnt/cache', key_file: k}", ""},
  };
  for (const auto& c : cases) {
    // For a passing row the check is inside parse_ok, which prints the text and the error if the
    // body is refused.
    if (c.want.empty()) parse_ok(one(c.body));
    else EXPECT_EQ(parse_err(one(c.body)), c.want) << c.body;
  }
}

TEST(BackendsFile, CapacityDefaults) {
  // No runner limit appears in `runners`, a concurrency of 0 in `capped` and of 10 in `ten`, while
  // `given` sets its capacity outright.
  auto map = parse_ok(
      "backends:\n"
      "  here: {kind: local, run_as: ci, workdir: /w}\n"
      "  box: {kind: ssh, host: h, workdir: /w}\n"
      "  runners: {kind: brindlow}\n"
      "  capped: {kind: brindlow, limits: {concurrency: 0}}\n"
      "  ten: {kind: brindlow, limits: {concurrency: 10}}\n"
      "  given: {kind: brindlow, capacity: 3}\n"
      "  joined: {kind: host, host: h1, run_as: ci, workdir: /w}\n");
  // For brindlow a written capacity wins, then the concurrency limit, raised to at least 1, and
  // without either it is 80. Local and pull host backends stay at 0, and ssh gets 1.
  const std::pair<const char*, uint32_t> want[] = {{"here", 0},  {"box", 1},   {"runners", 80}, {"capped", 1},
                                                   {"ten", 10},  {"given", 3}, {"joined", 0}};
  for (const auto& [name, cap] : want) EXPECT_EQ(map.at(name).capacity, cap) << name;
}

// Reads a settings block alone, without a backend around it or any check. On a failure the test is
// marked and default settings come back, so the caller can go on.
Settings provider(std::string_view yaml) {
  auto s = halvorix::base::from_yaml<Settings>(yaml);
  EXPECT_TRUE(s) << yaml << "\n=> " << (s ? "" : s.error().to_string());
  return s ? *s : Settings{};
}

TEST(BackendsFile, ProviderChecks) {
  // Passes every check, so a row that appends one setting to it tests that setting alone. Rows
  // about the region, image, ssh sources or machine types write out their own body.
  const std::string good = "region: eu-west-1, ami: ami-1, ssh_from: auto, instance_types: [c7g]";
  struct Case {
    std::string body;
    // The backend's size, handed in beside the settings because `instance_types` may be a map by
    // size.
    std::string size;
    std::string want;
  };
  // Some rows break two rules to fix the order: with both `region` and `regions`, that error comes
  // before the one for the empty `instance_types`. A region code may have 255 characters but not
  // 256. An address block needs a complete address and a prefix length in range: `/+8` is taken,
  // while `/-8`, a missing prefix, three octets and 129 are not. With several regions only the
  // `resolve:ssm:` start of the image is required, so nothing after the colon still passes. The
  // spot price cap must be above 0, but an on-demand price may be 0.
  const Case cases[] = {
      {good, "large", ""},
      {"instance_types: [c7g]", "large", "provider names a region, or regions"},
      {"region: a, regions: [b], instance_types: []", "large", "provider names a region or regions, not both"},
      {"region: 'eu west', ami: a, ssh_from: auto, instance_types: [c]", "large", "provider.region is a region code"},
      {"region: " + std::string(256, 'a') + ", instance_types: [c]", "large", "provider.region is a region code"},
      {"region: " + std::string(255, 'a') + ", ami: a, ssh_from: auto, instance_types: [c]", "large", ""},
      {"regions: [], instance_types: [c]", "large", "provider.regions names at least one region, or is `any`"},
      {"regions: ['eu 1'], instance_types: [c]", "large", "`eu 1` is not a region code"},
      {"region: r, exclude_regions: [x!], instance_types: [c]", "large", "`x!` is not a region code"},
      {"region: r, ssh_from: auto, instance_types: [c]", "large", "provider names an ami or a launch_template"},
      {"regions: any, ami: 'resolve:ssm:', ssh_from: auto, instance_types: [c]", "large", ""},
      {"regions: any, ami: 'resolve:ssm', ssh_from: auto, instance_types: [c]", "large",
       "with regions, the image is named so it resolves in each: `ami: resolve:ssm:<public parameter>`"},
      {"regions: any, ami: 'resolve:ssm:x', subnets: [s], ssh_from: auto, instance_types: [c]", "large",
       "with regions, each region's default subnets and the group the backend keeps are used: name no subnets or "
       "security_groups"},
      {"regions: any, ami: 'resolve:ssm:x', instance_types: [c]", "large",
       "provider names security_groups, or ssh_from for the group it keeps"},
      {"region: r, ami: a, security_groups: [sg-1], instance_types: [c]", "large", ""},
      {"region: r, ami: a, instance_types: [c]", "large",
       "provider names security_groups, or ssh_from for the group it keeps"},
      {"region: r, ami: a, ssh_from: ['203.0.113.7/32', '2001:db8::/64', '10.0.0.0/+8'], instance_types: [c]",
       "large", ""},
      {"region: r, ami: a, ssh_from: ['203.0.113.7/129'], instance_types: [c]", "large",
       "provider.ssh_from is `auto` or address blocks (`203.0.113.7/32`)"},
      {"region: r, ami: a, ssh_from: [], instance_types: [c]", "large",
       "provider.ssh_from is `auto` or address blocks (`203.0.113.7/32`)"},
      {"region: r, ami: a, ssh_from: ['10.0.0/8'], instance_types: [c]", "large",
       "provider.ssh_from is `auto` or address blocks (`203.0.113.7/32`)"},
      {"region: r, ami: a, ssh_from: ['10.0.0.1/-8'], instance_types: [c]", "large",
       "provider.ssh_from is `auto` or address blocks (`203.0.113.7/32`)"},
      {"region: r, ami: a, ssh_from: ['10.0.0.1'], instance_types: [c]", "large",
       "provider.ssh_from is `auto` or address blocks (`203.0.113.7/32`)"},
      {good + ", endpoint: 'http://'", "large", "provider.endpoint is an http(s) URL"},
      {good + ", endpoint: 'http://x?y'", "large", "provider.endpoint is an http(s) URL"},
      {good + ", endpoint: 'https://e'", "large", ""},
      {good + ", max_instances: 0", "large", "provider.max_instances is above 0"},
      {"region: r, ami: a, ssh_from: auto, instance_types: {small: [t4g]}", "large",
       "provider.instance_types has no types for size `large`"},
      {"region: r, ami: a, ssh_from: auto, instance_types: {small: []}", "small",
       "provider.instance_types has no types for size `small`"},
      {"region: r, ami: a, ssh_from: auto, instance_types: {small: [t4g]}", "small", ""},
      {"region: r, ami: a, ssh_from: auto, instance_types: []", "large",
       "provider.instance_types names at least one family or type"},
      {"region: r, ami: a, ssh_from: auto, instance_types: ['c7 g']", "large", "`c7 g` is not an id"},
      {good + ", root_device: 'dev xvda'", "large", "`dev xvda` is not an id"},
      {good + ", ssh_user: ec2.user", "large", "provider.ssh_user is a user name"},
      {good + ", ssh_user: ''", "large", "provider.ssh_user is a user name"},
      {good + ", max_spot_price: 0", "large", "provider.max_spot_price is dollars an hour above 0, or on_demand"},
      {good + ", max_spot_price: on_demand, on_demand_prices: {c7g: 0}", "large", ""},
      {good + ", on_demand_prices: {c7g: -1}", "large", "a price or a prior is a number, 0 or more"},
      {good + ", deadman_secs: 179", "large",
       "provider.deadman_secs is 180 or more (its watchdog looks every minute, and the reaper pings every few)"},
      {good + ", deadman_secs: 180, idle_shutdown_secs: 1", "large", ""},
      {good + ", idle_shutdown_secs: 0", "large", "provider.idle_shutdown_secs is above 0"},
  };
  for (const auto& c : cases) {
    // The body gets its braces here, which makes it a flow mapping. The name "m" appears only as
    // the prefix of the error.
    auto st = check_provider_settings(provider("{" + c.body + "}"), "m", c.size);
    // Passing rows also print the error they met, as the body alone would not say which rule
    // refused it.
    if (c.want.empty()) EXPECT_TRUE(st) << c.body << " => " << st.error().to_string();
    else EXPECT_EQ(st ? std::string("(passed)") : st.error().to_string(), "backend `m`: " + c.want) << c.body;
  }
  // The backends file hands the backend's size, or "large", and returns the error unchanged.
  EXPECT_EQ(parse_err(one("kind: ec2, size: small, provider: {region: r, ami: a, ssh_from: auto, "
                          "instance_types: {large: [c]}}")),
            "backend `b`: provider.instance_types has no types for size `small`");
  // No size is given here, so the settings are checked for "large". A plain list of types is not
  // keyed by size and passes.
  parse_ok(one("kind: ec2, provider: {" + good + "}"));
}

TEST(BackendsFile, DerivedValues) {
  Backend runners;
  runners.kind = Kind::brindlow;
  // Without a size of its own, a brindlow backend is small and a local one large.
  EXPECT_EQ(backend_size(runners), "small");
  EXPECT_EQ(backend_price_per_min(runners), 0.0025);
  EXPECT_TRUE(backend_price_known(runners));
  EXPECT_EQ(backend_api_url(runners), kRunnerServiceApiRoot);
  // Given prices are laid over the built-in ones: `small` is replaced and `huge` added to the four
  // existing sizes, making five.
  runners.prices = {{"small", 0.003}, {"huge", 1.0}};
  EXPECT_EQ(backend_price_per_min(runners), 0.003);
  EXPECT_EQ(backend_prices(runners).size(), 5u);
  // A price of 0 means "not known" for a brindlow size.
  runners.prices = {{"small", 0}};
  EXPECT_FALSE(backend_price_known(runners));

  Backend here;
  here.kind = Kind::local;
  here.price_per_min = 0.5;
  EXPECT_EQ(backend_size(here), "large");
  EXPECT_EQ(backend_price_per_min(here), 0.5);
  // For a local backend 0 is a real price, free, so it counts as known, unlike the 0 above.
  here.price_per_min = 0;
  EXPECT_TRUE(backend_price_known(here));

  Backend ec2;
  ec2.kind = Kind::ec2;
  ec2.size = "medium";
  // EC2 has a price here only for `medium`. The next size, `xlarge`, is not in the map and so has
  // no known price.
  ec2.prices = {{"medium", 0.07}};
  EXPECT_EQ(backend_price_per_min(ec2), 0.07);
  ec2.size = "xlarge";
  EXPECT_FALSE(backend_price_known(ec2));

  here.cache = Cache{};
  here.cache->url = "https://c";
  EXPECT_TRUE(backend_cache(here));
  // The flag hides the cache from backend_cache while the settings stay in the record.
  here.cache_off = true;
  EXPECT_FALSE(backend_cache(here));

  // The map holds copies, so the changes below do not touch `here` and `runners`.
  BackendMap map = {{"a", here}, {"b", runners}};
  map.at("b").enabled = false;
  map.at("a").unsafe_same_user = true;
  // `b` was switched off above, which leaves `a`.
  EXPECT_EQ(enabled_backends(map).size(), 1u);
  EXPECT_EQ(local_unsafe_backend_names(map), Strings{"a"});
  // `a` is listed although cache_off is set, so the names come from the cache settings and not
  // from backend_cache.
  EXPECT_EQ(cached_backend_names(map), Strings{"a"});
  // The copy in the map was given a cache, and none is left once the names have been taken. Code
  // that still needs the settings has to read them first.
  EXPECT_FALSE(map.at("a").cache);
}

TEST(BackendsFile, TenantBinding) {
  // Names are kept as they are while they fit in 32 bytes: the prefix `halvorix-check-` takes 15,
  // which leaves 17 for the tenant.
  EXPECT_EQ(check_user_name("acme"), "halvorix-check-acme");
  EXPECT_EQ(check_user_name("abcdefghijklmnopq"), "halvorix-check-abcdefghijklmnopq");  // 32 bytes
  // Eighteen letters would make 33 bytes, so the name is shortened to 15 + 4 + 1 + 12 = 32.
  std::string long_name = check_user_name("abcdefghijklmnopqr");
  EXPECT_EQ(long_name.size(), 32u);  // prefix, four characters, "_", twelve hex digits
  EXPECT_TRUE(long_name.starts_with("halvorix-check-abcd_")) << long_name;
  // The first four characters are `abc-`. The dash at the cut is dropped, giving 15 + 3 + 1 + 12 =
  // 31 bytes.
  std::string dashed = check_user_name("abc-defghijklmnopqr");
  EXPECT_TRUE(dashed.starts_with("halvorix-check-abc_")) << dashed;
  EXPECT_EQ(dashed.size(), 31u);
  // Both names start with the same four letters, so the digits at the end must differ, or two
  // tenants would share one user.
  EXPECT_NE(long_name, check_user_name("abcdefghijklmnopqrs"));
  // The shortened form still has to pass the rule for user names, underscore and digits included.
  EXPECT_TRUE(is_unprivileged_user_name(long_name));

  // Four shapes: the placeholder in run_as alone, in both run_as and workdir, in neither, and a
  // pull host.
  auto map = parse_ok(
      "backends:\n"
      "  shared: {kind: local, run_as: 'ci-{tenant}', workdir: /srv/checks/}\n"
      "  nested: {kind: local, run_as: 'ci-{tenant}', workdir: '/srv/{tenant}/w'}\n"
      "  plain: {kind: local, run_as: ci, workdir: /srv/checks}\n"
      "  joined: {kind: host, host: h1, run_as: ci, workdir: /w}\n");
  Backend acme = backend_for_tenant(map.at("shared"), "acme");
  // Only run_as had `{tenant}`, so the tenant gets a directory of its own below workdir, and the
  // slash already at the end is not doubled.
  EXPECT_EQ(acme.workdir, "/srv/checks/acme");
  EXPECT_EQ(acme.run_as, "ci-acme");
  EXPECT_EQ(acme.bound_tenant, "acme");
  // Moving a bound backend to another tenant replaces the old tenant's part. Binding again on top
  // would give `/srv/checks/acme/beta`.
  auto beta = rebind_backend(acme, "beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->workdir, "/srv/checks/beta");
  EXPECT_EQ(beta->run_as, "ci-beta");
  EXPECT_EQ(beta->bound_tenant, "beta");
  // A workdir with its own placeholder is filled in and gets nothing appended.
  EXPECT_EQ(backend_for_tenant(map.at("nested"), "acme").workdir, "/srv/acme/w");

  // Without a placeholder, user and directory stay shared by all tenants. There is no tenant part
  // to swap, so rebinding gives nothing, and callers must handle that.
  Backend plain = backend_for_tenant(map.at("plain"), "acme");
  EXPECT_EQ(plain.workdir, "/srv/checks");
  EXPECT_EQ(plain.run_as, "ci");
  EXPECT_FALSE(rebind_backend(plain, "beta"));
  // On a pull host the run_as in the file is replaced by the tenant's own check user, even though
  // `ci` holds no placeholder.
  EXPECT_EQ(backend_for_tenant(map.at("joined"), "acme").run_as, "halvorix-check-acme");
}

TEST(BackendsFile, UrlAndUserRules) {
  const std::pair<const char*, bool> urls[] = {
      {"https://x", true},          {"http://localhost:8080/", true},   {"http://127.0.0.1", true},
      {"http://[::1]:9000", true},  {"http://[::1]", true},             {"http://localhost?x", true},
      {"http://example.com", false}, {"HTTP://localhost", false},       {"http://localhost.evil", false},
      {"http://u@localhost", false}, {"http://[::1]evil:1", false},     {"ftp://localhost", false},
  };
  for (const auto& [url, want] : urls) EXPECT_EQ(is_https_or_loopback_url(url), want) << url;
  // `root` is made of allowed characters and is refused by name. The others fail on form: empty,
  // an upper-case letter, or a digit at the start.
  const std::pair<const char*, bool> users[] = {
      {"ci", true}, {"_ci", true}, {"ci-1.x_y", true}, {"root", false}, {"", false}, {"Ci", false}, {"1ci", false},
  };
  for (const auto& [user, want] : users) EXPECT_EQ(is_unprivileged_user_name(user), want) << user;
}

TEST(BackendsFile, SwitchingOnAndOff) {
  // `here` has `enabled` as its second of four keys and `box` has none, so the edits below can
  // remove, add or keep the key.
  const std::string text =
      "# the operator's notes\n"
      "backends:\n"
      "  here:\n"
      "    kind: local\n"
      "    enabled: false\n"
      "    run_as: ci\n"
      "    workdir: /w\n"
      "  box: {kind: ssh, host: h, workdir: /w}\n";
  // Switching on removes the key instead of writing `true`, since a backend is enabled by default.
  auto on = set_backend_enabled(text, "here", true);
  ASSERT_TRUE(on) << on.error().to_string();
  // The entry's last key takes the removed key's place.
  auto tree = halvorix::base::yaml_value_from_text(*on);
  ASSERT_TRUE(tree);
  // Refers into `tree`, which is assigned again below, so `here` must not be used after that
  // point.
  const auto& here = *tree->find("backends")->find("here");
  // The keys were kind, enabled, run_as, workdir. With `enabled` gone, workdir moves into its
  // place and run_as stays last.
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(here.key(1).str(), "workdir");
  EXPECT_TRUE(parse_ok(*on).at("here").enabled);

  auto off = set_backend_enabled(text, "box", false);
  ASSERT_TRUE(off) << off.error().to_string();
  tree = halvorix::base::yaml_value_from_text(*off);
  const auto& box = *tree->find("backends")->find("box");
  // A key that was not there is added at the end of the entry.
  EXPECT_EQ(box.key(box.size() - 1).str(), "enabled");
  EXPECT_FALSE(parse_ok(*off).at("box").enabled);
  // Off again keeps the key where it stands.
  auto again = set_backend_enabled(text, "here", false);
  ASSERT_TRUE(again);
  tree = halvorix::base::yaml_value_from_text(*again);
  // Here `enabled` was already false, so it is still the second key.
  EXPECT_EQ(tree->find("backends")->find("here")->key(1).str(), "enabled");

  // A name that is not there gives the same error whether the entry is missing or the file has no
  // `backends` at all.
  EXPECT_EQ(set_backend_enabled(text, "gone", true).error().to_string(), "no backend `gone`");
  EXPECT_EQ(set_backend_enabled("other: 1\n", "here", true).error().to_string(), "no backend `here`");
  // A repeated name stops the edit, although plain reading accepts it and keeps the later entry.
  EXPECT_EQ(set_backend_enabled("backends: {a: {kind: local}, a: {kind: ssh}}\n", "a", true).error().to_string(),
            "backends file: backends: duplicate entry with key \"a\" at line 1 column 11");
  // A file that would not read afterwards is refused, and no text given.
  EXPECT_EQ(set_backend_enabled("backends: {a: {kind: local, workdir: /w}}\n", "a", false).error().message(),
            "backend `a` is local and names no run_as: checks never run as the daemon's own user, where they could "
            "read its key, tokens and secrets. Name the unprivileged user they run as (`run_as: halvorix-check`: " +
                check_user_how("halvorix-check") + ")");
}

TEST(BackendsFile, TenantRules) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Tenants are held to more than the file's own checks. What is refused would use this host: its
  // files, its credentials, its processes or its outgoing requests. `key_secret` gives the name of
  // a secret and not its value, and without it even a plain brindlow backend is refused.
  const Case cases[] = {
      {"kind: brindlow, key_secret: RUNNERS", ""},
      {kLocal, "a tenant brings compute off this machine (a fresh runner per job); a local or ssh backend is the "
               "operator's"},
      {"kind: ssh, host: h, workdir: /w", "a tenant brings compute off this machine (a fresh runner per job); a "
                                          "local or ssh backend is the operator's"},
      {"kind: ec2, provider: {region: r, ami: a, ssh_from: auto, instance_types: [c]}",
       "machines are reached with this host's credentials and key file: the operator's alone"},
      {"kind: host, host: h1, run_as: ci, workdir: /w",
       "a machine of yours joins with `halvorix host join` and a join token, not in a backends file"},
      {"kind: brindlow", "its key is a secret of yours (`set_secret`), named by `key_secret`"},
      {"kind: brindlow, key_secret: K, cli: /bin/x",
       "key_file, cli, cache and bundles name this machine's files: the operator's alone"},
      {"kind: brindlow, key_secret: K, api_url: 'https://x'",
       "api_url is a URL this machine requests: the operator's alone"},
      {"kind: brindlow, key_secret: K, prefix: [nice]",
       "prefix and source run or read on this machine: the operator's alone"},
  };
  for (const auto& c : cases) {
    // Each body must first pass the ordinary checks in parse_ok. If it did not, an empty map would
    // arrive here and the tenant rules would have nothing to judge.
    auto st = check_tenant_backends(parse_ok(one(c.body)));
    if (c.want.empty()) EXPECT_TRUE(st) << c.body;
    else EXPECT_EQ(st ? std::string("(passed)") : st.error().to_string(), "backend `b`: " + c.want) << c.body;
  }
}

TEST(BackendsFile, JsonRoundTrip) {
  // Sets nested records as well, so that control and cache have to survive the trip along with the
  // plain fields.
  auto map = parse_ok(one("kind: brindlow, control: {kp: 2}, cache: {url: 'https://c', key_file: k}"));
  std::string json = halvorix::base::to_json(map.at("b"));
  // By now capacity has been filled in as 80, so the number written out does not meet the rule
  // that refuses a written 0 on reading.
  auto back = halvorix::base::from_json<Backend>(json);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << json;
  EXPECT_EQ(*back, map.at("b"));
  // Fields are written in declared order, with `kind` first.
  EXPECT_TRUE(json.starts_with("{\"kind\":\"brindlow\"")) << json;
}

}  // namespace backends_file_test
