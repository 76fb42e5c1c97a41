/*
 * Keeps the record of whether the install is claimed, and carries it from a setup code to an
 * owner's token. `issue_setup_code` puts a code on record or adopts an install already in use;
 * `claim_install` checks a typed code, mints the admin token and marks the record claimed. Each
 * change reads and writes `install.json` under `lock_install`, while plain readers take no lock.
 * Wrong codes are counted by caller in a process-wide limiter with its own mutex. The remaining
 * functions derive the listening address and the setup texts from the same record.
 */
#include "daemon/boot/install_record.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/json_write.hpp"
#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tokens.hpp"
#include "seam/durable.hpp"
#include "seam/unreadable.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_install_record {

// Taken after the file lock; nothing but the token lock (a leaf) is taken
// under it.
bound::CheckedMutex& install_mutex() {
  static auto* m = new bound::CheckedMutex(1600);
  return *m;
}

// `until` is when the caller may try again; the hour after which its failures are forgotten also
// runs from there.
struct LimitEntry {
  uint32_t failures = 0;
  uint64_t until = 0;
};

// Held in memory alone, so a restart forgets the failures.
struct Limiter {
  std::mutex mu;
  std::map<std::string, LimitEntry, std::less<>> keys;
};

Limiter& limiter() {
  static auto* l = new Limiter();
  return *l;
}

// Stops at the largest value, since a wrapped sum would make an entry look long expired.
uint64_t plus_hour(uint64_t t) { return t > UINT64_MAX - 3600 ? UINT64_MAX : t + 3600; }

// Drops everything but ASCII letters and digits, so ` abcd-2345` and `ABCD2345` are the same code.
std::string normalised_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Goes through all characters even after a difference, so for codes of equal length the time taken
// doesn't show where they part.
bool codes_match(std::string_view stored, std::string_view typed) {
  std::string a = normalised_code(stored);
  std::string b = normalised_code(typed);
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Draws 12 characters in groups of four, `XXXX-XXXX-XXXX`. Random bytes come 32 at a time, and the
// pool is filled again when rejected bytes use it up.
Result<std::string> new_setup_code() {
  std::string code;
  size_t drawn = 0;
  std::array<uint8_t, 32> pool{};
  size_t used = pool.size();
  while (drawn < 12) {
    if (used == pool.size()) {
      if (auto filled = store::fill_random(pool); !filled) return fail("random: {}", filled.error().root());
      used = 0;
    }
    uint8_t b = pool[used++];
    // Leaves 0 to 247, so the remainder below favours no character as long as the alphabet's size
    // divides 248. Changing that size means changing this bound.
    if (b >= 248) continue;
    if (drawn == 4 || drawn == 8) code.push_back('-');
    code.push_back(kSetupAlphabet[b % kSetupAlphabet.size()]);
    ++drawn;
  }
  return code;
}

// Whether the host holds a token other than the daemon's own "local-cli".
bool has_operator_token(const std::shared_ptr<seam::Store>& store, uint64_t now) {
  auto tokens = load_tokens(TokenPlace::host(store));
  // Tokens that can't be loaded count as no operator.
  if (!tokens) return false;
  for (const auto& t : *tokens)
    if (t.live_at(now) && t.who != "local-cli") return true;
  return false;
}

}  // namespace detail_install_record

fs::path install_json_path(const fs::path& home) { return home / "install.json"; }
fs::path install_lock_path(const fs::path& home) { return home / "install.lock"; }

// Both halves of the install lock, owned through a pointer so that moving an `InstallLock` hands
// them over without releasing them.
struct InstallLock::Held {
  int fd = -1;
  bound::CheckedGuard guard;
  ~Held() {
    if (fd >= 0) ::close(fd);  // releases the file lock
    guard.unlock();
  }
};

InstallLock::InstallLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstallLock::InstallLock(InstallLock&&) noexcept = default;
InstallLock::~InstallLock() = default;

// Waits without a time limit for the file lock, then takes the mutex. `flock` belongs to the
// opened file and each call opens it anew, so it shuts out other threads as well as other
// processes. For the same reason a thread that calls this again while holding the lock waits for
// itself: the functions here that take it must not call one another.
Result<InstallLock> lock_install(const fs::path& home) {
  const fs::path path = install_lock_path(home);
  // Close-on-exec matters: a program started meanwhile would inherit the descriptor and keep the
  // file locked after this process closed its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because `close` may overwrite `errno`.
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, fmt::format("locking {}", path.string())));
  }
  auto held = std::make_unique<InstallLock::Held>();
  held->fd = fd;
  held->guard = detail_install_record::install_mutex().lock();
  return InstallLock(std::move(held));
}

// Never fails: a file that is absent, can't be read or doesn't parse gives a default record, and
// the last case is reported. Callers that write the record back must hold the install lock from
// before this read.
InstallRecord read_install_json(const fs::path& home) {
  const fs::path path = install_json_path(home);
  auto text = read_home_file(path);
  if (!text || !*text) return {};
  auto record = base::from_json<InstallRecord>(**text);
  if (!record) {
    seam::report_unreadable_home_file(home, path, **text, record.error(),
                                      "the install counts as not claimed yet and its record is written anew");
    return {};
  }
  return std::move(*record);
}

std::string install_record_json(const InstallRecord& record) {
  std::string buf;
  base::JsonOut out(buf, true);
  out.begin_object();
  base::json_write_entry(out, "claim", record.claim);
  // Left out when false, so a record without the member means setup stays off the network.
  if (record.setup_on_lan) base::json_write_entry_bool(out, "setup_on_lan", true);
  base::json_write_entry(out, "steps", record.steps);
  out.end_object();
  return buf;
}

// Mode 0600 because the record holds the setup code in plain text until the claim.
Status write_install_json(const fs::path& home, const InstallRecord& record) {
  return seam::write_file_atomic_mode(install_json_path(home), install_record_json(record), 0600);
}

Status set_setup_on_lan(const fs::path& home, bool on) {
  HX_ASSIGN(InstallLock lock, lock_install(home));
  InstallRecord record = read_install_json(home);
  if (record.setup_on_lan == on) return ok();
  record.setup_on_lan = on;
  return write_install_json(home, record);
}

// Returns the code to show, or nothing when the install is claimed. Repeated calls give the same
// waiting code, so one already printed stays valid across restarts.
Result<std::optional<std::string>> issue_setup_code(const fs::path& home, const std::shared_ptr<seam::Store>& store) {
  HX_ASSIGN(InstallLock lock, lock_install(home));
  InstallRecord record = read_install_json(home);
  if (std::holds_alternative<ClaimClaimed>(record.claim)) return std::optional<std::string>{};
  const uint64_t now = core::now_unix_secs();
  // An install that predates the claim is adopted: it has tenants, or an
  // operator who holds a host token.
  auto tenants = list_tenants(*store);
  // A failed listing counts as no tenants, and the token check then decides.
  bool adopt = tenants && !tenants->empty();
  if (!adopt) adopt = detail_install_record::has_operator_token(store, now);
  if (adopt) {
    // Adoption is written down, so later calls stop at the claimed check above.
    record.claim = ClaimClaimed{now, std::string(kAdoptedBy)};
    HX_TRY(write_install_json(home, record));
    return std::optional<std::string>{};
  }
  if (const auto* waiting = std::get_if<ClaimUnclaimed>(&record.claim)) return std::optional<std::string>(waiting->code);
  HX_ASSIGN(std::string code, detail_install_record::new_setup_code());
  record.claim = ClaimUnclaimed{code};
  // Stored before it is returned, so a code that is shown is one a claim can match.
  HX_TRY(write_install_json(home, record));
  return std::optional<std::string>(std::move(code));
}

std::string ClaimRefusal::text() const {
  switch (kind) {
    case Kind::already_claimed:
      return "this install is already claimed";
    case Kind::wrong_code:
      return "that is not the setup code (it is printed on the daemon's console and by `halvorix setup`)";
    case Kind::locked_out:
      return fmt::format(
          "too many wrong setup codes from here: try again in {} s (the code is printed on the daemon's console "
          "and by `halvorix setup`)",
          secs);
  }
  return {};
}

std::expected<std::string, ClaimRefusal> claim_install(const fs::path& home, const std::shared_ptr<seam::Store>& store,
                                                       std::string_view code, std::string_view by,
                                                       std::string_view limiter_key) {
  return claim_install_at(home, store, code, by, limiter_key, core::now_unix_secs());
}

// One attempt to claim: refuse if claimed, refuse if the caller is locked out, then compare the
// code. Success returns the new admin token. A mismatch is counted against `limiter_key` and
// returns the seconds to wait. Time is a parameter, so `now` alone decides lockouts and expiry.
std::expected<std::string, ClaimRefusal> claim_install_at(const fs::path& home,
                                                          const std::shared_ptr<seam::Store>& store,
                                                          std::string_view code, std::string_view by,
                                                          std::string_view limiter_key, uint64_t now) {
  namespace d = detail_install_record;
  using Kind = ClaimRefusal::Kind;
  // Held until return, so of two right codes sent at once the second finds the install claimed.
  auto lock = lock_install(home);
  if (!lock) return std::unexpected(ClaimRefusal{Kind::wrong_code, 0});
  InstallRecord record = read_install_json(home);
  if (std::holds_alternative<ClaimClaimed>(record.claim)) return std::unexpected(ClaimRefusal{Kind::already_claimed, 0});

  {
    auto& l = d::limiter();
    std::lock_guard g(l.mu);
    if (auto it = l.keys.find(limiter_key); it != l.keys.end()) {
      // Comes before the comparison: during a lockout even the right code is refused, and the
      // attempt neither counts nor lengthens the wait.
      if (now < it->second.until) return std::unexpected(ClaimRefusal{Kind::locked_out, it->second.until - now});
      if (now >= d::plus_hour(it->second.until)) l.keys.erase(it);
    }
  }

  const auto* waiting = std::get_if<ClaimUnclaimed>(&record.claim);
  // The test for an empty stored code is needed because two empty codes match.
  if (waiting && !waiting->code.empty() && d::codes_match(waiting->code, code)) {
    // Minted before the claim is recorded; the other order could leave an install marked claimed
    // with no owner token.
    auto minted = mint_token(TokenPlace::host(store), "owner", std::nullopt, std::nullopt, false, TokenVia::local,
                             TokenScopes{TokenScope::admin}, 0, now);
    if (!minted) return std::unexpected(ClaimRefusal{Kind::wrong_code, 0});
    record.claim = ClaimClaimed{now, std::string(by)};
    if (!write_install_json(home, record)) return std::unexpected(ClaimRefusal{Kind::wrong_code, 0});
    return std::move(minted->token);
  }

  auto& l = d::limiter();
  std::lock_guard g(l.mu);
  // Only a new key can make the map grow. Expired entries go first, and at the limit one more is
  // dropped, which bounds the memory that many different callers can take up.
  if (!l.keys.contains(limiter_key) && l.keys.size() >= kClaimLimiterMax) {
    std::erase_if(l.keys, [&](const auto& kv) { return d::plus_hour(kv.second.until) <= now; });
    // Still full: the entry whose lockout ends first goes (of equal ends,
    // the first in key order).
    if (l.keys.size() >= kClaimLimiterMax)
      l.keys.erase(std::min_element(l.keys.begin(), l.keys.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      }));
  }
  auto [it, made] = l.keys.try_emplace(std::string(limiter_key), d::LimitEntry{0, now});
  d::LimitEntry& e = it->second;
  if (e.failures < UINT32_MAX) e.failures += 1;
  uint64_t delay = 0;
  // The first three failures cost no wait. The fourth gives 1 s, the fifth 2 s, the sixth 4 s, up
  // to 2048 s at the fifteenth; from the sixteenth on, 4096 is cut to 3600. Holding the shift at
  // 12 keeps it within the type's width for any count.
  if (e.failures >= 4) delay = std::min<uint64_t>(uint64_t{1} << std::min<uint32_t>(e.failures - 4, 12), 3600);
  e.until = now + delay;
  return std::unexpected(ClaimRefusal{Kind::wrong_code, delay});
}

void reset_claim_limiter() {
  auto& l = detail_install_record::limiter();
  std::lock_guard g(l.mu);
  l.keys.clear();
}

// Gives the key under which an address's wrong codes are counted. IPv6 addresses share a key by
// their first 64 bits, since one host can commonly pick any address within such a range. Text that
// is no plain address, for instance one with a port, is its own key.
std::string claim_limit_key(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address mapped into IPv6 gets the key of its plain form, so a caller doesn't gain a
    // second count by arriving over the other family.
    if (std::memcmp(b, mapped, 12) == 0) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // Joins two bytes, high one first: 0xfe and 0x80 give 0xfe80.
    auto group = [&](int i) { return (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1]; };
    return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(1), group(2), group(3));
  }
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // `s_addr` is in network order, so its bytes read in memory order are the parts as written.
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  return text;
}

uint16_t port_of_address(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 443;
  std::string_view digits = address.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 443;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 443;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so a long run of digits can't overflow `value`.
    if (value > 65535) return 443;
  }
  return static_cast<uint16_t>(value);
}

std::string bind_address_for_claim(const fs::path& home, std::string_view configured) {
  InstallRecord record = read_install_json(home);
  if (std::holds_alternative<ClaimClaimed>(record.claim) || record.setup_on_lan) return std::string(configured);
  // A loopback address asked for is kept (IPv6's as well); any other host
  // gives way to this machine's own, of the same family.
  const size_t colon = configured.rfind(':');
  std::string host(configured.substr(0, colon == std::string_view::npos ? configured.size() : colon));
  // The brackets come off because `inet_pton` doesn't accept them.
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  in_addr a4{};
  in6_addr a6{};
  const bool v4 = ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (host == "localhost" || (v4 && (ntohl(a4.s_addr) >> 24) == 127) || (v6 && IN6_IS_ADDR_LOOPBACK(&a6)))
    return std::string(configured);
  return fmt::format("{}:{}", v6 ? "[::1]" : "127.0.0.1", port_of_address(configured));
}

// Returns the base URL to open, without `/setup`, and the notes to print with it. Its choice rests
// on `setup_on_lan` alone, so it suits an install that is still unclaimed.
std::pair<std::string, std::vector<std::string>> setup_reach_notes(const fs::path& home, std::string_view ui_url,
                                                                   uint16_t port,
                                                                   const std::optional<std::string>& ca_fingerprint) {
  InstallRecord record = read_install_json(home);
  if (record.setup_on_lan) {
    std::string check = ca_fingerprint ? fmt::format("its SHA-256 fingerprint is {}", *ca_fingerprint)
                                       : std::string("its fingerprint is the one `halvorix setup` prints on this machine");
    return {std::string(ui_url),
            {"WARNING: setup is open to the network before the install is claimed (--setup-on-lan). Anyone who can "
             "reach this machine can try the code, and anyone between your browser and this machine can pose as it "
             "and take the code you type, and with it the install.",
             fmt::format("Before you type the code, open the certificate in the browser and check that {}. If it is "
                         "not, stop.",
                         check)}};
  }
  // The same port serves both ends of the tunnel, so the URL is the same on either machine.
  return {fmt::format("https://127.0.0.1:{}", port),
          {fmt::format("Setup answers on this machine alone until the install is claimed. From another machine: ssh "
                       "-L {0}:127.0.0.1:{0} <this host>, then open https://127.0.0.1:{0}/setup there.",
                       port)}};
}

std::vector<std::string> unclaimed_install_banner(const fs::path& home, std::string_view code, std::string_view ui_url,
                                                  std::string_view listen,
                                                  const std::optional<std::string>& ca_fingerprint) {
  // `listen` supplies just the port; the host shown comes from the notes' choice of URL.
  auto [open, notes] = setup_reach_notes(home, ui_url, port_of_address(listen), ca_fingerprint);
  std::vector<std::string> lines{
      fmt::format("halvorix: this install is not claimed. Open {}/setup and enter the setup code:", open),
      fmt::format("halvorix:     {}", code),
      "halvorix: (or run `halvorix setup` on this machine). Nothing administrative answers until it is claimed."};
  for (const auto& n : notes) lines.push_back("halvorix: " + n);
  return lines;
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  auto written = seam::write_file_atomic_mode(path, bytes, 0600);
  // The path is added to the error here, so callers needn't name the file again.
  if (!written) return fail(std::move(written.error()).context(path.string()));
  return ok();
}

}  // namespace halvorix::daemon
