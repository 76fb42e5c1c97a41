#pragma once
// The update channel: an install subscribes once (`channel.yaml` in the
// home) to a download site or to the releases of a repo registered with one
// of its tenants. The daemon's "channel" thread looks every 30 s (longer
// after failures, at once when poked), takes the newest acceptable release
// newer than the running build, downloads this build's artifact and its
// detached signature and stages it under `updates/` (or holds it for the
// operator in update mode notify), and records what it saw in
// `channel.json`. The supervisor swaps a staged release in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.hpp"
#include "base/error.hpp"
#include "core/list_utils.hpp"
#include "daemon/service/alarm.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

// This build's platform part of artifact names: its architecture, "-" and
// its system ("x86_64-unknown-linux-gnu").
std::string build_target_triple();

// The subscription. `name` and `target` always read as their defaults: the
// channel follows this build's own artifact.
struct Channel {
  std::optional<std::string> url;  // a download site, https, no trailing "/"
  std::string tenant;
  std::string repo;                // owner/name
  std::optional<std::string> pin;  // take this version alone
  std::string name = "halvorix";
  std::string target = build_target_triple();
  friend bool operator==(const Channel&, const Channel&) = default;
};

Result<Channel> channel_for_site(std::string_view url, const std::optional<std::string>& pin);
Result<Channel> channel_for_repo(std::string_view tenant, std::string_view repo, const std::optional<std::string>& pin);
// `channel.yaml` of the folder: none when it cannot be read.
Result<std::optional<Channel>> read_update_channel(const std::filesystem::path& dir);
// The tenant of a channel of a repo's releases; none for no channel, a
// download site, or a channel that does not read.
std::optional<std::string> channel_tenant(const std::filesystem::path& home);
std::string channel_yaml_text(const Channel& channel);
nlohmann::json channel_json(const Channel& channel);
// Writes (or, with none, removes) `channel.yaml`, then pokes the channel.
Status write_update_channel(const std::filesystem::path& home, const std::optional<Channel>& channel);

struct ChannelRefusal {
  std::string why;
  uint64_t at = 0;
  friend bool operator==(const ChannelRefusal&, const ChannelRefusal&) = default;
};

// `channel.json`: what the channel saw.
struct ChannelState {
  std::map<std::string, ChannelRefusal> refused;  // refused for good
  std::optional<std::string> staged;
  uint64_t looked_at = 0;
  std::optional<std::string> error;
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

// Missing, unreadable or malformed: the empty state.
ChannelState read_channel_state(const std::filesystem::path& dir);
std::string channel_state_text(const ChannelState& state);
Status write_channel_state(const std::filesystem::path& home, const ChannelState& state);
// {subscription, seen}.
nlohmann::json channel_status(const std::filesystem::path& home);
// `release.refused` of each refusal less than 604,800 s (7 days) old, in
// version order; one dated after `now` counts as new.
std::vector<Alarm> refused_release_alarms(const std::map<std::string, ChannelRefusal>& refused, uint64_t now);
// `release.refused` for refusals of the last 7 days, `channel.error` for the
// last look's error.
std::vector<Alarm> channel_alarms(const std::filesystem::path& home, uint64_t now);

// The landing time a release's notes carry ("landed_at: <secs>").
std::optional<uint64_t> landed_at_from_notes(std::string_view notes);

// A release entry of the update channel with its version: the entry's
// `version` text less every leading "v", read as dotted numbers ("vv0.7.1"
// is 0.7.1); none when it does not read ("latest"). The entry is carried
// unchanged.
template <class Entry>
std::optional<std::pair<Entry, std::vector<uint64_t>>> release_entry_version(Entry entry) {
  std::string_view text = entry.version;
  while (text.starts_with('v')) text.remove_prefix(1);
  std::optional<std::vector<uint64_t>> numbers = core::parse_version(text);
  if (!numbers) return std::nullopt;
  return std::pair<Entry, std::vector<uint64_t>>{std::move(entry), std::move(*numbers)};
}

// ---- where releases are read from -------------------------------------------

struct SourceRelease {
  std::string tag;
  std::string commit;
  std::string notes;
  std::vector<forge::ReleaseAsset> assets;
  uint64_t id = 0;
  bool draft = false;
};

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual Result<std::vector<SourceRelease>> list_releases() = 0;
  virtual Result<std::string> fetch_asset(const SourceRelease& release, const forge::ReleaseAsset& asset) = 0;
};

// A repo's releases through its forge client.
std::unique_ptr<ReleaseSource> forge_release_source(std::shared_ptr<forge::Forge> forge, std::string repo);
// A download site's newest release, from its latest.json over HTTPS.
std::unique_ptr<ReleaseSource> download_site_release_source(const Channel& channel);

// What the channel knows when it judges a release on offer.
struct UpdateWatch {
  std::vector<uint64_t> running;    // the running version's numbers
  std::optional<std::string> pin;   // take this version alone
  std::string platform;             // the file this machine takes
  std::vector<std::string> refused; // versions refused for good
  std::filesystem::path updates;    // the home's `updates` folder
};

// One release of the listing as a candidate: its version (the tag less
// every leading "v"), that version's numbers, its assets, and its place in
// the listing.
struct ReleaseCandidate {
  std::string version;
  std::vector<uint64_t> parts;
  std::vector<forge::ReleaseAsset> assets;
  size_t entry = 0;
};
// None when the version does not read.
std::optional<ReleaseCandidate> parse_release_entry(const SourceRelease& release, size_t entry);

// Whether the release is a new candidate: newer than the running version,
// the pinned one when a pin is set, with a file for this platform, not
// refused, and not yet fetched, offered or rejected under `updates`.
bool release_is_candidate(const UpdateWatch& watch, const ReleaseCandidate& candidate);
// The newest candidate of the listing (drafts passed over); among equal
// versions the later entry.
std::optional<ReleaseCandidate> newest_release_candidate(std::span<const SourceRelease> listing,
                                                         const UpdateWatch& watch);

// ---- one look ----------------------------------------------------------------

struct LookOutcome {
  enum class Kind : uint8_t { up_to_date, staged, held, off, refused };
  Kind kind = Kind::up_to_date;
  std::string version;
  std::string why;  // of a refusal
};

Result<LookOutcome> look_for_update(const std::filesystem::path& home, const std::vector<std::string>& keys,
                                    const Channel& channel, ReleaseSource& source, std::string_view running,
                                    uint64_t now);

// ---- the thread ----------------------------------------------------------------

// Gives the source of a repo channel: the repo's forge client of its tenant.
using OpenChannelForge = std::function<Result<std::unique_ptr<ReleaseSource>>(const Channel&)>;

// The next look starts at once.
void poke_channel();
// Waits at most the seconds unless poked; clears the poke.
void wait_channel_poke(std::chrono::milliseconds most);
// Asks for a look and waits until one that started after the asking ended,
// or the bound passed: true when it did.
bool ask_channel_look(std::chrono::milliseconds bound);

// One cycle: the wait before the next, in seconds. `failures` counts failed
// looks in a row.
uint64_t channel_body(const std::filesystem::path& home, const std::vector<std::string>& keys,
                      const OpenChannelForge& open, std::string_view running, uint32_t& failures);
// One cycle under the panic catcher: a panic is printed "channel: panicked
// at {place}: {message}" and the next look is in 60 s.
uint64_t channel_cycle(const std::filesystem::path& home, const std::vector<std::string>& keys,
                       const OpenChannelForge& open, std::string_view running, uint32_t& failures);
// 30 s doubled once per failure, at most 7 times.
uint64_t channel_wait_secs(uint32_t failures);

// Starts the thread "channel" (never joined).
Status start_channel_thread(const std::filesystem::path& home, OpenChannelForge open);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::ChannelRefusal> {
  using R = daemon::ChannelRefusal;
  static constexpr std::string_view name = "Refusal";
  static constexpr auto keys = KeyList{key("why", &R::why, must), key("at", &R::at, must)};
};

// Every key of `channel.json` may be missing; none is left out.
template <>
struct Shape<daemon::ChannelState> {
  using R = daemon::ChannelState;
  static constexpr std::string_view name = "State";
  static constexpr auto keys = KeyList{key("refused", &R::refused), key("staged", &R::staged),
                                       key("looked_at", &R::looked_at), key("error", &R::error)};
};

}  // namespace halvorix::base
