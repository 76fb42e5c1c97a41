/*
 * Replaces the running daemon with a staged release and goes back to the old one when the new one
 * does not prove healthy in time. swap_in runs the staged file on trial and installs it only once
 * proved, while finish_swap and reject_unproven_swap deal with a release that already sits in
 * bin/current. The functions share state through files of the home: swap.json carries the pause's
 * start and length until the outcome is in update.json. A planned stop goes pause_daemon,
 * kill_and_reap, clear_pause_markers, in that order, so that the next daemon does not start under
 * a pause meant for the last.
 */
#include "daemon/supervise/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "daemon/supervise/daemon_health.hpp"
#include "daemon/supervise/update_candidates.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_swap {

// A clock set before the epoch gives 0, since casting a negative count to unsigned would wrap to a
// huge number.
uint64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Copies until end of file, then syncs and sets the mode. `fd` stays the caller's to close on
// every path; only `in` is closed here.
Status copy_into(int fd, const std::filesystem::path& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error::from_errno(errno, source.string()));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept first because close may overwrite it.
      const int err = errno;
      ::close(in);
      return fail(Error::from_errno(err, source.string()));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: of 65536 read, a first write of 40000 leaves a second
    // one of 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = errno;
        ::close(in);
        return fail(Error::from_errno(err, "writing the copy"));
      }
      done += w;
    }
  }
  ::close(in);
  // Synced before install_binary renames the file, so that the final name does not come to stand
  // for bytes still only in memory.
  if (::fsync(fd) != 0) return fail(Error::from_errno(errno, "syncing the copy"));
  // The mode given to open is cut by the umask (0755 under 077 becomes 0700), so it is set again
  // here.
  if (::fchmod(fd, 0755) != 0) return fail(Error::from_errno(errno, "setting the copy's mode"));
  return ok();
}

// None when the file is missing, unreadable or not JSON. Valid JSON of another shape, even null,
// is returned, so callers check is_object themselves.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// After a good swap to `to`: older releases go, rejected ones keep their
// folder (signature and checksum, as a record) without the binary.
void prune_updates(const std::filesystem::path& home, const std::string& to) {
  const auto target = parse_release_version(to);
  if (!target) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / "updates", ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    const bool rejected = name.starts_with("rejected-");
    // The prefix is 9 characters long: "rejected-1.4.0" is compared as 1.4.0.
    const auto version = parse_release_version(rejected ? std::string_view(name).substr(9) : std::string_view(name));
    // Only strictly older versions go. The folder of `to` itself, newer releases and names that
    // are no version stay.
    if (!version || compare_release_versions(*version, *target) >= 0) continue;
    std::error_code rm;
    if (rejected) std::filesystem::remove(entry.path() / "halvorix", rm);
    else std::filesystem::remove_all(entry.path(), rm);
  }
}

}  // namespace detail_swap

// The new name matters: list_update_candidates passes over a version as long as a "rejected-"
// entry for it exists. Removing the folder is the fallback, which stops this copy from being
// offered but leaves no such entry.
void set_release_aside(const std::filesystem::path& home, const std::string& name) {
  const auto folder = home / "updates" / name;
  std::error_code ec;
  if (auto moved = seam::rename_durable(folder, home / "updates" / ("rejected-" + name)); moved) return;
  // With no folder there is nothing left to offer, so a failed rename is no trouble.
  if (!std::filesystem::exists(folder, ec)) return;
  std::filesystem::remove_all(folder, ec);
  if (ec) supervise_say(fmt::format("{} could not be set aside ({}); it may be offered again", name, ec.message()));
}

void clear_pause_markers(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::remove(home / "pause", ec);
  std::filesystem::remove(home / "drain", ec);
}

// Copies to a temporary file beside the destination and renames it over. Within one folder the
// rename stays on one filesystem and is atomic, so the destination is the old file or the whole
// new one, and a binary that is being executed is not written into.
Status install_binary(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const auto folder = destination.parent_path();
  if (folder.empty()) return fail("no parent");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), folder.string()));
  // The process id and the time keep names of different runs apart; O_EXCL makes open fail rather
  // than reuse a file that is there.
  const auto temp = folder / fmt::format("new-{}-{}", ::getpid(), detail_swap::nanos_since_epoch());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return fail(Error::from_errno(errno, temp.string()));
  Status copied = detail_swap::copy_into(fd, source);
  ::close(fd);
  // A failed copy skips the rename, so the destination is untouched and only the temporary file
  // has to go.
  if (copied) copied = seam::rename_durable(temp, destination);
  if (!copied) {
    std::filesystem::remove(temp, ec);
    return copied;
  }
  return ok();
}

void write_update_record(const std::filesystem::path& home, const nlohmann::json& record) {
  const auto path = home / "update.json";
  if (auto written = seam::write_file_atomic(path, record.dump()); !written)
    supervise_say(fmt::format("the update's record is lost: {}",
                              std::move(written.error()).context(fmt::format("recording {}", path.string())).to_string()));
}

// The marker is still there on return; the caller clears it after the kill. Only failing to write
// it is an error, and then no wait has begun.
Status pause_daemon(const SupervisorSettings& settings, DaemonChild& child) {
  HX_TRY(seam::write_file_atomic(settings.home / "pause", ""));
  // The steady clock keeps the wait's length right when the wall clock is set meanwhile.
  const auto until = std::chrono::steady_clock::now() + settings.pause_wait;
  while (std::chrono::steady_clock::now() < until) {
    if (daemon_ended(child)) break;
    if (auto body = probe_daemon(settings.home, settings); body && body->is_object()) {
      // An answer without "quiet" counts as quiet, as there is nothing to wait for; {"quiet":
      // false} or a value that is no boolean keeps waiting.
      auto quiet = body->find("quiet");
      if (quiet == body->end() || (quiet->is_boolean() && quiet->get<bool>())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

namespace detail_swap {

// When the pause began, and how long it took, as swap.json holds them.
struct SwapTimes {
  // Wall-clock seconds since the epoch, as a later supervisor process has to subtract from it.
  double paused_at = 0;
  // Kept as JSON so that it passes into the record unchanged, or as null when swap.json does not
  // give it.
  nlohmann::json pause_secs;
};

// Without a usable swap.json the pause counts as beginning now, so swap_secs then covers only the
// time from this call.
SwapTimes swap_times(const std::filesystem::path& home) {
  const auto swap = read_json_file(home / "swap.json").value_or(nlohmann::json::object());
  SwapTimes times;
  times.paused_at = now_float_secs();
  if (!swap.is_object()) return times;
  if (auto at = swap.find("paused_at"); at != swap.end() && at->is_number()) times.paused_at = at->get<double>();
  if (auto secs = swap.find("pause_secs"); secs != swap.end()) times.pause_secs = *secs;
  return times;
}

// Whether the daemon answers well as engine `to` before `healthy_within`
// has passed since its start, or it ends.
bool proves_healthy(const SupervisorSettings& settings, DaemonChild& child, const std::string& to) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Checked before each look, so a `healthy_within` of zero fails without asking the daemon at
    // all.
    if (std::chrono::steady_clock::now() - started >= settings.healthy_within) return false;
    if (daemon_ended(child)) return false;
    if (auto body = probe_daemon(settings.home, settings); body && healthz_well(*body)) {
      // Answering well is not enough: the engine must name `to`, or another version's daemon could
      // prove this release.
      auto engine = body->find("engine");
      if (engine != body->end() && engine->is_string() && engine->get<std::string>() == to) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The members both outcomes share. Paused at 1000.0 and recorded at 1042.37, "at" is 1042 and
// "swap_secs" is 42.3.
nlohmann::json outcome_record(const std::string& from, const std::string& to, const SwapTimes& times, double now) {
  return {{"from", from},
          {"to", to},
          {"at", static_cast<uint64_t>(now)},
          {"pause_secs", times.pause_secs},
          {"swap_secs", cut_to_tenth(now - times.paused_at)}};
}

// The good swap: update.json, a line of swaps.ndjson, swap.json dropped and
// older releases pruned.
void record_live(const SupervisorSettings& settings, const std::string& from, const std::string& to,
                 const SwapTimes& times) {
  // Read once, so that at, live_at and the two durations agree.
  const double now = now_float_secs();
  nlohmann::json record = outcome_record(from, to, times, now);
  record["rolled_back"] = false;
  // swap_recorded_live asks for this member; a rolled-back record has none.
  record["version"] = to;
  record["live_at"] = static_cast<uint64_t>(now);
  if (auto landed = read_json_file(settings.home / "updates" / to / "landed.json"); landed && landed->is_object()) {
    auto at = landed->find("landed_at");
    // A negative, fractional or missing landing time leaves out all three landing members, the
    // commit included.
    if (at != landed->end() && at->is_number_unsigned()) {
      record["landed_at"] = *at;
      record["commit"] = landed->contains("commit") ? (*landed)["commit"] : nlohmann::json(nullptr);
      record["landed_to_live_secs"] = cut_to_tenth(now - at->get<double>());
    }
  }
  // Written before swap.json is removed, so that ending between the two leaves the swap still
  // marked as in progress rather than leaving no trace.
  write_update_record(settings.home, record);
  (void)seam::append_line(settings.home / "swaps.ndjson", record.dump(), true);
  std::error_code ec;
  std::filesystem::remove(settings.home / "swap.json", ec);
  prune_updates(settings.home, to);
}

// The release that did not prove healthy: set aside as rejected (so it is
// never offered again until a newer one is), the rollback said and
// recorded in update.json.
void record_rolled_back(const SupervisorSettings& settings, const std::string& from, const std::string& to,
                        const SwapTimes& times, const std::string& why) {
  set_release_aside(settings.home, to);
  supervise_say(why);
  // It gets neither "version" nor "live_at", as `to` did not go live.
  nlohmann::json record = outcome_record(from, to, times, now_float_secs());
  record["rolled_back"] = true;
  record["why"] = why;
  write_update_record(settings.home, record);
}

std::string not_healthy_why(const SupervisorSettings& settings, const std::string& from, const std::string& to) {
  return fmt::format("{} was not healthy within {} s; back on {}", to,
                     std::chrono::duration_cast<std::chrono::seconds>(settings.healthy_within).count(), from);
}

}  // namespace detail_swap

// Once the old daemon is killed `child` is spent, and the caller goes on with the daemon in the
// outcome, which is the trial or the old release started again.
Result<SwapOutcome> swap_in(const SupervisorSettings& settings, DaemonChild& child, const std::string& to,
                            const std::filesystem::path& staged) {
  using namespace detail_swap;
  const auto current = current_binary_path(settings.home);
  // Asked before anything is stopped: a failure here, or in writing the pause marker, leaves the
  // old daemon running.
  HX_ASSIGN(std::string from, binary_version(current));
  const double t0 = now_float_secs();
  HX_TRY(pause_daemon(settings, child));
  // Taken before the kill, so pause_secs holds only the wait: from 100.0 to 103.27 it is 3.2.
  const double t1 = now_float_secs();
  kill_and_reap(child);
  const nlohmann::json swap = {
      {"from", from}, {"to", to}, {"paused_at", t0}, {"pause_secs", cut_to_tenth(t1 - t0)}};
  // On disk before the trial starts, so that a supervisor taking over later can still read when
  // the pause began.
  HX_TRY(seam::write_file_atomic(settings.home / "swap.json", swap.dump()));
  const SwapTimes times{t0, swap["pause_secs"]};
  // Cleared between the old daemon's end and the trial's start: earlier the old one could take up
  // work again, later the trial would find itself paused.
  clear_pause_markers(settings.home);
  // What the old daemon left running that no run folder keeps for the new
  // one to adopt is taken before the new one starts.
  print_leftover_notes(settings.home);
  // The release on trial runs from where it was staged; bin/current keeps
  // the old one, which the service manager starts should this end here.
  HX_ASSIGN(DaemonChild trial, start_daemon_from(settings, staged));
  if (proves_healthy(settings, trial, to)) {
    // The old binary is copied to bin/prev while bin/current still holds it; the other way round
    // bin/prev would get the new release and no way back would be left.
    Status put = install_binary(current, settings.home / "bin" / "prev" / "halvorix");
    if (put) put = install_binary(staged, current);
    if (!put) {
      // The trial is not handed out with an error, so it is stopped here.
      kill_and_reap(trial);
      return fail(std::move(put.error()).context(fmt::format("putting {} in bin/current", to)));
    }
    record_live(settings, from, to, times);
    return SwapOutcome{trial, true};
  }
  // The trial may have taken up work, so it gets the same pause as the old daemon before it is
  // killed.
  HX_TRY(pause_daemon(settings, trial));
  kill_and_reap(trial);
  clear_pause_markers(settings.home);
  record_rolled_back(settings, from, to, times, not_healthy_why(settings, from, to));
  std::error_code ec;
  std::filesystem::remove(settings.home / "swap.json", ec);
  HX_ASSIGN(DaemonChild back, start_daemon(settings));
  return SwapOutcome{back, false};
}

// Here bin/current already holds `to`, so going back means copying bin/prev over it. With
// RolledBack no daemon is running: the trial was killed and none is started in its place.
Result<std::variant<DaemonChild, RolledBack>> finish_swap(const SupervisorSettings& settings, const std::string& from,
                                                          const std::string& to) {
  using namespace detail_swap;
  // Read before the start, as record_live removes swap.json.
  const SwapTimes times = swap_times(settings.home);
  HX_ASSIGN(DaemonChild child, start_daemon(settings));
  if (proves_healthy(settings, child, to)) {
    record_live(settings, from, to, times);
    return child;
  }
  HX_TRY(pause_daemon(settings, child));
  kill_and_reap(child);
  clear_pause_markers(settings.home);
  record_rolled_back(settings, from, to, times, not_healthy_why(settings, from, to));
  // A failure returns before swap.json is removed, so the unfinished swap stays on disk.
  HX_TRY(install_binary(settings.home / "bin" / "prev" / "halvorix", current_binary_path(settings.home)));
  std::error_code ec;
  std::filesystem::remove(settings.home / "swap.json", ec);
  return RolledBack{};
}

bool swap_recorded_live(const std::filesystem::path& home, const std::string& to) {
  auto record = detail_swap::read_json_file(home / "update.json");
  if (!record || !record->is_object()) return false;
  // A missing member reads as null, which equals neither a version nor false, so an incomplete
  // record counts as not live.
  auto member = [&](const char* key) { return record->contains(key) ? (*record)[key] : nlohmann::json(); };
  return member("to") == to && member("version") == to && member("rolled_back") == false;
}

Status reject_unproven_swap(const SupervisorSettings& settings, const std::string& from, const std::string& to) {
  using namespace detail_swap;
  const SwapTimes times = swap_times(settings.home);
  record_rolled_back(settings, from, to, times,
                     fmt::format("{} was put in but no supervisor of it proved it healthy; back on {}", to, from));
  const auto prev = settings.home / "bin" / "prev" / "halvorix";
  // bin/prev may be missing or hold some other release, so it is used only when it answers with
  // `from`.
  auto prev_version = binary_version(prev);
  // The running executable, however it was started, is this release.
  const std::filesystem::path source = prev_version && *prev_version == from ? prev : "/proc/self/exe";
  // As in finish_swap, swap.json goes only after the binary is back.
  HX_TRY(install_binary(source, current_binary_path(settings.home)));
  std::error_code ec;
  std::filesystem::remove(settings.home / "swap.json", ec);
  return ok();
}

}  // namespace halvorix::daemon
