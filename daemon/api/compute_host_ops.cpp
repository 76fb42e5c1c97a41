// The host ops of the install's compute and the operator's files: the
// install's backends as a whole file (`host_backends`, `set_host_backends`)
// or one at a time (`backend_kinds`, `backend_list`, `backend_add`,
// `backend_edit`, `backend_remove`, `backend_test`), the compute switch of
// each tenant (`set_compute`), a tenant's own backends file
// (`set_backends`), the seams file (`set_seams`) and how the web UI is
// reached (`ui_status`).

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "config/backend_json.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/backend_setup.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tenant_backends.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_certificate.hpp"
#include "daemon/web/ui_setup.hpp"
#include "daemon/web/ui_setup_op.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "exec/compute_backend.hpp"
#include "exec/compute_ids.hpp"
#include "exec/fair_view.hpp"
#include "exec/install_backends.hpp"
#include "exec/install_compute.hpp"
#include "seam/seams_file.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_compute_host_ops {

// Hands out a reference into the call's context, not a copy, so the result must not outlive the
// call.
const Home& home_of(const HostCall& call) { return call.ctx.home; }

// Each backend under its name: {enabled, id, price_per_min, size}.
Result<nlohmann::json> compute_entries(const Home& home, const BackendMap& backends) {
  // Ids are assigned for the whole map in one step, before the loop. The `at` below throws on a
  // name without an id, so it relies on `assign_compute_ids` covering every backend it was given.
  HX_ASSIGN(exec::Ids ids, exec::assign_compute_ids(home.path, backends));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, backend] : backends) {
    nlohmann::json entry = exec::compute_offer_entry(backend);
    entry["id"] = ids.ids.at(name);
    out[name] = std::move(entry);
  }
  return out;
}

// Gathers several views of one loaded backends map: the raw text, the JSON form, ids with prices,
// slots in use and the share of each tenant. Each HX_ASSIGN or HX_TRY that fails ends the op, so
// the caller gets the full answer or an error and no partial one.
Result<nlohmann::json> host_backends(const HostCall& call) {
  const Home& home = home_of(call);
  HX_ASSIGN(BackendMap backends, exec::load_backends(home.path));
  // Runs on the in-memory map before anything else reads it, so the entries, capacity and listing
  // below all come from the same resolved backends.
  HX_TRY(resolve_backend_keys(backends, *home.secrets));
  HX_ASSIGN(nlohmann::json compute, compute_entries(home, backends));
  HX_ASSIGN(std::vector<std::string> tenants, list_tenants(home));
  nlohmann::json capacity = nlohmann::json::object();
  // The id is taken from `compute`, so this loop has to run before `compute` is moved into the
  // answer.
  for (const auto& [name, backend] : backends)
    capacity[name] = {{"id", compute[name]["id"]},
                      {"slots", exec::backend_capacity(name, backend)},
                      {"busy", exec::backend_busy_count(name, backend)}};
  // The lambda looks up each tenant's compute switch under this home when `fair_view` asks, so the
  // view follows the switch that `set_compute` changes.
  HX_ASSIGN(nlohmann::ordered_json now,
            exec::fair_view(home.path, backends, tenants,
                            [&](std::string_view tenant) { return compute_on_for_tenant(home.path, tenant); }));
  // `fair_view` returns ordered JSON while the answer is plain `nlohmann::json`; the trip through
  // text converts one into the other, and object keys then come out sorted by name.
  nlohmann::json fair = nlohmann::json::parse(now.dump());
  nlohmann::json answer = nlohmann::json::object();
  answer["text"] = exec::read_backends_text(home.path);
  answer["compute"] = std::move(compute);
  answer["capacity"] = std::move(capacity);
  HX_ASSIGN(answer["backends"], config::backends_to_json(backends));
  // Copies the tenants out of `fair` before the next line moves it away; swapping the two would
  // read a moved-from value. A view without `tenants` gives an empty array.
  answer["compute_on"] = fair.contains("tenants") ? fair["tenants"] : nlohmann::json::array();
  answer["now"] = std::move(fair);
  return answer;
}

// The answer is built from the map that `set_host_backends_text` returns, so the caller sees the
// backends as parsed from the text and not an echo of it.
Result<nlohmann::json> set_host_backends(const HostCall& call) {
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  HX_ASSIGN(BackendMap written, set_host_backends_text(home_of(call), text));
  HX_ASSIGN(nlohmann::json compute, compute_entries(home_of(call), written));
  HX_ASSIGN(nlohmann::json listed, config::backends_to_json(written));
  return nlohmann::json{{"compute", std::move(compute)}, {"backends", std::move(listed)}};
}

Result<nlohmann::json> backend_kinds(const HostCall&) { return backend_kinds_json(); }
Result<nlohmann::json> backend_list_op(const HostCall& call) { return backend_list(home_of(call)); }

// Arguments are read in the order kind, name, fields, and the first bad one ends the op, so
// `backend_add` runs with all three in hand.
Result<nlohmann::json> backend_add_op(const HostCall& call) {
  HX_ASSIGN(std::string kind, arg_required_str(call.args, "kind"));
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  HX_ASSIGN(nlohmann::json fields, arg_fields_object(call.args));
  return backend_add(home_of(call), kind, name, fields);
}

// Takes no `kind`, unlike `backend_add_op`: the name picks the backend, and an edit hands over
// `fields` alone.
Result<nlohmann::json> backend_edit_op(const HostCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  HX_ASSIGN(nlohmann::json fields, arg_fields_object(call.args));
  return backend_edit(home_of(call), name, fields);
}

Result<nlohmann::json> backend_remove_op(const HostCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  return backend_remove(home_of(call), name);
}

// Passes the call's own time along instead of reading the clock again here.
Result<nlohmann::json> backend_test_op(const HostCall& call) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  return backend_test(home_of(call), name, call.now);
}

Result<nlohmann::json> set_compute(const HostCall& call) {
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  // The tenant record itself is dropped; the read is there for its failure, so that a name
  // `read_tenant` can't resolve stops the op before a switch is written for it.
  HX_TRY(read_tenant(*home_of(call).store, tenant));
  const nlohmann::json* on = arg_value(call.args, "on");
  // Strict on purpose of having no default: an absent `on`, the string "true" and the number 1 are
  // each refused, so a mistyped call leaves the switch as it was.
  if (!on || !on->is_boolean()) return fail(op_invalid("`on` is true or false"));
  HX_ASSIGN(std::vector<std::string> serving, set_compute_for_tenant(home_of(call).path, tenant, on->get<bool>()));
  return nlohmann::json{{"compute_on", serving}};
}

// Saves the text and then loads it back through the tenant's store, so the listing in the answer
// shows what later reads of the file will give. The tenant is resolved first because the store
// needs its id.
Result<nlohmann::json> set_backends(const HostCall& call) {
  HX_ASSIGN(std::string tenant, arg_required_str(call.args, "tenant"));
  HX_ASSIGN(seam::TenantId id, read_tenant(*home_of(call).store, tenant));
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  const seam::TenantStore store{id, home_of(call).store};
  HX_TRY(save_tenant_backends(store, text));
  HX_ASSIGN(auto parsed, load_tenant_backends(store));
  HX_ASSIGN(nlohmann::json listed, config::backends_to_json(parsed));
  return nlohmann::json{{"tenant", tenant}, {"backends", std::move(listed)}};
}

Result<nlohmann::json> set_seams(const HostCall& call) {
  const nlohmann::json* text = arg_value(call.args, "text");
  // Tests presence and type alone, so an empty string passes and reaches `write_seams_yaml`, which
  // judges the content.
  if (!text || !text->is_string()) return fail(op_invalid("`text` is required"));
  HX_ASSIGN(seam::Installed record, seam::write_seams_yaml(home_of(call).path, text->get_ref<const std::string&>()));
  return seam::seams_to_json(record);
}

// A secret of the install's own, which the operator's tasks read by name.
// The value goes into the sealed store under the install's account and
// nowhere else; the answer names the secret only.
Result<nlohmann::json> set_host_secret(const HostCall& call) {
  constexpr std::string_view kOwnPrefix = "HALVORIX_";
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  // Checked before the value is read or the store is touched, so a reserved name is refused
  // whatever else the call holds: `HALVORIX_TOKEN` fails here, `DEPLOY_TOKEN` goes on.
  if (name.starts_with(kOwnPrefix))
    return fail(op_invalid(fmt::format("names starting {} are the daemon's own", kOwnPrefix)));
  HX_ASSIGN(std::string value, arg_required_str(call.args, "value"));
  // `secrets` is a pointer that can be null when the store was not opened, and the next line
  // dereferences it.
  if (!home_of(call).secrets) return fail("the install's secrets are not open here");
  HX_TRY(home_of(call).secrets->put_secret(seam::install_tenant(), name, value, {}));
  return nlohmann::json{{"set", name}};
}

// Guards the lookup: `operator[]` on a const JSON object must not be given a key that is missing,
// so `contains` has to come first. A value that is no object at all also gives null.
nlohmann::json or_null(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : nlohmann::json(nullptr);
}

// Answers in two shapes. Without a stored setup it gives `setup` false, a note and the CA
// fingerprint if there is one; with a setup it gives the full set of fields, using null where one
// does not apply. Clients should look at `setup` before reading the rest.
Result<nlohmann::json> ui_status(const HostCall& call) {
  const fs::path& home = home_of(call).path;
  const std::optional<std::string> fingerprint = read_ui_ca_fingerprint(home);
  const std::optional<Ui> ui = read_ui_setup(home);
  nlohmann::json answer = nlohmann::json::object();
  if (!ui) {
    answer["setup"] = false;
    answer["url"] = nullptr;
    answer["note"] = "the UI is not set up: the daemon serves its --bind (halvorix call ui_setup)";
    // The CA the daemon made for its --bind: a fingerprint is no secret,
    // and it is what a login compares.
    answer["ca_fingerprint"] = fingerprint ? nlohmann::json(*fingerprint) : nlohmann::json(nullptr);
    return answer;
  }
  // Each cert mode other than `files` counts as a private CA. This one flag decides whether the
  // fingerprint, the CA download path and the leaf details are filled in below.
  const bool private_ca = ui->cert != Cert::files;
  answer["setup"] = true;
  answer["url"] = ui_url(*ui);
  answer["reach"] = std::string(base::to_word(ui->reach));
  answer["port"] = ui->port;
  answer["cert"] = std::string(base::to_word(ui->cert));
  answer["host"] = ui->host ? nlohmann::json(*ui->host) : nlohmann::json(nullptr);
  answer["private_ca"] = private_ca;
  // Needs both conditions: with `cert` set to `files` a fingerprint may still be stored from
  // before, but it does not describe the certificate in use, so null is given.
  answer["ca_fingerprint"] = private_ca && fingerprint ? nlohmann::json(*fingerprint) : nlohmann::json(nullptr);
  answer["ca_download"] = private_ca ? nlohmann::json("/ca.crt") : nlohmann::json(nullptr);
  answer["cert_file"] = ui->cert_file ? nlohmann::json(*ui->cert_file) : nlohmann::json(nullptr);
  answer["key_file"] = ui->key_file ? nlohmann::json(*ui->key_file) : nlohmann::json(nullptr);
  // With the operator's own certificate files the leaf is not read at all. The null then fails the
  // `is_object` test below, as does a leaf record that could not be read as an object, and `leaf`
  // is null in both cases.
  nlohmann::json leaf = private_ca ? read_leaf_json(home / "tls") : nlohmann::json(nullptr);
  if (leaf.is_object()) {
    // The issue time comes from the modified time of `leaf.pem` on disk, not from the leaf record,
    // so rewriting or touching that file moves `issued_at`.
    const auto issued = file_modified_time(home / "tls" / "leaf.pem");
    answer["leaf"] = {{"names", or_null(leaf, "names")},
                      {"not_before", or_null(leaf, "not_before")},
                      {"not_after", or_null(leaf, "not_after")},
                      {"issued_at", issued ? nlohmann::json(issued->first) : nlohmann::json(nullptr)},
                      {"reason", or_null(leaf, "reason")}};
  } else {
    answer["leaf"] = nullptr;
  }
  return answer;
}

// The UI's setup, then the first run's address step recorded.
Result<nlohmann::json> ui_setup(const HostCall& call) {
  const fs::path& home = home_of(call).path;
  // Must succeed before the step is marked: a refused setup returns here and leaves the "address"
  // step as it was.
  HX_ASSIGN(nlohmann::json answer, ui_setup_op(home, call.args));
  // The step is recorded with an empty string when the answer has no `url` or holds a null there;
  // calling `get<std::string>` on a null would throw.
  const std::string url = answer.contains("url") && answer["url"].is_string() ? answer["url"].get<std::string>() : "";
  HX_TRY(mark_setup_step(home, "address", "done", url));
  return answer;
}

// Some handlers carry an `_op` suffix because the daemon namespace already has a function of the
// plain name, such as `backend_add`. A handler with the same name in this inner namespace would
// hide the function it needs to call.
constexpr HostArmRow kArms[] = {
    {"host_backends", host_backends},
    {"set_host_backends", set_host_backends},
    {"backend_kinds", backend_kinds},
    {"backend_list", backend_list_op},
    {"backend_add", backend_add_op},
    {"backend_edit", backend_edit_op},
    {"backend_remove", backend_remove_op},
    {"backend_test", backend_test_op},
    {"set_compute", set_compute},
    {"set_backends", set_backends},
    {"set_seams", set_seams},
    {"set_host_secret", set_host_secret},
    {"ui_status", ui_status},
    {"ui_setup", ui_setup},
};

}  // namespace detail_compute_host_ops

std::span<const HostArmRow> compute_host_arms() { return detail_compute_host_ops::kArms; }

}  // namespace halvorix::daemon
