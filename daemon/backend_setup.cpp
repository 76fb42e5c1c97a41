/*
 * Adds, edits, lists, tests and removes the compute backends of the install. The `backends`
 * mapping is read from the backends file, changed in memory, checked as a whole and only then
 * written back through save_install_backends. Keys go to the secret store under the install's own
 * id, and the file holds just the secret's name. The last test result of each backend lies in a
 * separate status file, and a change to a backend drops its entry there. Joined hosts are the
 * exception: they have no entry in the file, and an edit goes to their host record.
 */
#include "daemon/backend_setup.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/backend_setup.hpp"
#include "config/backends_file.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/install_backends.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "exec/compute_backend.hpp"
#include "exec/compute_ids.hpp"
#include "exec/install_backends.hpp"
#include "seam/durable.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_backend_setup {

constexpr std::string_view kStatusFile = "backend-status.json";
// Marks the secrets named by key_secret_name. backend_remove deletes a key only if its name starts
// so; a secret under another name stays.
constexpr std::string_view kOwnKeyPrefix = "HALVORIX_BACKEND_";

const seam::TenantId& install_id() { return seam::install_tenant(); }

const base::YamlValue* entry_of(const base::YamlValue& doc, std::string_view name) { return doc.find(name); }

// The setup functions work on JSON, so an entry goes through this on its way out of the file and
// through yaml_value_from_json on its way back.
Result<nlohmann::json> entry_json(const base::YamlValue& entry) {
  base::YamlCtx ctx;
  nlohmann::json out;
  HX_TRY(base::yaml_value_to_json(entry, ctx, out));
  return out;
}

// 1 to 40 characters: a lower-case letter, then lower-case letters, digits or "-".
bool backend_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 40 || !(name.front() >= 'a' && name.front() <= 'z')) return false;
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The error with its causes, every part of the key of four characters or
// more shown as "…".
std::string said_without_key(const Error& e, const std::optional<std::string>& key) {
  std::string said = e.to_string();
  if (!key) return said;
  // A key may be several parts joined by colons, and an error may quote just one of them. For
  // `abcd:xyz:secret1` the parts `abcd` and `secret1` are masked; `xyz` is under four characters,
  // and masking such short pieces would eat into ordinary words.
  std::string_view rest = *key;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string part(rest.substr(0, colon));
    // After a hit the search goes on 3 bytes further, the length of the ellipsis in UTF-8, so it
    // starts right behind the text just put in.
    if (part.size() >= 4)
      for (size_t at = said.find(part); at != std::string::npos; at = said.find(part, at + 3))
        said.replace(at, part.size(), "\u2026");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return said;
}

Status seal_key(const Home& home, const NewKey& key) {
  return home.secrets->put_secret(install_id(), key.name, key.value, store::Scope{});
}

// The ids of the checked backends, the new one numbered after the others.
Result<std::string> compute_id_of(const Home& home, const BackendMap& backends, std::string_view name) {
  HX_ASSIGN(exec::Ids ids, exec::assign_compute_ids(home.path, backends));
  auto it = ids.ids.find(std::string(name));
  // An empty string stands for a backend without an id; no error is raised.
  return it == ids.ids.end() ? std::string() : it->second;
}

// A `since` of 0 means closed and a `next_try` of 0 means none is planned; both go out as null so
// that readers do not take them for times. The reason shown is the last entry of `last`.
nlohmann::json breaker_json(const Breaker& b) {
  nlohmann::json out = nlohmann::json::object();
  out["open"] = b.since != 0;
  out["since"] = b.since != 0 ? nlohmann::json(b.since) : nlohmann::json(nullptr);
  out["why"] = b.last.empty() ? nlohmann::json(nullptr) : nlohmann::json(b.last.back());
  out["next_try"] = b.next_try != 0 ? nlohmann::json(b.next_try) : nlohmann::json(nullptr);
  return out;
}

// A joined host whose entry the file does not hold: its entry is made from
// its host record, so what the operator sets (how many checks it takes at
// once) is kept there, beside the state that turns it on and off.
Result<nlohmann::json> edit_joined_host(const Home& home, std::string_view name, const nlohmann::json& fields,
                                        const BackendMap& in_force) {
  const config::BackendKindSpec& kind = config::joined_host_kind_spec();
  HX_TRY(config::check_backend_field(kind, fields));
  std::optional<std::string> id;
  // Only hosts that belong to no tenant match, under the name `host-` plus their own: `host-alpha`
  // finds the host `alpha`. This pass takes no lock and serves just to find the id.
  for (const Host& h : list_hosts(home.path))
    if (!h.tenant && "host-" + h.name == name) id = h.id;
  if (!id) return fail("no backend is named `{}`", name);
  {
    // The host is loaded again under the lock, because it may have changed or gone since it was
    // listed. The braces end the lock as soon as the record is saved.
    HX_ASSIGN(HostsLock lock, lock_hosts(home.path));
    HX_ASSIGN(std::optional<Host> host, load_host(home.path, *id));
    if (!host) return fail("no backend is named `{}`", name);
    // A small entry is built from the record so that the same setup code can edit it as for
    // backends in the file. Only the capacity goes in and only the capacity is taken back out.
    nlohmann::json entry = nlohmann::json::object();
    if (host->capacity && *host->capacity != 0) entry["capacity"] = *host->capacity;
    HX_TRY(config::apply_setup_fields(kind, entry, fields));
    // No capacity and a capacity of 0 are the same thing and are stored as none: a field that sets
    // 4 stores 4, one that sets 0 clears it.
    host->capacity.reset();
    if (entry.contains("capacity") && entry["capacity"].get<uint32_t>() != 0) host->capacity = entry["capacity"].get<uint32_t>();
    HX_TRY(save_host(home.path, *host));
  }
  // Must follow the save; a cache dropped earlier could be filled again from the old record.
  forget_hosts_cache(home.path);
  HX_ASSIGN(std::string compute_id, compute_id_of(home, in_force, name));
  HX_TRY(forget_backend_status(home.path, name));
  return nlohmann::json{{"edited", name}, {"id", compute_id}, {"key", "none needed"}};
}

}  // namespace detail_backend_setup

using namespace detail_backend_setup;

// Gives back what lies under `backends`, not the whole file, so callers look entries up by backend
// name; install_backends_yaml puts the outer key back. A missing or blank file gives an empty
// mapping, which lets the first backend be added to an install without a file. Text that is not
// YAML is an error, so it is not taken for an empty list.
Result<base::YamlValue> read_install_backends_doc(const fs::path& home) {
  auto read = base::read_file_if_exists(exec::install_backends_path(home));
  const std::string text = read && *read ? std::move(**read) : std::string();
  if (base::trim_unicode_space(text).empty()) return base::YamlValue::mapping();
  auto parsed = base::yaml_value_from_text(text);
  if (!parsed) return fail(std::move(parsed.error()).context("backends.yaml"));
  const base::YamlValue& root = parsed->untagged();
  if (!root.is_mapping()) return base::YamlValue::mapping();
  const base::YamlValue* backends = root.find("backends");
  if (!backends || !backends->untagged().is_mapping()) return base::YamlValue::mapping();
  return backends->untagged();
}

Result<std::string> install_backends_yaml(const base::YamlValue& doc) {
  base::YamlValue file = base::YamlValue::mapping();
  file.set("backends", doc.is_mapping() ? doc : base::YamlValue::mapping());
  return base::yaml_text(file);
}

// Tests a text without writing it: it has to parse, and its entries have to fit the tenants that
// exist now. The parsed map is handed back so that callers can work out ids for a backend that is
// not in force yet.
Result<BackendMap> check_install_backends(const Home& home, std::string_view text) {
  HX_ASSIGN(BackendMap backends, config::parse_backends_file(text));
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(home));
  HX_TRY(check_run_as_for_tenants(backends, tenants));
  return backends;
}

Result<BackendMap> set_host_backends_text(const Home& home, std::string_view text) {
  HX_TRY(check_install_backends(home, text));
  // The callback hands each noted change to the tripwire, with the folder, id, time and texts it
  // is given.
  return exec::set_install_backends(home.path, text,
                                    [](const fs::path& at, std::string_view id, uint64_t when,
                                       std::vector<std::string> texts) {
                                      tripwire::note_backend_change(at, id, std::move(texts), when);
                                    });
}

// The order protects the file and the key. The text is checked first, so a bad edit seals nothing.
// The key is sealed before the file is written, so the file does not name a secret that is not
// there yet. With `undo_key`, a failed write takes the key out again; that suits a new backend,
// while for an edit it would remove the key of a backend still in use.
Status save_install_backends(const Home& home, const base::YamlValue& doc, const std::optional<NewKey>& key,
                             bool undo_key) {
  HX_ASSIGN(std::string text, install_backends_yaml(doc));
  HX_TRY(check_install_backends(home, text));
  if (key) HX_TRY(seal_key(home, *key));
  auto written = set_host_backends_text(home, text);
  if (!written) {
    // The result is dropped on purpose: the caller needs to hear why the write failed, not how the
    // tidying went.
    if (key && undo_key) (void)home.secrets->remove_secret(install_id(), key->name);
    return std::unexpected(std::move(written).error());
  }
  return ok();
}

// A backend without a key is still in the map, with nullopt, so a caller can tell it from a name
// that was not asked for.
Result<std::map<std::string, std::optional<std::string>>> resolve_backend_keys(const BackendMap& backends,
                                                                                store::SecretStore& secrets) {
  HX_ASSIGN(BackendsInForce keyed, with_keys(backends, &secrets, install_id()));
  std::map<std::string, std::optional<std::string>> keys;
  for (auto& [name, entry] : keyed) keys.emplace(name, std::move(entry.key));
  return keys;
}

// `gpu-east` becomes HALVORIX_BACKEND_GPU_EAST. The names backend_add lets through have no
// underscore and no capitals, so two of them cannot end in the same secret. With the `halvorix-`
// start cut off, `halvorix-gpu` would share the secret of `gpu`, but backend_add refuses such
// names.
std::string key_secret_name(std::string_view backend) {
  if (backend.starts_with("halvorix-")) backend.remove_prefix(9);
  std::string out(kOwnKeyPrefix);
  for (char c : backend) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// `fields` may be an object or a text holding one, for callers that can send only strings.
// Missing, null and blank all mean no fields. An array, a number or text that is not a JSON object
// is refused, so a mistyped edit does not pass as an edit without changes.
Result<nlohmann::json> arg_fields_object(const nlohmann::json& args) {
  if (!args.is_object()) return nlohmann::json::object();
  auto it = args.find("fields");
  if (it == args.end() || it->is_null()) return nlohmann::json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (base::trim_unicode_space(text).empty()) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return fail("fields are a JSON object");
}

// Damaged or missing status reads as an empty object. It holds only test results, which another
// test writes anew, so it should not stop a backend from being listed or edited.
nlohmann::json read_backend_status(const fs::path& folder) {
  auto read = base::read_file_if_exists(folder / kStatusFile);
  if (!read || !*read) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(**read, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

Status write_backend_status(const fs::path& home, const nlohmann::json& status) {
  return seam::write_file_atomic(home / kStatusFile, status.dump(2));
}

// Called after a backend is added, edited or removed: the old result speaks of other settings, and
// without it the list shows `untested`. If there is no entry the file is not touched.
Status forget_backend_status(const fs::path& home, std::string_view name) {
  nlohmann::json status = read_backend_status(home);
  if (!status.contains(std::string(name))) return ok();
  status.erase(std::string(name));
  return write_backend_status(home, status);
}

namespace detail_backend_setup {

// Only the parts of a key are marked as required; the other fields can be left out, as a new entry
// begins from the kind's starting values.
nlohmann::json kind_json(const config::BackendKindSpec& kind) {
  nlohmann::json fields = nlohmann::json::array();
  for (const config::SetupField& f : kind.fields)
    fields.push_back({{"name", f.key},
                      {"label", f.label},
                      {"help", f.help},
                      {"input", config::field_input_word(f.input)},
                      {"required", f.input == config::FieldInput::key_part}});
  return {{"kind", kind.word}, {"label", kind.title}, {"about", kind.about}, {"fields", std::move(fields)}};
}

}  // namespace detail_backend_setup

nlohmann::json backend_kinds_json() {
  nlohmann::json kinds = nlohmann::json::array();
  for (const config::BackendKindSpec& kind : config::backend_kind_specs()) kinds.push_back(kind_json(kind));
  return kinds;
}

// Everything that can be refused is refused before save_install_backends is reached, so a failed
// check leaves neither a key nor an entry. The fields are laid over the kind's starting entry,
// which is why a caller need send only what differs.
Result<nlohmann::json> backend_add(const Home& home, std::string_view kind_word, std::string_view name,
                                   const nlohmann::json& fields) {
  HX_ASSIGN(const config::BackendKindSpec* kind, config::backend_kind_spec(kind_word));
  if (!backend_name_ok(name))
    return fail("`{}` is not a backend name (lowercase letters, digits and -, led by a letter)", name);
  if (name.starts_with("halvorix-")) return fail("names starting {} are the compute ids tenants see", "halvorix-");
  HX_ASSIGN(base::YamlValue doc, read_install_backends_doc(home.path));
  // Only the file's own entries are looked at here. An existing name is refused because `set`
  // below would otherwise replace the entry.
  if (entry_of(doc, name)) return fail("a backend named `{}` is here already: edit it", name);
  HX_TRY(config::check_backend_field(*kind, fields));
  HX_ASSIGN(std::optional<std::string> key, config::setup_key_text(*kind, fields));
  // The kind decides whether a key is needed, and the message names the first key field, which the
  // person filling in the form can find by its label.
  if (!key && kind->has_key()) {
    const auto first = std::ranges::find_if(kind->fields, [](const config::SetupField& f) {
      return f.input == config::FieldInput::key_part;
    });
    return fail("a {} backend needs its key ({})", kind->title, first->label);
  }
  nlohmann::json entry = config::starting_backend_entry(*kind);
  HX_TRY(config::apply_setup_fields(*kind, entry, fields));
  const std::string secret = key_secret_name(name);
  // The entry gets the name of the secret; its value goes only into `sealed`, so the key does not
  // appear in the backends file.
  if (key) entry["key_secret"] = secret;
  doc.set(name, base::yaml_value_from_json(entry));
  HX_ASSIGN(std::string text, install_backends_yaml(doc));
  // The save checks the text again; this earlier check is here for the parsed map, from which the
  // new backend's id is worked out.
  HX_ASSIGN(BackendMap checked, check_install_backends(home, text));
  HX_ASSIGN(std::string id, compute_id_of(home, checked, name));
  std::optional<NewKey> sealed;
  if (key) sealed = NewKey{secret, *key};
  // The key is new along with the backend, so it may be taken out again if the file cannot be
  // written.
  HX_TRY(save_install_backends(home, doc, sealed, true));
  // Drops a result that an earlier backend of the same name may have left behind.
  HX_TRY(forget_backend_status(home.path, name));
  return nlohmann::json{{"added", name}, {"id", id}, {"kind", kind->word}};
}

// Changes only the fields that are sent, as it starts from the entry in the file. It looks in two
// places: the backends in force tell whether the name exists and of what kind it is, the file
// whether there is an entry to change. A host in force without an entry is a joined one and goes
// to edit_joined_host.
Result<nlohmann::json> backend_edit(const Home& home, std::string_view name, const nlohmann::json& fields) {
  HX_ASSIGN(base::YamlValue doc, read_install_backends_doc(home.path));
  HX_ASSIGN(BackendMap in_force, exec::load_backends(home.path));
  auto found = in_force.find(std::string(name));
  if (found == in_force.end()) return fail("no backend is named `{}`", name);
  base::YamlValue* entry_yaml = doc.find(name);
  if (!entry_yaml && found->second.kind == config::Kind::host) return edit_joined_host(home, name, fields, in_force);
  if (!entry_yaml) return fail("not in the file");
  if (!entry_yaml->untagged().is_mapping()) return fail("a backend is a mapping");
  const config::BackendKindSpec* kind = config::backend_kind_spec_of(found->second.kind);
  // No setup form exists for this kind, so there are no fields to apply; its entry is changed as
  // text.
  if (!kind) return fail("`{}` is an ssh backend: it is written in the backends file (`set_host_backends`)", name);
  HX_ASSIGN(nlohmann::json entry, entry_json(entry_yaml->untagged()));
  HX_TRY(config::apply_setup_fields(*kind, entry, fields));
  HX_ASSIGN(std::optional<std::string> key, config::setup_key_text(*kind, fields));
  std::optional<NewKey> sealed;
  if (key) {
    // A secret name already in the entry is kept, so the new key lands where the entry points.
    // Only an entry without one gets the name made from the backend's own.
    std::string secret = entry.contains("key_secret") && entry["key_secret"].is_string()
                             ? entry["key_secret"].get<std::string>()
                             : key_secret_name(name);
    entry["key_secret"] = secret;
    // With a sealed key in place the entry must no longer point at a key file, or it would name
    // two sources for one key.
    entry.erase("key_file");
    sealed = NewKey{std::move(secret), *key};
  }
  *entry_yaml = base::yaml_value_from_json(entry);
  HX_ASSIGN(std::string text, install_backends_yaml(doc));
  HX_ASSIGN(BackendMap checked, check_install_backends(home, text));
  HX_ASSIGN(std::string id, compute_id_of(home, checked, name));
  // The key given replaces the sealed one whole; a failed write keeps it.
  HX_TRY(save_install_backends(home, doc, sealed, false));
  HX_TRY(forget_backend_status(home.path, name));
  return nlohmann::json{{"edited", name}, {"id", id}, {"key", key ? "replaced" : "kept"}};
}

// Puts together a row for each backend from the settings in force, the ids, the names of the
// sealed secrets, the last test and the breaker. Nothing is contacted and no key value goes into a
// row, so listing is cheap and can be repeated freely.
Result<nlohmann::json> backend_list(const Home& home) {
  HX_ASSIGN(BackendMap backends, exec::load_backends(home.path));
  // Reads the ids as they stand and hands out no new ones, unlike backend_test; a backend without
  // one yet shows an empty id.
  HX_ASSIGN(exec::Ids ids, exec::read_compute_ids(home.path / exec::kComputeIdsFile));
  HX_ASSIGN(std::vector<store::SecretInfo> secrets, home.secrets->list_secrets(install_id()));
  const nlohmann::json status = read_backend_status(home.path);
  const seam::TenantStore install{install_id(), home.store};
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [name, backend] : backends) {
    const config::BackendKindSpec* kind = config::backend_kind_spec_of(backend.kind);
    auto id_it = ids.ids.find(name);
    const std::string id = id_it == ids.ids.end() ? std::string() : id_it->second;
    nlohmann::json row = nlohmann::json::object();
    row["name"] = name;
    row["id"] = id;
    row["kind"] = kind ? std::string(kind->word) : std::string("ssh");
    row["label"] = kind ? std::string(kind->title) : std::string("ssh");
    row["enabled"] = backend.enabled;
    if (kind) {
      nlohmann::json values = nlohmann::json::object();
      for (const auto& [field, text] : config::current_setup_fields(*kind, backend)) values[field] = text;
      row["fields"] = std::move(values);
    } else {
      row["fields"] = nullptr;
    }
    // Both halves are needed: the entry names a secret and the store has it. A name whose secret
    // is gone shows as `missing`, not as `set`.
    const bool sealed = backend.key_secret && std::ranges::any_of(secrets, [&](const store::SecretInfo& s) {
                          return s.name == *backend.key_secret;
                        });
    // `file` is shown only when the entry names no secret at all. What is left is `missing` for a
    // kind that needs a key and `none needed` for one that does not, which includes ssh.
    if (sealed) row["key"] = "set";
    else if (!backend.key_secret && backend.key_file) row["key"] = "file";
    else row["key"] = kind && kind->has_key() ? "missing" : "none needed";
    row["status"] = status.contains(name) ? status[name] : nlohmann::json{{"state", "untested"}};
    // The breaker is kept under the id, so without an id there is none to read and the row says
    // closed.
    row["breaker"] = id.empty() ? nlohmann::json{{"open", false}} : breaker_json(read_breaker(install, id));
    row["capacity"] = exec::backend_capacity(name, backend);
    rows.push_back(std::move(row));
  }
  // A joined host is not added here (it joins with a token) but is edited
  // as the others are: its kind goes with the list for the edit form.
  return nlohmann::json{{"backends", std::move(rows)},
                        {"kinds", backend_kinds_json()},
                        {"edit_kinds", nlohmann::json::array({kind_json(config::joined_host_kind_spec())})}};
}

// Tries one backend and stores the outcome. A failed connection is not an error of this call: it
// comes back as a status of `key invalid` or `unreachable`, while an error means that the test
// itself could not be made or stored.
Result<nlohmann::json> backend_test(const Home& home, std::string_view name, uint64_t now) {
  HX_ASSIGN(BackendMap backends, exec::load_backends(home.path));
  HX_ASSIGN(exec::Ids ids, exec::assign_compute_ids(home.path, backends));
  auto found = backends.find(std::string(name));
  if (found == backends.end()) return fail("no backend is named `{}`", name);
  const config::Backend& backend = found->second;
  // Only this backend goes into the map, so a problem with another backend's key cannot spoil the
  // test.
  HX_ASSIGN(auto keys, resolve_backend_keys({{found->first, backend}}, *home.secrets));
  const std::optional<std::string> key = keys[found->first];
  const config::BackendKindSpec* kind = config::backend_kind_spec_of(backend.kind);
  nlohmann::json record = nlohmann::json::object();
  // Without its key the backend is not contacted: the attempt would fail anyway, and `no key`
  // tells the operator more exactly what to do.
  if (kind && kind->has_key() && !key) {
    record["state"] = "no key";
    record["said"] = "no key is set: edit it and give its key";
  } else {
    config::Backend bound = config::backend_for_tenant(backend, "install");
    bound.api_key = key;
    auto opened = exec::open_backend(name, bound);
    auto tested = opened->test_connection();
    if (tested) {
      record["state"] = "connected";
      record["said"] = "";
    } else {
      record["state"] = config::is_key_refused(tested.error()) ? "key invalid" : "unreachable";
      // Whatever the backend answered may quote the key, and this text is stored and shown in the
      // list, so the key's parts are masked first.
      record["said"] = said_without_key(tested.error(), key);
    }
  }
  record["at"] = now;
  // The status file is read after the connection attempt, which may take long, so results stored
  // meanwhile for other backends are kept and just this entry is replaced.
  nlohmann::json status = read_backend_status(home.path);
  status[std::string(name)] = record;
  HX_TRY(write_backend_status(home.path, status));
  auto id_it = ids.ids.find(found->first);
  return nlohmann::json{{"backend", name}, {"id", id_it == ids.ids.end() ? std::string() : id_it->second},
                        {"status", std::move(record)}};
}

// Works on the file's entries alone, so a joined host is answered as unknown here even though
// backend_list shows it.
Result<nlohmann::json> backend_remove(const Home& home, std::string_view name) {
  HX_ASSIGN(base::YamlValue doc, read_install_backends_doc(home.path));
  const base::YamlValue* entry = doc.find(name);
  if (!entry) return fail("no backend is named `{}`", name);
  HX_ASSIGN(nlohmann::json as_json, entry_json(entry->untagged()));
  // The secret's name is copied out before the erase, since the entry it is read from goes away
  // with it.
  std::optional<std::string> secret;
  if (as_json.is_object() && as_json.contains("key_secret") && as_json["key_secret"].is_string())
    secret = as_json["key_secret"].get<std::string>();
  doc.erase(name);
  HX_TRY(save_install_backends(home, doc, std::nullopt, false));
  // The key goes only after the file without the entry is written; if that write fails, the
  // backend still has its key. A secret without this module's prefix was named by someone else and
  // may serve other entries, so it stays.
  if (secret && secret->starts_with(kOwnKeyPrefix)) HX_TRY(home.secrets->remove_secret(install_id(), *secret));
  HX_TRY(forget_backend_status(home.path, name));
  return nlohmann::json{{"removed", name}};
}

}  // namespace halvorix::daemon
