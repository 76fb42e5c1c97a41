// The update channel's thread, its wake-up and the looks asked for, and
// the two sources it reads releases from.

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/guarded.hpp"
#include "bound/http.hpp"
#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/release/release_keys.hpp"
#include "daemon/release/site_source.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/supervise/update_mode.hpp"
#include "base/build_version.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_channel_thread {

// The flag is kept beside the condition variable so that a poke sent while the channel thread is
// busy with a cycle is still there when it next comes to wait; a bare notify would be lost.
struct Wake {
  bound::Guarded<bool> poked{bound::leaf_lock_level, false};
  bound::CheckedCondVar cv;
};

// Built on first use and shared by every caller, so a poke may come before the channel thread has
// started.
Wake& wake() {
  static Wake w;
  return w;
}

// The tickets handed out so far by ask_channel_look. The thread reads this before a cycle to know
// which asks that cycle will answer.
std::atomic<uint64_t>& requested_looks() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// The highest ticket a finished cycle has covered; it is changed through raise_to alone, so it
// never goes down.
std::atomic<uint64_t>& completed_looks() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// A failed exchange reloads cur, so the loop ends either by storing v or on finding a value at
// least as high already there.
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

void say(std::string_view text) { fmt::print(stderr, "channel: {}\n", text); }

// Serves releases from one repo of a forge. It shares ownership of the forge, so the client
// outlives whoever opened it.
class ForgeSource final : public ReleaseSource {
 public:
  ForgeSource(std::shared_ptr<forge::Forge> forge, std::string repo) : forge_(std::move(forge)), repo_(std::move(repo)) {}
  Result<std::vector<SourceRelease>> list_releases() override {
    HX_ASSIGN(std::vector<forge::ForgeRelease> listed, forge_->list_releases(repo_));
    std::vector<SourceRelease> out;
    // The listing is local, so its texts and asset lists are moved out rather than copied.
    for (forge::ForgeRelease& r : listed)
      out.push_back(SourceRelease{std::move(r.tag), std::move(r.target), std::move(r.body), std::move(r.assets), r.id,
                                  r.draft});
    return out;
  }
  // The release is ignored because the repo and the asset are all the forge call takes.
  Result<std::string> fetch_asset(const SourceRelease&, const forge::ReleaseAsset& asset) override {
    return forge_->download_asset(repo_, asset);
  }

 private:
  std::shared_ptr<forge::Forge> forge_;
  std::string repo_;
};

// The download-site source of a channel: the site's fetcher, owned here,
// and the release source over it.
class OwnedSiteSource final : public ReleaseSource {
 public:
  // Dereferences the channel's url, so build this for a channel that has one; channel_body checks
  // that before choosing this source.
  explicit OwnedSiteSource(const Channel& c) : fetch_(*c.url), site_(c.name, c.pin, fetch_) {}
  Result<std::vector<SourceRelease>> list_releases() override { return site_.latest(); }
  Result<std::string> fetch_asset(const SourceRelease& release, const forge::ReleaseAsset& asset) override {
    return site_.download(release.tag, asset.name);
  }

 private:
  // Must stay declared before site_: members are built in declaration order, and site_ is
  // constructed over this fetcher.
  SiteFetch fetch_;
  DownloadSite site_;
};

std::string from_of(const Channel& c) { return c.url ? *c.url : c.repo; }

}  // namespace detail_channel_thread

std::unique_ptr<ReleaseSource> forge_release_source(std::shared_ptr<forge::Forge> forge, std::string repo) {
  return std::make_unique<detail_channel_thread::ForgeSource>(std::move(forge), std::move(repo));
}

std::unique_ptr<ReleaseSource> download_site_release_source(const Channel& channel) {
  return std::make_unique<detail_channel_thread::OwnedSiteSource>(channel);
}

// Sets the flag under its lock and lets go before notifying, so the woken thread need not wait for
// the poker to release it.
void poke_channel() {
  auto& w = detail_channel_thread::wake();
  {
    auto poked = w.poked.lock();
    *poked = true;
  }
  w.cv.notify_all();
}

// Returns at once when a poke is already pending. Otherwise a poke, the timeout or an early
// wake-up all end the wait alike, at worst starting a cycle sooner. Clearing the flag merges
// several pokes into one cycle.
void wait_channel_poke(std::chrono::milliseconds most) {
  auto& w = detail_channel_thread::wake();
  auto poked = w.poked.lock();
  if (!*poked) (void)w.cv.wait_timeout(poked.guard(), most);
  *poked = false;
}

bool ask_channel_look(std::chrono::milliseconds bound) {
  using namespace detail_channel_thread;
  // With four looks asked before, the ticket is 5, and the wait ends once completed_looks reaches
  // 5.
  const uint64_t ticket = requested_looks().fetch_add(1) + 1;
  // The ticket is counted before the poke, so the cycle this wakes reads a count that includes it.
  poke_channel();
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Tested before the deadline, so a look that finished during the last sleep still counts. True
    // means a cycle ran to its end, not that it found a release or succeeded.
    if (completed_looks().load() >= ticket) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Doubles from 30 seconds with each failure in a row: 0 gives 30, 1 gives 60, 3 gives 240. The cap
// of 7 holds it at 3840 and keeps the shift in range.
uint64_t channel_wait_secs(uint32_t failures) { return uint64_t{30} << std::min<uint32_t>(failures, 7); }

// One cycle's work; returns the seconds to wait before the next. The early returns of 60 leave the
// failure count as it was, since no look was made.
uint64_t channel_body(const std::filesystem::path& home, const std::vector<std::string>& keys,
                      const OpenChannelForge& open, std::string_view running, uint32_t& failures) {
  using namespace detail_channel_thread;
  prune_installed_held(home, running);
  // An error here is logged and the cycle still goes on to look at the channel.
  if (read_update_mode(home).mode == UpdateModeWord::automatic)
    if (auto promoted = stage_available(home, keys, running); !promoted) say(promoted.error().to_string());
  auto channel = read_update_channel(home);
  if (!channel) {
    say(channel.error().to_string());
    return 60;
  }
  if (!*channel) return 60;
  // Off stops the look for new releases, but the pruning above has already run.
  if (read_update_mode(home).mode == UpdateModeWord::off) return 60;
  const Channel& c = **channel;
  // The lambda catches the early return inside HX_ASSIGN, so a source that cannot be opened
  // becomes a failed outcome and lengthens the wait just as a failed look does.
  Result<LookOutcome> outcome = [&]() -> Result<LookOutcome> {
    std::unique_ptr<ReleaseSource> source;
    if (c.url) {
      source = download_site_release_source(c);
    } else {
      HX_ASSIGN(source, open(c));
    }
    return look_for_update(home, keys, c, *source, running, core::now_unix_secs());
  }();
  if (!outcome) {
    failures += 1;
    say(outcome.error().to_string());
  } else {
    // A refused release also resets the count: the source answered, so there is no reason to back
    // off.
    failures = 0;
    const std::string from = from_of(c);
    switch (outcome->kind) {
      case LookOutcome::Kind::staged: say(fmt::format("staged {} from {}", outcome->version, from)); break;
      case LookOutcome::Kind::held:
        say(fmt::format("{} from {} verified; held for the operator", outcome->version, from));
        break;
      case LookOutcome::Kind::refused:
        say(fmt::format("refused {} from {}: {}", outcome->version, from, outcome->why));
        break;
      default: break;
    }
  }
  return channel_wait_secs(failures);
}

// Keeps an exception from ending the channel thread: it is logged and the next cycle comes in 60
// seconds. The failure count stays as it stood at the throw.
uint64_t channel_cycle(const std::filesystem::path& home, const std::vector<std::string>& keys,
                       const OpenChannelForge& open, std::string_view running, uint32_t& failures) {
  using namespace detail_channel_thread;
  try {
    return channel_body(home, keys, open, running, failures);
  } catch (...) {
    const CaughtPanic caught = caught_panic_record(std::current_exception());
    say(fmt::format("panicked at {}: {}", caught.location.empty() ? "the channel's cycle" : caught.location,
                    caught.message));
    return 60;
  }
}

Status start_channel_thread(const std::filesystem::path& home, OpenChannelForge open) {
  using namespace detail_channel_thread;
  const std::vector<std::string> keys = release_key_lines();
  return spawn_named_thread("channel", [home, keys, open = std::move(open)] {
    uint32_t failures = 0;
    const std::string running(base::build_version());
    for (;;) {
      // Read before the cycle, because an ask that arrives midway may have missed the look. If 3
      // were asked at the start and ticket 4 comes during the cycle, completed_looks rises to 3;
      // the poke left by ticket 4 then starts another cycle at once, which covers it.
      const uint64_t asked = requested_looks().load();
      const uint64_t wait = channel_cycle(home, keys, open, running, failures);
      // Reached after a failed cycle too, so askers are not left waiting out their bound because
      // of an error.
      raise_to(completed_looks(), asked);
      wait_channel_poke(std::chrono::seconds(wait));
    }
  });
}

}  // namespace halvorix::daemon
