/*
 * Keeps an install's update subscription and looks for a newer release to stage. The subscription
 * lives in channel.yaml, as either a download site or a repo's releases, and what past looks found
 * lives in channel.json. A look filters the source's listing down to the newest acceptable
 * release, downloads it with its signature, hands both over for staging, and writes the outcome
 * back to channel.json. Versions refused there are left out of later looks, and the status and
 * alarm functions report from the same two files.
 */
#include "daemon/release/update_channel.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/supervise/release_intake.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "daemon/supervise/update_mode.hpp"
#include "seam/durable.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon {

namespace detail_update_channel {

using json = nlohmann::json;

// Seven days: 7 x 86,400 seconds.
constexpr uint64_t kRefusalAlarmSecs = 604'800;

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

Status check_pin(const std::optional<std::string>& pin) {
  if (pin && !parse_release_version(*pin)) return fail("pin `{}` is not a version like 0.4.300", *pin);
  return ok();
}

// `channel.yaml` as its text holds it: the keys given, nothing filled in.
struct ChannelFile {
  std::optional<std::string> url;
  std::string tenant;
  std::string repo;
  std::optional<std::string> pin;
  std::optional<std::string> name;
  std::optional<std::string> target;
};

// Writes `name` and `target` only where they differ from `halvorix` and this build's own triple.
// On an x86_64 Linux build, a target of `aarch64-apple-darwin` is kept in the file and
// `x86_64-unknown-linux-gnu` is left out.
ChannelFile file_of(const Channel& c) {
  ChannelFile f{c.url, c.tenant, c.repo, c.pin, std::nullopt, std::nullopt};
  if (c.name != "halvorix") f.name = c.name;
  if (c.target != build_target_triple()) f.target = c.target;
  return f;
}

Result<Channel> channel_from_yaml(std::string_view text) {
  HX_ASSIGN(ChannelFile f, base::from_yaml<ChannelFile>(text));
  // Either repo key beside `url` is refused, so a file that names two sources is an error instead
  // of one of them silently winning.
  if (f.url && (!f.tenant.empty() || !f.repo.empty()))
    return fail("a download site (`url`) or a repo's releases (`tenant`, `repo`), not both");
  // Goes through the same two builders as any other caller, so a hand-edited file meets the same
  // address, repo and pin checks. A file with neither source reaches the repo builder with an
  // empty repo and fails there as not owner/name.
  HX_ASSIGN(Channel c, f.url ? channel_for_site(*f.url, f.pin) : channel_for_repo(f.tenant, f.repo, f.pin));
  if (f.name) c.name = std::move(*f.name);
  if (f.target) c.target = std::move(*f.target);
  return c;
}

}  // namespace detail_update_channel
}  // namespace halvorix::daemon

// The one key table for both reading and writing the subscription. A new field needs an entry here
// as well as handling in `file_of` and `channel_from_yaml`, or it is lost on a round trip.
template <>
struct halvorix::base::Shape<halvorix::daemon::detail_update_channel::ChannelFile> {
  using R = halvorix::daemon::detail_update_channel::ChannelFile;
  static constexpr std::string_view name = "Channel";
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("url", &R::url, omit_empty),   key("tenant", &R::tenant, omit_empty),
              key("repo", &R::repo, omit_empty), key("pin", &R::pin, omit_empty),
              key("name", &R::name, omit_empty), key("target", &R::target, omit_empty)};
};

namespace halvorix::daemon {
namespace detail_update_channel {

// Drops every leading `v`, so `v0.4.300` and `0.4.300` give the same version text. That text is
// what pins, refusals and folder names are compared with.
std::string version_tag(std::string_view tag) {
  size_t i = 0;
  while (i < tag.size() && tag[i] == 'v') ++i;
  return std::string(tag.substr(i));
}

// Whether a staging error says the release itself is no good (and so is
// refused for good): a signature no trusted key verifies, or a binary that
// reports no version or another than it was published as.
bool is_refusal(const Error& e) {
  // The match is on message text anywhere in the error chain, so rewording one of these messages
  // where it is raised turns a lasting refusal into an ordinary error that the next look tries
  // again.
  for (const std::string& m : e.chain())
    if (m.find("the signature does not verify") != std::string::npos ||
        m.find("reports no version") != std::string::npos || m.find("published as") != std::string::npos ||
        m.find("not 64 bytes of hex") != std::string::npos)
      return true;
  return false;
}

}  // namespace detail_update_channel

// Fixed at compile time by the platform macros. The result becomes part of the asset name a look
// searches for, so it has to match the names releases are published under.
std::string build_target_triple() {
#if defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__x86_64__)
  const char* arch = "x86_64";
#else
  const char* arch = "unknown";
#endif
#if defined(__APPLE__)
  const char* system = "apple-darwin";
#else
  const char* system = "unknown-linux-gnu";
#endif
  return fmt::format("{}-{}", arch, system);
}

Result<Channel> channel_for_site(std::string_view url, const std::optional<std::string>& pin) {
  std::string address = detail_update_channel::trimmed(url);
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.size() <= 8 || !address.starts_with("https://") || address[8] == '/')
    return fail("`{}` is not an https:// download site", url);
  HX_TRY(detail_update_channel::check_pin(pin));
  Channel c;
  c.url = std::move(address);
  c.pin = pin;
  return c;
}

Result<Channel> channel_for_repo(std::string_view tenant, std::string_view repo, const std::optional<std::string>& pin) {
  const size_t slash = repo.find('/');
  // Exactly one slash with text on both sides. For `acme/` the slash is at 4 and 4 + 1 equals the
  // size, so the name is empty and the repo is refused; `a/b/c` fails on its second slash.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string_view::npos)
    return fail("repo `{}` is not owner/name", repo);
  HX_TRY(detail_update_channel::check_pin(pin));
  Channel c;
  c.tenant = std::string(tenant);
  c.repo = std::string(repo);
  c.pin = pin;
  return c;
}

Result<std::optional<Channel>> read_update_channel(const std::filesystem::path& dir) {
  auto text = base::read_file_if_exists(dir / "channel.yaml");
  // No file, or one that cannot be read, counts as no subscription. Text that is there but does
  // not parse is an error, so a typo is reported and not taken for being unsubscribed.
  if (!text || !*text) return std::optional<Channel>();
  auto channel = detail_update_channel::channel_from_yaml(**text);
  if (!channel) return fail(std::move(channel.error()).context("channel.yaml"));
  return std::optional<Channel>(std::move(*channel));
}

std::optional<std::string> channel_tenant(const std::filesystem::path& home) {
  auto channel = read_update_channel(home);
  // None for a site subscription, which has no tenant, and also for a channel.yaml that does not
  // parse.
  if (!channel || !*channel || (*channel)->url || (*channel)->repo.empty()) return std::nullopt;
  return (*channel)->tenant;
}

std::string channel_yaml_text(const Channel& c) { return base::to_yaml(detail_update_channel::file_of(c)); }

nlohmann::json channel_json(const Channel& c) {
  // Goes through the same key table as the YAML, so both forms carry the same keys.
  return nlohmann::json::parse(base::to_json(detail_update_channel::file_of(c)));
}

Status write_update_channel(const std::filesystem::path& home, const std::optional<Channel>& channel) {
  if (channel) {
    HX_TRY(seam::write_file_atomic(home / "channel.yaml", channel_yaml_text(*channel)));
  } else {
    std::error_code ec;
    std::filesystem::remove(home / "channel.yaml", ec);
  }
  // Comes after the file has changed; a failed write returns before it.
  poke_channel();
  return ok();
}

// A missing, unreadable or malformed channel.json gives a default state, so callers have no error
// path to handle.
ChannelState read_channel_state(const std::filesystem::path& dir) {
  auto text = base::read_file_if_exists(dir / "channel.json");
  if (!text || !*text) return ChannelState{};
  auto read = base::from_json<ChannelState>(**text);
  return read ? std::move(*read) : ChannelState{};
}

std::string channel_state_text(const ChannelState& s) { return base::to_json(s); }

Status write_channel_state(const std::filesystem::path& home, const ChannelState& state) {
  return seam::write_file_atomic(home / "channel.json", channel_state_text(state));
}

nlohmann::json channel_status(const std::filesystem::path& home) {
  nlohmann::json out = nlohmann::json::object();
  auto channel = read_update_channel(home);
  // Null both when there is no subscription and when channel.yaml does not parse.
  out["subscription"] = channel && *channel ? channel_json(**channel) : nlohmann::json(nullptr);
  out["seen"] = nlohmann::json::parse(channel_state_text(read_channel_state(home)));
  return out;
}

std::vector<Alarm> refused_release_alarms(const std::map<std::string, ChannelRefusal>& refused, uint64_t now) {
  std::vector<Alarm> out;
  for (const auto& [version, r] : refused) {
    // Unsigned, so a refusal stamped later than `now` after a clock change counts as age 0 instead
    // of wrapping to a huge age. Refused at 1,000, a version still alarms at 605,799 and stops at
    // 605,800; its entry in `refused` stays, so it is still not offered.
    const uint64_t age = now > r.at ? now - r.at : 0;
    if (age < detail_update_channel::kRefusalAlarmSecs)
      out.push_back({"release.refused", version, fmt::format("not staged, and never offered again: {}", r.why)});
  }
  return out;
}

std::vector<Alarm> channel_alarms(const std::filesystem::path& home, uint64_t now) {
  const ChannelState s = read_channel_state(home);
  std::vector<Alarm> out = refused_release_alarms(s.refused, now);
  // The error stands until a look completes without one and clears it. The subject is the site or
  // the repo, and stays empty when no subscription can be read.
  if (s.error) {
    std::string subject;
    if (auto channel = read_update_channel(home); channel && *channel)
      subject = (*channel)->url ? *(*channel)->url : (*channel)->repo;
    out.push_back({"channel.error", std::move(subject), *s.error});
  }
  return out;
}

std::optional<uint64_t> landed_at_from_notes(std::string_view notes) {
  size_t at = 0;
  while (at <= notes.size()) {
    size_t end = notes.find('\n', at);
    if (end == std::string_view::npos) end = notes.size();
    std::string_view line = notes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = base::trim_unicode_space(line);
    // The first `landed_at:` line decides: a bad value there gives none, and later lines are not
    // tried. The prefix is 10 characters, hence the `substr(10)`.
    if (t.starts_with("landed_at:")) {
      std::string_view rest = base::trim_unicode_space(t.substr(10));
      // `from_chars` does not accept a plus sign, so one is taken off first: `landed_at:
      // +1700000000` gives 1700000000. A number too large for 64 bits gives none.
      if (rest.starts_with('+')) rest.remove_prefix(1);
      if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      uint64_t v = 0;
      const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
      return v;
    }
    if (end == notes.size()) break;
    at = end + 1;
  }
  return std::nullopt;
}

// None for a tag that is not a version. `entry` is the release's index in the listing, which leads
// back to its commit and notes once a candidate is chosen.
std::optional<ReleaseCandidate> parse_release_entry(const SourceRelease& release, size_t entry) {
  std::string text = detail_update_channel::version_tag(release.tag);
  auto parts = parse_release_version(text);
  if (!parts) return std::nullopt;
  return ReleaseCandidate{std::move(text), std::move(*parts), release.assets, entry};
}

bool release_is_candidate(const UpdateWatch& watch, const ReleaseCandidate& candidate) {
  // Strictly newer than what runs, and tested before the pin, so pinning an older version does not
  // bring about a downgrade.
  if (compare_release_versions(candidate.parts, watch.running) <= 0) return false;
  if (watch.pin && candidate.version != *watch.pin) return false;
  if (!forge::find_entry_by_name(candidate.assets, watch.platform)) return false;
  if (std::find(watch.refused.begin(), watch.refused.end(), candidate.version) != watch.refused.end()) return false;
  // A folder under any of the three names means this version was already dealt with here, so it is
  // not downloaded again.
  for (const std::string& name : {candidate.version, "available-" + candidate.version, "rejected-" + candidate.version}) {
    std::error_code ec;
    if (std::filesystem::exists(watch.updates / name, ec)) return false;
  }
  return true;
}

std::optional<ReleaseCandidate> newest_release_candidate(std::span<const SourceRelease> listing,
                                                         const UpdateWatch& watch) {
  std::optional<ReleaseCandidate> best;
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i].draft) continue;
    auto candidate = parse_release_entry(listing[i], i);
    if (!candidate || !release_is_candidate(watch, *candidate)) continue;
    // A tie goes to the later entry in the listing, since `<= 0` replaces an equal version too.
    if (!best || compare_release_versions(best->parts, candidate->parts) <= 0) best = std::move(candidate);
  }
  return best;
}

Result<LookOutcome> look_for_update(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                    const Channel& channel, ReleaseSource& source, std::string_view running,
                                    uint64_t now) {
  using namespace detail_update_channel;
  // 1. Updates off: nothing is looked at or written.
  if (read_update_mode(home).mode == UpdateModeWord::off) return LookOutcome{LookOutcome::Kind::off, {}, {}};
  ChannelState state = read_channel_state(home);
  // The thread says it looks for a release while it does.
  seam::WhyGuard why = seam::push_why("release", "", "");
  // The look is a lambda so that its early returns, including those inside the macros, leave only
  // the lambda. A failed listing or download therefore still reaches the code below that records
  // the time and the error.
  const auto look = [&]() -> Result<LookOutcome> {
    const auto mine = parse_release_version(running);
    if (!mine) return fail(Error(fmt::format("`{}` is not a version", running)).context("the running version"));
    if (keys.empty()) return fail("this build trusts no release key (daemon/release.pub is empty)");
    // For example `halvorix-x86_64-unknown-linux-gnu`, with its signature in an asset of the same
    // name plus `.sig`.
    const std::string artifact = fmt::format("{}-{}", channel.name, channel.target);
    const std::string signature = artifact + ".sig";
    HX_ASSIGN(std::vector<SourceRelease> releases, source.list_releases());
    UpdateWatch watch{*mine, channel.pin, artifact, {}, home / "updates"};
    // Refusals are filtered before the newest is picked, so they do not block older good ones:
    // running 0.4.1 with 0.4.3 refused, a listed 0.4.2 can still be chosen.
    for (const auto& [version, refusal] : state.refused) watch.refused.push_back(version);
    const auto chosen = newest_release_candidate(releases, watch);
    // Points into `releases`, which must stay alive and unchanged until the end of the look.
    const SourceRelease* best = chosen ? &releases[chosen->entry] : nullptr;
    const std::string best_text = chosen ? chosen->version : std::string();
    if (!best) return LookOutcome{LookOutcome::Kind::up_to_date, {}, {}};
    const auto asset_named = [&](const std::string& name) { return forge::find_entry_by_name(best->assets, name); };
    const forge::ReleaseAsset* sig = asset_named(signature);
    if (!sig)
      return LookOutcome{LookOutcome::Kind::refused, best_text, fmt::format("unsigned: the release has no {}", signature)};
    HX_ASSIGN(std::string sig_bytes, source.fetch_asset(*best, *sig));
    // The artifact lookup cannot be null here, because a release without that asset was not a
    // candidate. The signature has no such guarantee and is checked above.
    HX_ASSIGN(std::string bytes, source.fetch_asset(*best, *asset_named(artifact)));
    // Read again after the downloads, so a switch to notify made while they ran still holds the
    // release.
    const bool hold = read_update_mode(home).mode == UpdateModeWord::notify;
    auto staged = accept_signed_release(home, keys, bytes, base::utf8_lossy(sig_bytes), best_text, hold);
    if (!staged) {
      // A refusal is an outcome and gets recorded against the version; any other staging failure
      // is returned as an error, and the version stays eligible for the next look.
      if (is_refusal(staged.error()))
        return LookOutcome{LookOutcome::Kind::refused, best_text, staged.error().to_string()};
      return fail(std::move(staged.error()).context(fmt::format("staging {}", best_text)));
    }
    if (auto landed = landed_at_from_notes(best->notes)) {
      // Must name the folder the release was just put in, which carries the `available-` prefix
      // when held. The record is best effort: a failed write does not undo the staging.
      const auto folder = home / "updates" / (hold ? "available-" + *staged : *staged);
      const nlohmann::json record{{"commit", best->commit}, {"landed_at", *landed}, {"notes", best->notes}};
      (void)seam::write_file_atomic(folder / "landed.json", record.dump());
    }
    if (hold) {
      prune_superseded_held(home, *staged);
      return LookOutcome{LookOutcome::Kind::held, *staged, {}};
    }
    return LookOutcome{LookOutcome::Kind::staged, *staged, {}};
  };
  Result<LookOutcome> outcome = look();
  // Set for failed looks too, so it tells when a look last ran, not when one last succeeded.
  state.looked_at = now;
  if (!outcome) {
    state.error = outcome.error().to_string();
  } else {
    state.error.reset();
    // Held releases count as well. An up-to-date look leaves the earlier value in place.
    if (outcome->kind == LookOutcome::Kind::staged || outcome->kind == LookOutcome::Kind::held)
      state.staged = outcome->version;
    // This entry is what keeps the version out of the next look's candidates and raises its alarm.
    if (outcome->kind == LookOutcome::Kind::refused)
      state.refused[outcome->version] = ChannelRefusal{outcome->why, now};
  }
  // A state that cannot be saved fails the whole call, even after a successful staging, since the
  // refusals and the error would otherwise be lost without notice.
  if (auto written = write_channel_state(home, state); !written)
    return fail(std::move(written.error()).context("recording channel.json"));
  return outcome;
}

}  // namespace halvorix::daemon
