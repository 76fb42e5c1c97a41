/*
 * Keeps each tenant's secrets in one JSON file, encrypted under two layers of keys, and decides by
 * globs and lists which runs may receive them. A change takes the store's mutex, reads the file
 * and unseals the tenant's data key with the master key in open_secrets_file, edits the parsed
 * copy, and replaces the file through save_secrets_file. Values are opened or resealed with that
 * data key, which lives in memory only for the length of a call. Separate helpers compile and
 * match globs, measure how long a secret has gone unused, and convert files to and from a backup
 * form.
 */
#include "store/secret_store.hpp"

#include "base/digest.hpp"
#include "base/file_read.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "seam/durable.hpp"

namespace halvorix::store {

namespace detail_secret_store {

// Sealing adds 12 + 16 = 28 bytes, so a 32-byte data key becomes 60 sealed bytes, or 120 hex
// digits in the file.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// The gap and staleness figures see only this window of uses; the running total in an entry goes
// on past it.
constexpr size_t kRecentUses = 10;

// ---- files -------------------------------------------------------------------

// The whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_whole(const fs::path& path) { return base::read_file_if_exists(path); }

// ---- the per-file count of this process's writes -----------------------------

struct WriteCounts {
  std::mutex mu;
  // Keyed by the path's text, so two spellings of one path would be counted apart.
  std::map<std::string, uint64_t> counts;
};

WriteCounts& write_counts() {
  // Allocated once and never freed, so that threads still running while static objects are
  // destroyed can go on using it.
  static WriteCounts* w = new WriteCounts;
  return *w;
}

uint64_t bump_write_count(const fs::path& path) {
  auto& w = write_counts();
  std::lock_guard g(w.mu);
  // The index operator starts an unknown path at 0, so the first write returns 1.
  return ++w.counts[path.string()];
}

uint64_t write_count(const fs::path& path) {
  auto& w = write_counts();
  std::lock_guard g(w.mu);
  // Looked up with find, so that asking about a path this process has not written adds no entry.
  auto it = w.counts.find(path.string());
  return it == w.counts.end() ? 0 : it->second;
}

// ---- SHA-256 -----------------------------------------------------------------

std::array<uint8_t, 32> sha256(std::string_view a, std::string_view b) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The view borrows the span's bytes and must not outlive them.
std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- globs -------------------------------------------------------------------

// One element of a flat pattern.
struct GlobItem {
  // The kind tells which other fields count: ch for a literal, ranges and negated for a class,
  // none of them for the two wildcards.
  enum class Kind : uint8_t { literal, any, star, cls } kind = Kind::literal;
  char32_t ch = 0;
  bool negated = false;
  // Both ends of a pair are included; a single character is stored as a pair of itself.
  std::vector<std::pair<char32_t, char32_t>> ranges;
};
using GlobSeq = std::vector<GlobItem>;

// Braces multiply: ten groups of two alternatives make 1024 sequences and still pass, an eleventh
// would make 2048 and is refused.
constexpr size_t kMaxGlobAlternatives = 1024;

// Code points of UTF-8 text; a byte that starts no valid sequence stands for
// itself above the Unicode range, so that only wildcards match it.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE2 shifted right by 4 is 14, so three
    // bytes follow this path. For E2 82 AC the parts 0x2, 0x02 and 0x2C join to 0x20AC. A length
    // of 0 marks a byte that cannot lead.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is not good, and the loop below then never reads
    // past the end.
    bool good = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; good && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    if (!good) {
      // Byte 0xFF becomes 0x1100FF. Only this one byte is consumed, so decoding picks up again at
      // the very next byte.
      out.push_back(0x110000 + b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Undoes code_points for error messages: values from 0x110000 up turn back into the raw byte they
// came from.
std::string cp_text(char32_t c) {
  std::string out;
  if (c < 0x110000) base::append_utf8(out, c);
  else out.push_back(static_cast<char>(c - 0x110000));
  return out;
}

// A class after its "[" at p[i]; moves i past the closing "]".
Result<GlobItem> read_glob_class(const std::vector<char32_t>& p, size_t& i) {
  GlobItem item;
  item.kind = GlobItem::Kind::cls;
  if (i < p.size() && (p[i] == U'!' || p[i] == U'^')) {
    item.negated = true;
    ++i;
  }
  // A "]" directly after the opening, or after its "!" or "^", is a member and not the end: "[]a]"
  // matches "]" or "a".
  bool first = true;
  for (;;) {
    if (i >= p.size()) return fail("unclosed character class; missing ']'");
    char32_t c = p[i];
    if (c == U']' && !first) {
      ++i;
      return item;
    }
    first = false;
    // A "-" makes a range only when an end other than "]" follows it, so "[a-]" holds the two
    // characters "a" and "-".
    if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
      char32_t hi = p[i + 2];
      if (c > hi) return fail("invalid range; '{}' > '{}'", cp_text(c), cp_text(hi));
      item.ranges.emplace_back(c, hi);
      i += 3;
    } else {
      item.ranges.emplace_back(c, c);
      ++i;
    }
  }
}

// The pattern as flat sequences, one per combination of its alternatives.
Result<std::vector<GlobSeq>> compile_glob(std::string_view pattern) {
  const auto p = code_points(pattern);
  // Starts with one empty sequence, not with none, so that appending and multiplying have
  // something to extend. An empty pattern therefore compiles and matches only empty text.
  std::vector<GlobSeq> done{GlobSeq{}};
  // Inside braces: the alternatives of the open group, the current one last.
  std::optional<std::vector<GlobSeq>> group;
  // Within braces only the current alternative grows; outside them the item is added to every
  // sequence built so far, which is why it is copied there.
  auto push = [&](GlobItem item) {
    if (group) group->back().push_back(std::move(item));
    else
      for (auto& s : done) s.push_back(item);
  };
  // The loop header does not advance i. Each branch must move it before its continue, or the loop
  // would not end.
  for (size_t i = 0; i < p.size();) {
    char32_t c = p[i];
    GlobItem item;
    switch (c) {
      // A run of stars folds into one item, so "a**b" compiles like "a*b" and gives the matcher
      // less to retry.
      case U'*':
        while (i < p.size() && p[i] == U'*') ++i;
        item.kind = GlobItem::Kind::star;
        push(std::move(item));
        continue;
      case U'?':
        item.kind = GlobItem::Kind::any;
        push(std::move(item));
        ++i;
        continue;
      case U'[': {
        ++i;
        HX_ASSIGN(item, read_glob_class(p, i));
        push(std::move(item));
        continue;
      }
      case U'{':
        if (group) return fail("nested alternate groups are not allowed");
        // The group opens with one empty alternative for the first items to go into, so "a{}b"
        // matches "ab".
        group.emplace(1);
        ++i;
        continue;
      case U'}': {
        if (!group) return fail("unopened alternate group; missing '{'");
        std::vector<GlobSeq> next;
        // Checked before the product is built, so a pattern with many groups is refused before it
        // takes up the memory.
        if (done.size() * group->size() > kMaxGlobAlternatives) return fail("too many alternatives");
        // Joins every sequence so far with every alternative: after "x{a,b}" there are xa and xb,
        // and a following "{c,d}" turns them into xac, xad, xbc and xbd.
        for (const auto& head : done)
          for (const auto& alt : *group) {
            GlobSeq s = head;
            s.insert(s.end(), alt.begin(), alt.end());
            next.push_back(std::move(s));
          }
        done = std::move(next);
        group.reset();
        ++i;
        continue;
      }
      // A comma separates alternatives only inside braces; elsewhere it leaves the switch and is
      // taken as a literal.
      case U',':
        if (group) {
          group->emplace_back();
          ++i;
          continue;
        }
        break;
      // The escaped code point is stored as a literal whatever it is, so "\{" or "\*" loses its
      // special meaning. An escape with nothing after it is an error.
      case U'\\':
        if (i + 1 >= p.size()) return fail("dangling '\\'");
        item.ch = p[i + 1];
        push(std::move(item));
        i += 2;
        continue;
      default:
        break;
    }
    item.ch = c;
    push(std::move(item));
    ++i;
  }
  if (group) return fail("unclosed alternate group; missing '}'");
  return done;
}

bool item_matches(const GlobItem& item, char32_t c) {
  switch (item.kind) {
    case GlobItem::Kind::literal:
      return item.ch == c;
    case GlobItem::Kind::any:
      return true;
    case GlobItem::Kind::cls: {
      bool in = false;
      for (const auto& [lo, hi] : item.ranges)
        if (c >= lo && c <= hi) {
          in = true;
          break;
        }
      // The comparison flips the result for a negated class: a character inside its ranges gives
      // true != true, which is no match.
      return in != item.negated;
    }
    // A star takes a varying number of characters, so seq_matches handles it before it would ask
    // here.
    case GlobItem::Kind::star:
      return false;
  }
  return false;
}

// Greedy match with a return to the last star: every item but the star takes
// exactly one code point.
bool seq_matches(const GlobSeq& p, const std::vector<char32_t>& t) {
  // i walks the pattern and j the text. For "*ab" against "aab" the star first takes nothing, "a"
  // matches, then "b" fails on the second "a". The star takes one character, i returns to "a", and
  // the rest matches.
  size_t i = 0, j = 0;
  std::optional<size_t> star;
  size_t mark = 0;
  while (j < t.size()) {
    if (i < p.size() && p[i].kind == GlobItem::Kind::star) {
      // Remembers where the star stands and steps past it, so the first attempt lets it match
      // nothing.
      star = i++;
      mark = j;
    } else if (i < p.size() && item_matches(p[i], t[j])) {
      ++i;
      ++j;
    } else if (star) {
      i = *star + 1;
      // The star takes one more code point and the items after it are tried again from there.
      // Returning to the last star is enough, since an earlier star could gain nothing by taking
      // more.
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i].kind == GlobItem::Kind::star) ++i;
  // The text is used up here; stars left at the end match nothing, while another leftover item
  // means no match.
  return i == p.size();
}

Status check_globs(const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) HX_TRY(check_glob(p));
  return ok();
}

// ---- the calendar ------------------------------------------------------------

// ---- the master key ----------------------------------------------------------

// Holds an exclusive lock on a lock file while it lives (when it could).
class KeyLock {
 public:
  // A failure to open or lock is reported and leaves fd_ at -1, so the caller goes on without the
  // lock.
  explicit KeyLock(const fs::path& path) {
    // Close-on-exec matters because a flock belongs to the open file: a program started meanwhile
    // would otherwise inherit it and keep the lock held.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      warn(path, errno);
      return;
    }
    int r;
    // Waits for as long as another holder has the lock; a signal that interrupts the wait only
    // starts it again.
    do r = ::flock(fd_, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      warn(path, errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closing the descriptor releases the lock. The lock file itself stays on disk.
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  static void warn(const fs::path& path, int err) {
    fmt::print(stderr, "halvorix: {}: {}; the master key is made without the lock\n", path.string(),
               std::strerror(err));
  }
  int fd_ = -1;
};

}  // namespace detail_secret_store

namespace detail_ss = detail_secret_store;

// ---- hex -----------------------------------------------------------------------

Result<std::string> hex_to_bytes(std::string_view text) {
  // False in the middle of a multi-byte UTF-8 character. In "aé" the first pair would end inside
  // "é", which gives "odd hex", while "é" alone ends on a boundary and fails as an invalid digit.
  auto boundary = [&](size_t k) {
    return k >= text.size() || (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
  };
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Takes two digits a step: "4F" gives 4 << 4 | 15, which is 0x4F. Empty text decodes to no bytes
  // without an error, so callers check the length they need.
  for (size_t i = 0; i < text.size(); i += 2) {
    if (i + 2 > text.size() || !boundary(i) || !boundary(i + 2)) return fail("odd hex");
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid digit found in string");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// ---- randomness and sealing ----------------------------------------------------

Status fill_random(std::span<uint8_t> out) {
  size_t got = 0;
  // One call may deliver fewer bytes than asked for, so the loop continues behind those already
  // filled.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("no randomness: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return ok();
}

// The caller must not use one nonce for two different values under the same key, since
// ChaCha20-Poly1305 loses its protection then.
Result<std::string> seal_value(const SecretKey& key, std::span<const uint8_t, 12> nonce, std::string_view value) {
  // Sized for all three parts at once, as the ciphertext is exactly as long as the value; each
  // part is then written in place.
  std::string out(detail_ss::kNonceLen + value.size() + detail_ss::kTagLen, '\0');
  std::memcpy(out.data(), nonce.data(), detail_ss::kNonceLen);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail("encrypt");
  // The order counts: first the cipher, then the nonce length, and only then the key and nonce,
  // which are read according to the first two.
  bool good = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, detail_ss::kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1;
  int len = 0;
  auto* body = reinterpret_cast<unsigned char*>(out.data() + detail_ss::kNonceLen);
  // An empty value has nothing to encrypt but still gets its tag, so it seals to 28 bytes and
  // opens again as empty.
  if (good && !value.empty())
    good = EVP_EncryptUpdate(ctx, body, &len, reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size())) == 1;
  int tail = 0;
  if (good) good = EVP_EncryptFinal_ex(ctx, body + len, &tail) == 1;
  // The tag exists only after the final step, so it is fetched last.
  if (good)
    good = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, detail_ss::kTagLen, out.data() + detail_ss::kNonceLen + value.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return fail("encrypt");
  return out;
}

// Sealing the same value twice gives different bytes, because each call draws its own nonce.
Result<std::string> seal_with_fresh_nonce(const SecretKey& key, std::string_view value) {
  std::array<uint8_t, detail_ss::kNonceLen> nonce{};
  HX_TRY(fill_random(nonce));
  return seal_value(key, nonce, value);
}

Result<std::string> open_sealed(const SecretKey& key, std::string_view sealed) {
  // Fewer than 12 bytes cannot hold even a nonce and get their own message; 12 to 27 bytes are
  // reported like a failed decryption.
  if (sealed.size() < detail_ss::kNonceLen) return fail("a sealed value too short");
  static constexpr std::string_view kNoDecrypt = "a secret that does not decrypt (wrong master key, or tampered)";
  if (sealed.size() < detail_ss::kNonceLen + detail_ss::kTagLen) return fail(std::string(kNoDecrypt));
  // Cannot wrap below zero after the two length checks: 60 sealed bytes leave a body of 32.
  const size_t body_len = sealed.size() - detail_ss::kNonceLen - detail_ss::kTagLen;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const auto* body = nonce + detail_ss::kNonceLen;
  std::array<unsigned char, detail_ss::kTagLen> tag{};
  std::memcpy(tag.data(), body + body_len, detail_ss::kTagLen);
  std::string out(body_len, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail(std::string(kNoDecrypt));
  bool good = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, detail_ss::kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1;
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (good && body_len > 0) good = EVP_DecryptUpdate(ctx, dst, &len, body, static_cast<int>(body_len)) == 1;
  // The expected tag must be set before the final step, which is where it is compared with the
  // computed one.
  if (good) good = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, detail_ss::kTagLen, tag.data()) == 1;
  int tail = 0;
  if (good) good = EVP_DecryptFinal_ex(ctx, dst + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) {
    // Decryption writes its output before the tag has been compared, so on failure those bytes are
    // wiped and not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(std::string(kNoDecrypt));
  }
  return out;
}

// ---- names, globs and scopes --------------------------------------------------

bool is_secret_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Status check_secret_name(std::string_view name) {
  if (!is_secret_name(name)) return fail("`{}` is not a secret name (A-Z, 0-9 and _, like an env var)", name);
  return ok();
}

Status check_glob(std::string_view pattern) {
  auto r = detail_ss::compile_glob(pattern);
  if (!r)
    return fail(Error(fmt::format("error parsing glob '{}': {}", pattern, r.error().message()))
                    .context(fmt::format("`{}` is not a glob", pattern)));
  return ok();
}

// Compiles the pattern anew on each call and accepts the text as soon as one of the sequences
// matches it whole.
bool glob_matches(std::string_view pattern, std::string_view text) {
  auto seqs = detail_ss::compile_glob(pattern);
  if (!seqs) return false;
  const auto t = detail_ss::code_points(text);
  for (const auto& s : *seqs)
    if (detail_ss::seq_matches(s, t)) return true;
  return false;
}

Status check_scope_globs(const Scope& scope) {
  HX_TRY(detail_ss::check_globs(scope.repos));
  return detail_ss::check_globs(scope.branches);
}

bool scope_allows(const Scope& scope, std::string_view repo, std::string_view branch, std::string_view check,
                  bool trusted) {
  // Trust comes before the lists: an untrusted run is refused unless the scope admits such runs,
  // even if its repo, branch and check all match.
  if (!trusted && !scope.untrusted) return false;
  auto any_glob = [](const std::vector<std::string>& pats, std::string_view text) {
    for (const auto& p : pats)
      if (glob_matches(p, text)) return true;
    return false;
  };
  // The three lists are joined by "and", the entries within one list by "or". An empty list is
  // skipped and so restricts nothing.
  if (!scope.repos.empty() && !any_glob(scope.repos, repo)) return false;
  if (!scope.branches.empty() && !any_glob(scope.branches, branch)) return false;
  if (!scope.checks.empty()) {
    bool named = false;
    for (const auto& c : scope.checks)
      if (c == check) named = true;
    if (!named) return false;
  }
  return true;
}

bool secret_reaches_checks(const Scope& scope, std::string_view name) {
  // Both branches together ask for two things: the scope is not as_file, and at least one of its
  // three lists is filled. A scope with only checks passes; one with all lists empty does not.
  if (!scope.repos.empty() || !scope.branches.empty()) {
    if (scope.as_file) return false;
  } else if (scope.checks.empty() || scope.as_file) {
    return false;
  }
  if (name.size() >= 9 && name.starts_with("HALVORIX_")) return false;
  // Applies only when this is the single check listed; with a second check beside it the secret
  // still passes.
  if (scope.checks.size() == 1 && scope.checks[0] == "on_landed") return false;
  return true;
}

std::string format_utc_timestamp(uint64_t secs) {
  // Splits the seconds into whole days and a rest: 90061 gives day 1 and 3661, so the time part
  // reads 01:01:01.
  const auto days = static_cast<int64_t>(secs / 86400);
  const uint64_t rest = secs % 86400;
  const core::CivilDate c = core::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rest / 3600, rest / 60 % 60, rest % 60);
}

std::optional<uint64_t> secret_use_gap(const SecretInfo& info) {
  // Sorts pointers, so that the uses are not copied and the caller's newest-first list keeps its
  // order.
  std::vector<const Use*> uses;
  for (const Use& u : info.recent_uses) uses.push_back(&u);
  std::stable_sort(uses.begin(), uses.end(), [](const Use* a, const Use* b) { return a->at < b->at; });
  std::optional<uint64_t> gap;
  for (size_t i = 1; i < uses.size(); ++i) {
    // Neighbours from one move are skipped, not merged. Uses at 100 and 160 by move A and at 400
    // by move B give 400 - 160 = 240.
    if (uses[i]->move == uses[i - 1]->move) continue;
    // Cannot wrap below zero, since the uses are in time order.
    const uint64_t g = uses[i]->at - uses[i - 1]->at;
    if (!gap || g > *gap) gap = g;
  }
  return gap;
}

std::optional<Staleness> secret_staleness(const SecretInfo& info, const std::vector<SecretInfo>& listing,
                                          uint64_t now) {
  if (!info.injectable) return std::nullopt;
  std::set<std::string_view> moves;
  for (const Use& u : info.recent_uses) moves.insert(u.move);
  std::optional<uint64_t> yardstick;
  // With three or more distinct moves the secret is measured by its own rhythm; with fewer, the
  // largest gap found in the listing stands in.
  if (moves.size() > 2) {
    yardstick = secret_use_gap(info);
  } else {
    for (const SecretInfo& other : listing)
      if (auto g = secret_use_gap(other); g && (!yardstick || *g > *yardstick)) yardstick = g;
  }
  // A yardstick of 0 would make nearly everything stale, and the upper bound keeps the tripling
  // below from overflowing.
  if (!yardstick || *yardstick == 0 || *yardstick > UINT64_MAX / 3) return std::nullopt;
  const uint64_t last = info.last_used_at != 0 ? info.last_used_at : info.set_at;
  // A last use later than now counts as no time unused, where a plain subtraction would wrap to a
  // huge number.
  const uint64_t unused = now > last ? now - last : 0;
  // Exactly three times the gap is still fine: with a gap of 240, 720 seconds unused gives none
  // and 721 is reported.
  if (unused <= 3 * *yardstick) return std::nullopt;
  return Staleness{unused, *yardstick};
}

void hide_own_secret_names(std::vector<SecretInfo>& listing) {
  std::erase_if(listing, [](const SecretInfo& s) { return s.name.size() >= 9 && s.name.starts_with("HALVORIX_"); });
}

SecretInfo secret_info(const std::string& name, const secrets::Entry& entry) {
  SecretInfo info;
  info.name = name;
  info.scope = entry.scope;
  info.set_at = entry.set_at;
  // The entry keeps its uses oldest first, so the back is the latest. Without uses the three
  // last-used fields keep their empty defaults.
  if (!entry.recent.empty()) {
    const Use& last = entry.recent.back();
    info.last_used_at = last.at;
    info.last_used_at_iso = format_utc_timestamp(last.at);
    info.last_used_by = last;
  }
  info.use_count = entry.uses;
  // Copied backwards, because a listing shows the newest use first.
  info.recent_uses.assign(entry.recent.rbegin(), entry.recent.rend());
  info.injectable = secret_reaches_checks(entry.scope, name);
  return info;
}

std::string encode_secrets_file(const secrets::File& file) { return base::to_json_pretty(file); }

Result<secrets::File> decode_secrets_file(std::string_view bytes) {
  return base::from_json_bytes<secrets::File>(bytes);
}

// ---- the master key ------------------------------------------------------------

Result<SecretKey> read_master_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, path.string());
  // Tests only the group and other bits: 0640 & 077 is 040 and is refused, while 0400 passes.
  if ((st.st_mode & 077) != 0)
    return fail("{} is readable by others ({:o}); it must be 0600", path.string(), st.st_mode & 0777);
  HX_ASSIGN(auto bytes, detail_ss::read_whole(path));
  // The file may have disappeared since the status check, so its absence is reported here as well.
  if (!bytes) return fail_errno(ENOENT, path.string());
  std::string_view text = *bytes;
  // Surrounding white space is dropped, so a key file that ends in a newline still reads.
  const std::string_view ws = " \t\n\r\f\v";
  while (!text.empty() && ws.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && ws.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  // A key that does not decode names its file: a cut or garbled key is met
  // at start, where the operator has to find it.
  auto decoded = hex_to_bytes(text);
  if (!decoded) return fail(std::move(decoded.error()).context(path.string()));
  std::string raw = std::move(*decoded);
  SecretKey key{};
  // Checked before the copy, which would otherwise read past a short key or silently cut a long
  // one.
  if (raw.size() != key.size()) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return fail(Error("the master key is not 32 bytes").context(path.string()));
  }
  std::memcpy(key.data(), raw.data(), key.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

Result<std::shared_ptr<FileSecretStore>> load_or_create_key_file(const fs::path& folder, const fs::path& key_path) {
  auto opened = [&](const SecretKey& key) { return std::make_shared<FileSecretStore>(folder, key); };
  struct stat st {};
  // When the key is already there, it is read without touching the lock file.
  if (::stat(key_path.c_str(), &st) == 0) {
    HX_ASSIGN(SecretKey key, read_master_key(key_path));
    return opened(key);
  }
  std::error_code ec;
  if (key_path.has_parent_path()) fs::create_directories(key_path.parent_path(), ec);
  detail_ss::KeyLock lock(key_path.parent_path() / "key.lock");
  // Looks again now that the lock is held: another process may have made the key during the wait.
  // Overwriting it would leave data keys sealed under the first key unopenable.
  if (::stat(key_path.c_str(), &st) == 0) {
    HX_ASSIGN(SecretKey key, read_master_key(key_path));
    return opened(key);
  }
  SecretKey key{};
  HX_TRY(fill_random(key));
  fs::remove(key_path.parent_path() / "key.new", ec);
  std::string hex = base::lower_hex(detail_ss::as_chars(key));
  auto written = seam::write_file_atomic_mode(key_path, hex, 0600);
  OPENSSL_cleanse(hex.data(), hex.size());
  // The store is handed out only once the key is on disk; otherwise secrets could be sealed under
  // a key that is lost at exit.
  if (!written) return std::unexpected(std::move(written).error());
  return opened(key);
}

// ---- the store -------------------------------------------------------------------

FileSecretStore::~FileSecretStore() { OPENSSL_cleanse(master_key_.data(), master_key_.size()); }

fs::path FileSecretStore::file_of(const seam::TenantId& tenant) const {
  return folder_ / fmt::format("{}.json", tenant.view());
}

// The callers hold lock_. They get the parsed file together with its data key in the clear, and so
// have the key to wipe after use.
Result<FileSecretStore::Opened> FileSecretStore::open_secrets_file(const seam::TenantId& tenant) {
  const fs::path path = file_of(tenant);
  HX_ASSIGN(auto bytes, detail_ss::read_whole(path));
  Opened o;
  // A tenant without a file is no error: it starts with an empty record, which then gets a data
  // key below.
  if (bytes) {
    auto parsed = decode_secrets_file(*bytes);
    if (!parsed) return fail(std::move(parsed).error().context(path.string()));
    o.file = std::move(*parsed);
  }
  // The new data key exists only in this copy until a save. A mere read of a tenant without a file
  // drops it, and the next call makes another.
  if (o.file.data_key.empty()) {
    SecretKey fresh{};
    HX_TRY(fill_random(fresh));
    auto sealed = seal_with_fresh_nonce(master_key_, detail_ss::as_chars(fresh));
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!sealed) return std::unexpected(std::move(sealed).error());
    o.file.data_key = base::lower_hex(*sealed);
  }
  // A key made just above takes the same way back through unsealing as a stored one, so there is a
  // single path that fills data_key.
  HX_ASSIGN(std::string sealed_key, hex_to_bytes(o.file.data_key));
  HX_ASSIGN(std::string plain, open_sealed(master_key_, sealed_key));
  if (plain.size() != o.data_key.size()) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("bad data key");
  }
  std::memcpy(o.data_key.data(), plain.data(), plain.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  return o;
}

// The callers keep lock_ from the read to this write, so no other change through this store falls
// in between and gets lost.
Status FileSecretStore::save_secrets_file(const seam::TenantId& tenant, const secrets::File& file) {
  const fs::path path = file_of(tenant);
  // Counted before the write, so even a save that fails changes the stamp.
  detail_ss::bump_write_count(path);
  // The folder is the secrets' own: nobody else may list it.
  std::error_code ec;
  // Only a folder made here gets mode 0700; one that already exists keeps the mode it has.
  if (!fs::exists(folder_, ec)) {
    fs::create_directories(folder_, ec);
    if (!ec) ::chmod(folder_.c_str(), 0700);
  }
  return seam::write_file_atomic_mode(path, encode_secrets_file(file), 0600);
}

Status FileSecretStore::put_secret(const seam::TenantId& tenant, std::string_view name, std::string_view value,
                                   const Scope& scope) {
  // Name and globs are checked before the lock and the file are touched, so a refused call changes
  // nothing.
  HX_TRY(check_secret_name(name));
  HX_TRY(check_scope_globs(scope));
  std::lock_guard g(lock_);
  HX_ASSIGN(Opened o, open_secrets_file(tenant));
  secrets::Entry entry;
  // Only the use record is carried over from an older entry; value, scope and set time are all
  // replaced.
  if (auto it = o.file.secrets.find(std::string(name)); it != o.file.secrets.end()) {
    entry.uses = it->second.uses;
    entry.recent = std::move(it->second.recent);
  }
  auto sealed = seal_with_fresh_nonce(o.data_key, value);
  OPENSSL_cleanse(o.data_key.data(), o.data_key.size());
  if (!sealed) return std::unexpected(std::move(sealed).error());
  entry.sealed = base::lower_hex(*sealed);
  entry.scope = scope;
  entry.set_at = core::now_unix_secs();
  o.file.secrets.insert_or_assign(std::string(name), std::move(entry));
  return save_secrets_file(tenant, o.file);
}

Result<std::optional<std::pair<Scope, Scope>>> FileSecretStore::rescope_secret(const seam::TenantId& tenant,
                                                                                std::string_view name,
                                                                                const ScopeChange& change) {
  // The change callback runs while this lock is held. It must not call back into the same store,
  // as the mutex cannot be taken twice by one thread.
  std::lock_guard g(lock_);
  HX_ASSIGN(Opened o, open_secrets_file(tenant));
  auto it = o.file.secrets.find(std::string(name));
  if (it == o.file.secrets.end()) return std::optional<std::pair<Scope, Scope>>{};
  Scope old_scope = it->second.scope;
  Scope new_scope = change(old_scope);
  // Checked before the entry changes, so a bad pattern leaves the file as it was. The sealed value
  // and its set time are not touched by a new scope.
  HX_TRY(check_scope_globs(new_scope));
  it->second.scope = new_scope;
  HX_TRY(save_secrets_file(tenant, o.file));
  return std::optional(std::pair{std::move(old_scope), std::move(new_scope)});
}

Result<std::optional<std::pair<std::string, Scope>>> FileSecretStore::get_secret(const seam::TenantId& tenant,
                                                                                 std::string_view name) {
  std::lock_guard g(lock_);
  HX_ASSIGN(Opened o, open_secrets_file(tenant));
  auto it = o.file.secrets.find(std::string(name));
  if (it == o.file.secrets.end()) return std::optional<std::pair<std::string, Scope>>{};
  HX_ASSIGN(std::string sealed, hex_to_bytes(it->second.sealed));
  // The value is sealed under the tenant's data key, so the one just unsealed is needed here and
  // can be wiped right after.
  auto value = open_sealed(o.data_key, sealed);
  OPENSSL_cleanse(o.data_key.data(), o.data_key.size());
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional(std::pair{std::move(*value), it->second.scope});
}

Status FileSecretStore::note_secret_use(const seam::TenantId& tenant, std::string_view name, const Use& use) {
  std::lock_guard g(lock_);
  HX_ASSIGN(Opened o, open_secrets_file(tenant));
  auto it = o.file.secrets.find(std::string(name));
  // Noting a use of a name that is not there succeeds without writing the file.
  if (it == o.file.secrets.end()) return ok();
  auto& e = it->second;
  e.uses += 1;
  e.recent.push_back(use);
  // Keeps the newest ten: an eleventh use drops the first, and a longer list read from disk is cut
  // down in one go.
  if (e.recent.size() > detail_ss::kRecentUses) e.recent.erase(e.recent.begin(), e.recent.end() - detail_ss::kRecentUses);
  return save_secrets_file(tenant, o.file);
}

Result<std::vector<SecretInfo>> FileSecretStore::list_secrets(const seam::TenantId& tenant) {
  std::lock_guard g(lock_);
  HX_ASSIGN(Opened o, open_secrets_file(tenant));
  // A listing needs no value, so the key is wiped at once. The call still fails when the data key
  // does not open under the master key.
  OPENSSL_cleanse(o.data_key.data(), o.data_key.size());
  std::vector<SecretInfo> out;
  out.reserve(o.file.secrets.size());
  for (const auto& [name, entry] : o.file.secrets) out.push_back(secret_info(name, entry));
  return out;
}

Result<bool> FileSecretStore::copy_secret(const seam::TenantId& from, const seam::TenantId& to, std::string_view name,
                                          const Scope& scope) {
  HX_TRY(check_scope_globs(scope));
  // One mutex covers both tenants' files, so there is no order of locks to observe.
  std::lock_guard g(lock_);
  HX_ASSIGN(Opened src, open_secrets_file(from));
  auto it = src.file.secrets.find(std::string(name));
  if (it == src.file.secrets.end()) return false;
  HX_ASSIGN(std::string sealed, hex_to_bytes(it->second.sealed));
  auto value = open_sealed(src.data_key, sealed);
  OPENSSL_cleanse(src.data_key.data(), src.data_key.size());
  if (!value) return std::unexpected(std::move(value).error());
  auto dst = open_secrets_file(to);
  if (!dst) {
    OPENSSL_cleanse(value->data(), value->size());
    return std::unexpected(std::move(dst).error());
  }
  // Each tenant has its own data key, so the sealed bytes cannot simply be copied; the value is
  // opened under one key and sealed under the other.
  auto resealed = seal_with_fresh_nonce(dst->data_key, *value);
  OPENSSL_cleanse(value->data(), value->size());
  OPENSSL_cleanse(dst->data_key.data(), dst->data_key.size());
  if (!resealed) return std::unexpected(std::move(resealed).error());
  secrets::Entry entry;
  entry.sealed = base::lower_hex(*resealed);
  entry.scope = scope;
  // Set time and uses come from the source, so the copy counts as being as old and as used as the
  // original. An entry of that name at the target is replaced along with its own record.
  entry.set_at = it->second.set_at;
  entry.uses = it->second.uses;
  entry.recent = it->second.recent;
  dst->file.secrets.insert_or_assign(std::string(name), std::move(entry));
  HX_TRY(save_secrets_file(to, dst->file));
  return true;
}

Status FileSecretStore::remove_secret(const seam::TenantId& tenant, std::string_view name) {
  std::lock_guard g(lock_);
  HX_ASSIGN(Opened o, open_secrets_file(tenant));
  OPENSSL_cleanse(o.data_key.data(), o.data_key.size());
  // An unknown name erases nothing and is no error, yet the file is still written. For a tenant
  // without a file that creates one with a new data key.
  o.file.secrets.erase(std::string(name));
  return save_secrets_file(tenant, o.file);
}

Result<std::string> FileSecretStore::secrets_stamp(const seam::TenantId& tenant) {
  std::lock_guard g(lock_);
  const fs::path path = file_of(tenant);
  // Tells apart two quick writes by this process that leave the same size and time stamp. The
  // count starts at 0 in each process, so stamps are comparable only within one.
  const uint64_t count = detail_ss::write_count(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file still has a stamp, such as "0-none" before this process has written it.
    if (errno == ENOENT) return fmt::format("{}-none", count);
    return fail_errno(errno, path.string());
  }
  // A replacement by rename normally brings another inode, so a change by another process shows
  // here even though its write is not in the count.
  return fmt::format("{}-{}-{}-{}.{}-{}", count, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                     static_cast<int64_t>(st.st_size));
}

// ---- backup forms ------------------------------------------------------------------

Result<std::optional<std::string>> FileSecretStore::export_secrets_for_backup(const seam::TenantId& tenant,
                                                                              const SecretKey& backup_key) {
  std::lock_guard g(lock_);
  struct stat st {};
  // Tested first because open_secrets_file would take a missing file for an empty one and make up
  // a data key to export.
  if (::stat(file_of(tenant).c_str(), &st) != 0) return std::optional<std::string>{};
  HX_ASSIGN(Opened o, open_secrets_file(tenant));
  // The nonce comes from both keys, not from chance, which makes the export repeatable. Another
  // data key yields another digest, so one nonce does not serve two data keys under the same
  // backup key.
  const auto digest = detail_ss::sha256(detail_ss::as_chars(backup_key), detail_ss::as_chars(o.data_key));
  std::span<const uint8_t, detail_ss::kNonceLen> nonce(digest.data(), detail_ss::kNonceLen);
  auto sealed = seal_value(backup_key, nonce, detail_ss::as_chars(o.data_key));
  OPENSSL_cleanse(o.data_key.data(), o.data_key.size());
  if (!sealed) return std::unexpected(std::move(sealed).error());
  // Only the wrapping of the data key changes. The entries stay sealed under that same key and
  // need not be opened.
  o.file.data_key = base::lower_hex(*sealed);
  return std::optional(base::to_json(o.file));
}

Status FileSecretStore::check_backup_secrets(const SecretKey& backup_key, std::string_view bytes) {
  HX_ASSIGN(secrets::File file, decode_secrets_file(bytes));
  // Proves only that the data key opens; the entries' sealed values are not tried.
  HX_ASSIGN(std::string sealed, hex_to_bytes(file.data_key));
  HX_ASSIGN(std::string plain, open_sealed(backup_key, sealed));
  // The length is noted before the bytes are wiped, as it is all that is still needed of them.
  const size_t size = plain.size();
  OPENSSL_cleanse(plain.data(), plain.size());
  // A data key of another length would seal nothing that opens again.
  if (size != std::tuple_size_v<SecretKey>) return fail("the backup's data key is {} bytes, not 32", size);
  return ok();
}

Status FileSecretStore::restore_secrets_from_backup(const seam::TenantId& tenant, const SecretKey& backup_key,
                                                    std::string_view bytes) {
  std::lock_guard g(lock_);
  HX_ASSIGN(secrets::File file, decode_secrets_file(bytes));
  HX_ASSIGN(std::string sealed, hex_to_bytes(file.data_key));
  HX_ASSIGN(std::string plain, open_sealed(backup_key, sealed));
  if (plain.size() != std::tuple_size_v<SecretKey>) {
    const size_t size = plain.size();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("the backup's data key is {} bytes, not 32", size);
  }
  // The entries were sealed under this data key, so wrapping it again under the master key is
  // enough to make all of them readable here.
  auto resealed = seal_with_fresh_nonce(master_key_, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!resealed) return std::unexpected(std::move(resealed).error());
  file.data_key = base::lower_hex(*resealed);
  // Replaces the tenant's file whole: secrets that are not in the backup are gone afterwards, not
  // merged.
  return save_secrets_file(tenant, file);
}

}  // namespace halvorix::store
