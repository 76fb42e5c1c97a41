// The host ops of self-update: `update_status` (where the install stands),
// `update_stage` (a signed binary on this machine into updates/),
// `update_settings` (the update mode), `update_check` (the release channel
// looks now), `update_now` (the held release goes to the supervisor) and
// `update_channel` (the channel the install follows).

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/build_version.hpp"
#include "bound/deadlines.hpp"
#include "base/file_read.hpp"
#include "core/clock.hpp"
#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/registry.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/update_channel.hpp"
#include "base/utf8.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/supervise/release_intake.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "daemon/supervise/update_mode.hpp"
#include "daemon/supervise/update_view.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_update_host_ops {

using json = nlohmann::json;

std::string running() { return std::string(base::build_version()); }

// Builds the view anew on each call. update_check_op relies on this to see what a look has
// changed.
json current_view(const std::filesystem::path& home, const std::vector<std::string>& keys) {
  return current_update_view(home, keys, running());
}

// The sentence of where the install stands.
std::vector<std::string> said_of(const json& view) {
  // `view` is const, and nlohmann's operator[] needs the key to exist on a const object. So
  // `check_error`, `available`, `installing` and `mode` must be present in the view, as null where
  // they do not apply.
  const std::string now = running();
  std::vector<std::string> said;
  // The first state that holds gives the sentence: a failed check goes before an available
  // release, and that before one being installed. "Up to date" is what remains when none of the
  // three is set.
  if (view["check_error"].is_string()) said.push_back("The check failed: " + view["check_error"].get<std::string>());
  else if (view["available"].is_object())
    said.push_back(fmt::format("Update available: v{} → v{}.", now, view["available"]["version"].get<std::string>()));
  else if (view["installing"].is_string())
    said.push_back(fmt::format("v{} is installing.", view["installing"].get<std::string>()));
  else said.push_back(fmt::format("Up to date: v{} is the newest release.", now));
  // Outside the chain above, so this hint can also follow a failed check when a release is still
  // known to be available.
  if (view["mode"] == "notify" && view["available"].is_object()) said.push_back("Install it with `halvorix update now`.");
  return said;
}

Result<json> update_status_op(const HostCall& call) {
  const auto& home = call.ctx.home.path;
  const auto keys = release_key_lines();
  HX_ASSIGN(json answer, update_status(home, keys, running()));
  // The view is kept whole under `updates`, beside the fields of update_status, and gets its
  // sentences before it is moved into the answer.
  json view = current_view(home, keys);
  view["said"] = said_of(view);
  answer["updates"] = std::move(view);
  answer["channel"] = channel_status(home);
  return answer;
}

Result<json> update_stage_op(const HostCall& call) {
  HX_ASSIGN(std::string binary, arg_required_str(call.args, "binary"));
  // Only the path comes from the caller; the keys are the install's own from release_key_lines.
  HX_ASSIGN(std::string staged, stage_release_file(call.ctx.home.path, release_key_lines(), binary));
  return json{{"staged", staged}};
}

Result<json> update_settings_op(const HostCall& call) {
  HX_ASSIGN(std::string text, arg_required_str(call.args, "mode"));
  // An unknown word is refused here, before the stored mode is touched.
  HX_ASSIGN(UpdateModeWord mode, parse_update_mode(text));
  HX_ASSIGN(UpdateMode set,
            set_update_mode(call.ctx.home.path, release_key_lines(), running(), mode, call.caller.who));
  // The answer is built from what set_update_mode returned, not from the argument, so mode, time
  // and author are those of the setting as it was made.
  json answer = mode_view(set.mode);
  answer["at"] = set.at;
  answer["by"] = set.by;
  return answer;
}

Result<json> update_check_op(const HostCall& call) {
  const auto& home = call.ctx.home.path;
  const auto keys = release_key_lines();
  json view = current_view(home, keys);
  // With updates off, or with no channel below, the op succeeds without looking anywhere; `said`
  // tells the caller why nothing was checked.
  if (view["mode"] == "off") {
    // The braces make a one-element array, the same shape that said_of gives.
    view["said"] = {"Updates are off: nothing was checked."};
    return view;
  }
  HX_ASSIGN(auto channel, read_update_channel(home));
  if (!channel) {
    view["said"] = {"No release channel to check: subscribe once with `halvorix call update_channel`."};
    return view;
  }
  // The daemon's channel thread looks; the answer says what it found.
  const uint64_t limit = bound::current_deadlines().total;
  // The wait is bounded by the total of the current deadlines. If the look does not finish in that
  // time the op fails, since the view in hand would show the state from before it.
  if (!ask_channel_look(std::chrono::seconds(limit)))
    return fail("the release channel did not look within {} s; the daemon's channel runs it", limit);
  // The first view predates the look, so it is built again to pick up the result.
  view = current_view(home, keys);
  view["said"] = said_of(view);
  return view;
}

// Subscribes to a download site or a repo's releases, or (neither) ends
// the subscription.
Result<json> update_channel_op(const HostCall& call) {
  const auto& home = call.ctx.home.path;
  // Blank counts as absent: a `url` of only spaces is treated as not given. If `repo` is blank
  // too, the call ends the subscription.
  const auto given = [&](const char* name) -> std::optional<std::string> {
    auto v = arg_str(call.args, name);
    if (!v) return std::nullopt;
    std::string t(base::trim_unicode_space(*v));
    if (t.empty()) return std::nullopt;
    return t;
  };
  const auto url = given("url"), repo = given("repo"), pin = given("pin");
  std::optional<Channel> channel;
  // `url` wins when both are given, and `repo` and `tenant` are then not read. `pin` applies to
  // either kind of channel.
  if (url) {
    auto site = channel_for_site(*url, pin);
    // Mistakes in the arguments are wrapped in op_invalid, which sets them apart from failures of
    // the store that HX_ASSIGN passes on as they are.
    if (!site) return fail(op_invalid(site.error().to_string()));
    channel = std::move(*site);
  } else if (repo) {
    const auto tenant = arg_str(call.args, "tenant");
    if (!tenant || tenant->empty())
      return fail(op_invalid("a repo's releases are read with a tenant's forge token: name the tenant (`tenant`)"));
    HX_ASSIGN(seam::TenantId id, read_tenant(*call.ctx.home.store, *tenant));
    auto made = channel_for_repo(*tenant, *repo, pin);
    if (!made) return fail(op_invalid(made.error().to_string()));
    // The repo is looked up in the named tenant's own store, so being registered with another
    // tenant is not enough.
    HX_ASSIGN(auto found, find_repo(seam::TenantStore{id, call.ctx.home.store}, *repo));
    if (!found)
      return fail(op_invalid(fmt::format(
          "{} is not registered with {}: its releases are read with that tenant's forge token", *repo, *tenant)));
    channel = std::move(*made);
  }
  // Written only after each check above has passed, so a refused call leaves the stored channel as
  // it was.
  HX_TRY(write_update_channel(home, channel));
  return json{{"channel", channel ? channel_json(*channel) : json(nullptr)}};
}

Result<json> update_now_op(const HostCall& call) {
  const auto& home = call.ctx.home.path;
  const auto keys = release_key_lines();
  const std::string now = running();
  // An empty result is not a failure: it means no release was handed over by this call, and the
  // steps below work out why.
  HX_ASSIGN(auto approved, stage_available(home, keys, now));
  if (approved)
    return json{{"installing", *approved},
                {"from", now},
                {"said",
                 {fmt::format("Installing v{} (from v{}): new starts pause for seconds while it swaps in; the running "
                              "jobs carry on in the new daemon, and it rolls back to v{} if it is not healthy.",
                              *approved, now, now)}}};
  // A newer good release that is already in place means an install is under way, so asking twice
  // gets a normal answer instead of an error.
  HX_ASSIGN(auto next, newest_good_update(home, keys, now));
  if (next) return json{{"installing", next->name}, {"from", now}, {"said", {fmt::format("v{} is installing already.", next->name)}}};
  // The mode does not change the outcome here; it only picks which command the message suggests.
  const bool off = read_update_mode(home).mode == UpdateModeWord::off;
  return fail("nothing to install: no verified release newer than v{} is waiting{}", now,
              off ? " (updates are off: `halvorix update mode notify` looks for them)"
                  : " (`halvorix update check` looks now)");
}

constexpr HostArmRow kArms[] = {
    {"update_status", update_status_op}, {"update_stage", update_stage_op}, {"update_settings", update_settings_op},
    {"update_check", update_check_op},   {"update_now", update_now_op},   {"update_channel", update_channel_op},
};

}  // namespace detail_update_host_ops

std::span<const HostArmRow> update_host_arms() { return detail_update_host_ops::kArms; }

}  // namespace halvorix::daemon
