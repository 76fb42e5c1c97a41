/*
 * Turns backends and the records inside them into JSON for answers. The entry for a map of
 * backends runs the single-backend writer over it, and that writer builds one object key by key,
 * handing nested records to writers of their own. What is unset or empty is left out for some keys
 * and written as null or an empty container for others, so changing one form for the other changes
 * what a reader of the answer sees. The records are only read.
 */
#include "config/backend_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"

namespace halvorix::config {

namespace detail_backend_json {

using nlohmann::json;

// Null keeps the key in the answer and tells an unset text from an empty one.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// A map of records, each written by its own writer.
template <class T, class F>
Result<json> map_of(const std::map<std::string, T>& m, F&& write) {
  // Begun as an object so that an empty map comes out as {}; a json made without a value would be
  // null.
  json out = json::object();
  for (const auto& [name, v] : m) {
    HX_ASSIGN(json one, write(v));
    out[name] = std::move(one);
  }
  return out;
}

}  // namespace detail_backend_json

Result<nlohmann::json> service_to_json(const Service& s) {
  // Each inner pair begins with a string, which is what makes nlohmann read the outer list as an
  // object and not an array. The other writers rest on the same rule.
  return nlohmann::json{{"canary", s.canary}, {"restart", s.restart}, {"canary_secs", s.canary_secs}};
}

Result<nlohmann::json> binary_to_json(const Binary& b) {
  nlohmann::json out{{"url", b.url}, {"sha256", b.sha256}};
  // Without a path the key is missing, not null.
  if (b.path) out["path"] = *b.path;
  return out;
}

Result<nlohmann::json> cache_to_json(const Cache& c) {
  return nlohmann::json{{"url", c.url}, {"region", c.region}, {"key_file", c.key_file}, {"keys", c.keys}, {"paths", c.paths}};
}

Result<nlohmann::json> bundles_to_json(const Bundles& b) {
  return nlohmann::json{{"url", b.url}, {"region", b.region}, {"key_file", b.key_file}};
}

Result<nlohmann::json> tuning_to_json(const Tuning& t) {
  namespace d = detail_backend_json;
  // An unset setpoint_secs or cpu_prior still writes its key, as null, so that it differs from a
  // stated 0.
  return nlohmann::json{{"pressure_setpoint", t.pressure_setpoint},
                        {"pressure_deadband", t.pressure_deadband},
                        {"kp", t.kp},
                        {"ki", t.ki},
                        {"kd", t.kd},
                        {"d_filter_secs", t.d_filter_secs},
                        {"kff", t.kff},
                        {"alpha", t.alpha},
                        {"setpoint_secs", d::optional_number(t.setpoint_secs)},
                        {"margin", t.margin},
                        {"floor_secs", t.floor_secs},
                        {"cpu_prior", d::optional_number(t.cpu_prior)},
                        {"min_grant_share", t.min_grant_share},
                        {"urgent_weight", t.urgent_weight},
                        {"memory_pressure_prior", t.memory_pressure_prior},
                        {"overcommit", t.overcommit}};
}

Result<nlohmann::json> tool_to_json(const Tool& t) {
  return nlohmann::json{{"key", t.key}, {"fetch", t.fetch}, {"env", t.env}, {"path", t.path}};
}

Result<nlohmann::json> backend_to_json(const Backend& b) {
  namespace d = detail_backend_json;
  using nlohmann::json;
  // nlohmann's json keeps an object's keys sorted, so the order of the assignments below does not
  // show in the answer.
  json o = json::object();
  o["kind"] = std::string(kind_word(b.kind));
  o["enabled"] = b.enabled;
  o["host"] = d::optional_text(b.host);
  if (!b.ssh_command.empty()) o["ssh_command"] = b.ssh_command;
  // Written even when empty, as [], unlike ssh_command just above.
  o["prefix"] = b.prefix;
  if (b.run_as) o["run_as"] = *b.run_as;
  if (b.unsafe_same_user) o["unsafe_same_user"] = true;
  o["workdir"] = b.workdir;
  o["source"] = d::optional_text(b.source);
  o["price_per_min"] = b.price_per_min;
  // 0 means the file gave no capacity, so the key is left out: 4 writes 4, 0 writes nothing.
  if (b.capacity.n >= 1) o["capacity"] = b.capacity.n;
  o["slowness"] = b.slowness;
  o["disk_gb"] = b.disk_gb;
  o["memory_gb"] = b.memory_gb;
  // An 8-bit unsigned value goes out as a number, 80 as 80, not as a character.
  o["disk_pause"] = b.disk_pause;
  HX_ASSIGN(o["tools"], d::map_of(b.tools, tool_to_json));
  if (!b.path.empty()) o["path"] = b.path;
  if (!b.env.empty()) o["env"] = b.env;
  if (!b.commands.empty()) o["commands"] = b.commands;
  o["billing"] = base::word_value(b.billing);
  o["min_billed_secs"] = b.min_billed_secs;
  // Only the prices held in the record. The built-in runner prices that backend_prices adds for
  // brindlow are not put in, and size below is likewise null when unset, where backend_size would
  // give a default.
  o["prices"] = b.prices;
  o["size"] = d::optional_text(b.size);
  // The lifecycle in force: a brindlow backend that does not say is
  // ephemeral.
  o["lifecycle"] = base::word_value(is_ephemeral(b) ? Lifecycle::ephemeral : Lifecycle::persistent);
  o["start_latency_secs"] = d::optional_number(b.start_latency_secs);
  o["max_job_secs"] = b.max_job_secs;
  o["limits"] = b.limits ? base::to_json_value(*b.limits) : json(nullptr);
  o["reference_price"] = b.reference_price;
  // The name of the sealed secret only; the key it names is never written.
  if (b.key_secret) o["key_secret"] = *b.key_secret;
  // Left out when unset; the default root that backend_api_url falls back to is not shown.
  if (b.api_url) o["api_url"] = *b.api_url;
  // Binaries, and services further down, lose their key when empty, while empty tools write {}.
  if (!b.binaries.empty()) {
    HX_ASSIGN(o["binaries"], d::map_of(b.binaries, binary_to_json));
  }
  if (b.max_cpu_pressure) o["max_cpu_pressure"] = *b.max_cpu_pressure;
  if (b.control) {
    HX_ASSIGN(o["control"], tuning_to_json(*b.control));
  }
  // A backend without a cache store writes null in its place.
  if (b.cache) {
    HX_ASSIGN(o["cache"], cache_to_json(*b.cache));
  } else {
    o["cache"] = nullptr;
  }
  if (b.bundles) {
    HX_ASSIGN(o["bundles"], bundles_to_json(*b.bundles));
  }
  if (b.provider) o["provider"] = base::to_json_value(*b.provider);
  if (!b.services.empty()) {
    HX_ASSIGN(o["services"], d::map_of(b.services, service_to_json));
  }
  return o;
}

Result<nlohmann::json> backends_to_json(const std::map<std::string, Backend>& backends) {
  // Nothing is filtered: a disabled backend is listed too, with enabled false.
  return detail_backend_json::map_of(backends, backend_to_json);
}

}  // namespace halvorix::config
