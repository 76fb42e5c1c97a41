/*
 * Keeps harvested pages in compressed files and plays them back. A page is checked against the
 * hashes seen, appended as one JSON line to its stream's spool, and sealed with the rest of that
 * spool into a zstd frame under "raw/" once the spool is large or flushed. Lines sealed without a
 * dictionary become samples, and enough of them train the dictionary that later seals use and
 * `replay` finds again by its id. `spool_lock_` is held from append through sealing, and the
 * tenant-wide lock is taken inside it, so the reverse order could deadlock. Opening an archive
 * first seals the spools an earlier pass left, and the harvest state, heads and manifest are
 * stored beside the pages.
 */
#include "harvest/archive.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "core/engine_stamp.hpp"
#include "core/facts_log.hpp"
#include "forge/history_pages.hpp"
#include "seam/unreadable.hpp"
#include "store/series.hpp"

namespace halvorix::harvest {

namespace detail_archive {

using json = nlohmann::json;

// 67,108,864 bytes, compared with the line bytes this archive object has appended since the last
// seal.
constexpr uint64_t kSpoolBound = uint64_t{1} << 26;
// At most this many samples of at most `kSampleBytes` source bytes each go into a training, so its
// input holds about 131 MB.
constexpr size_t kSamples = 1000;
constexpr size_t kSampleBytes = 131072;
// An upper limit: the trainer may fill less, and the dictionary is cut to what it wrote.
constexpr size_t kDictCapacity = 112640;
constexpr int kLevel = 9;

// The views point into `text`. Empty lines are kept so that line numbers stay true, but a final
// newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> archive_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// One line without raw newlines, since JSON escapes those inside strings; the spools rest on that.
// Invalid UTF-8 is replaced, where the default handler would throw.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Stored JSON is read through the reader with a nesting limit, so no page
// nests deeper than the copies and writers after it can follow.
json read_stored_json(std::string_view text) {
  auto v = base::json_value_from_bytes(text);
  // A text that doesn't parse becomes the discarded value, which is neither a string nor an
  // object, so callers' type checks turn it away.
  return v ? std::move(*v) : json(json::value_t::discarded);
}

// Whether a spool line reads back: a write cut short by a crash leaves a
// line that does not (no strict prefix of a JSON object is JSON).
Status spool_line_reads(std::string_view line) {
  base::JsonIn in(line, true);
  auto checked = in.check_value();
  Status st = checked ? in.end() : Status(std::unexpected(std::move(checked).error()));
  if (!st) return std::unexpected(in.finish(std::move(st).error()));
  return ok();
}

// A spool's text parted into the lines that read and the bytes of those
// that do not; `whole` is empty when every line reads (the text is sealed
// as it stands).
struct SpoolParts {
  // This is also empty when no line at all reads, so look at `cut` first to tell the two apart.
  std::string whole;
  std::string cut;
  std::optional<Error> why;  // the reader's word on the first cut line
};

// Copies nothing until a line fails. For "{}\n{\n{}\n" the first line moves `kept_to` to 3; the
// second fails, so `whole` starts as "{}\n" and `cut` as "{\n"; the third is appended, giving
// "{}\n{}\n".
SpoolParts part_spool(std::string_view text) {
  SpoolParts parts;
  size_t kept_to = 0;  // text[0, kept_to) is known whole and not yet copied
  bool copying = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    // An empty line counts as read, so it neither starts the copying nor lands in `cut`.
    Status reads = line.empty() ? ok() : spool_line_reads(line);
    if (!reads) {
      if (!copying) parts.whole.assign(text.substr(0, kept_to));
      copying = true;
      parts.cut.append(line);
      parts.cut += '\n';
      if (!parts.why) parts.why = std::move(reads).error();
    } else if (copying) {
      parts.whole.append(line);
      // The newline is written even if the last line had none, so whole lines can't run together.
      parts.whole += '\n';
    } else {
      kept_to = end;
    }
    pos = end;
  }
  return parts;
}

// A line that does not read is passed over, and said once a process.
void say_line_passed_over(std::string_view file, size_t number, std::string_view line, const Error& why) {
  const std::string where = fmt::format("{}:{}", file, number);
  if (!seam::first_unreadable_sight(where, line)) return;
  const std::string text = fmt::format("halvorix: harvest: line {} of {} does not read, so the replay passes over it: {}\n",
                                       number, file, why.to_string());
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The facts log behind a store-backed sink: each batch imported at once.
class StoreSink final : public FactSink {
 public:
  explicit StoreSink(seam::TenantStore store) : store_(std::move(store)) {}
  Result<std::pair<uint64_t, uint64_t>> import(const std::vector<core::Fact>& facts) override {
    HX_ASSIGN(core::NewFacts n, core::append_new_facts(store_, facts));
    return std::pair<uint64_t, uint64_t>{n.appended, n.skipped};
  }
  // Nothing is held back between imports, so there is nothing left to write or count.
  Result<std::pair<uint64_t, uint64_t>> finish() override { return std::pair<uint64_t, uint64_t>{0, 0}; }

 private:
  seam::TenantStore store_;
};

// One frame of the whole text. The output buffer is left unwritten beyond
// what zstd puts in it, so a seal holds about the frame's size, not the
// input's bound. (zstd's streaming form with a loaded dictionary made the
// harvest benchmark's frames a fifth larger.)
Result<std::string> zstd_compress(std::string_view data, const std::string* dict) {
  // The bound covers the worst case, so compression can't fail for lack of room, even on text that
  // doesn't shrink.
  const size_t bound = ZSTD_compressBound(data.size());
  std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(bound);
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail("zstd: no compression context");
  // With a trained dictionary, zstd writes its id into the frame header, and `replay` picks the
  // dictionary by it. Without one the id reads as 0.
  const size_t n = dict ? ZSTD_compress_usingDict(cctx.get(), out.get(), bound, data.data(), data.size(), dict->data(),
                                                  dict->size(), kLevel)
                        : ZSTD_compressCCtx(cctx.get(), out.get(), bound, data.data(), data.size(), kLevel);
  if (ZSTD_isError(n)) return fail("zstd: {}", ZSTD_getErrorName(n));
  return std::string(out.get(), n);
}

// Decodes a frame 8 KiB of output at a time, handing each whole line on.
Status zstd_lines(std::string_view frame, const std::string* dict,
                  const std::function<Status(std::string_view)>& line) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return fail("zstd: no decompression context");
  if (dict) ZSTD_DCtx_loadDictionary(dctx, dict->data(), dict->size());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::string buf(8192, '\0');
  // Holds the start of a line whose end has not been decoded yet; a line may span many rounds.
  std::string pending;
  Status result = ok();
  while (true) {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    const size_t r = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(r)) {
      result = fail("zstd: {}", ZSTD_getErrorName(r));
      break;
    }
    pending.append(buf.data(), out.pos);
    size_t start = 0;
    // The view handed to `line` points into `pending`, which is cut right after the loop, so the
    // callback must copy what it wants to keep.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      if (auto s = line(std::string_view(pending).substr(start, nl - start)); !s) {
        ZSTD_freeDCtx(dctx);
        return s;
      }
    pending.erase(0, start);
    // A return of 0 means a frame is complete and flushed. Input left over then is decoded as a
    // further frame.
    if (r == 0 && in.pos == in.size) break;
    // No input left and no output made, yet the frame isn't complete: without this check a
    // truncated file would loop forever.
    if (out.pos == 0 && in.pos == in.size) {
      result = fail("zstd: the frame ends early");
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  // An error ends here, so the unfinished piece in `pending` isn't passed on as a line. Whole
  // lines before it have already been handed out.
  if (!result) return result;
  if (!pending.empty()) return line(pending);
  return ok();
}

// The tenant-wide files that passes of several repos may make at once (the
// salt, a stream's dictionary) are made under this lock: one is never
// replaced by another of the same name.
std::mutex& tenant_files_lock() {
  static std::mutex lock;
  return lock;
}

// Gives the 32 raw bytes of the code, not hex digits.
std::string hmac_sha256(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace detail_archive

using namespace detail_archive;

// Prefix "history/o__r" and name "spool" give "history/o__r/spool". An empty prefix gives the bare
// name and an empty name the bare prefix, with no stray slash.
std::string ArchiveStore::key(std::string_view name) const {
  if (prefix.empty()) return std::string(name);
  if (name.empty()) return prefix;
  return fmt::format("{}/{}", prefix, name);
}

Result<std::optional<std::string>> ArchiveStore::read(std::string_view name) const {
  return seam::store_read(store, key(name));
}
Status ArchiveStore::write(std::string_view name, std::string_view bytes) const {
  return seam::store_write(store, key(name), bytes);
}
Status ArchiveStore::append(std::string_view name, std::string_view line) const {
  return seam::store_append(store, key(name), line);
}
Status ArchiveStore::remove(std::string_view name) const { return seam::store_remove(store, key(name)); }

Result<std::vector<std::string>> ArchiveStore::list(std::string_view name) const {
  // The closing slash keeps a listing of "raw" from matching a sibling whose name merely begins
  // with "raw".
  const std::string under = name.empty() ? prefix + "/" : key(name) + "/";
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, under));
  std::vector<std::string> out;
  const std::string cut = prefix.empty() ? std::string() : prefix + "/";
  for (std::string& k : keys)
    if (k.starts_with(cut)) out.push_back(k.substr(cut.size()));
  return out;
}

// Makes the repo one path segment: "o/r" becomes "o__r".
std::string harvest_repo_key(std::string_view repo) {
  std::string out;
  for (char c : repo) {
    if (c == '/') out += "__";
    else out += c;
  }
  return out;
}

Result<HarvestHome> make_history_dict(const seam::TenantStore& store, const std::filesystem::path& work_dir) {
  std::optional<std::string> salt;
  {
    // Two first openings at once end with the one salt both use.
    std::lock_guard lock(tenant_files_lock());
    // Read inside the lock: a second opening that waited finds the salt the first one wrote and
    // doesn't draw its own.
    HX_ASSIGN(salt, seam::store_read(store, "history/salt"));
    if (!salt) {
      std::string bytes(32, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 32) != 1) {
        // This text stands if OpenSSL has no error queued.
        char why[256] = "no entropy";
        if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, why, sizeof why);
        return fail("random: {}", why);
      }
      // Stored before it is used. Names made with a salt that was then lost could never be matched
      // again.
      HX_TRY(seam::store_write(store, "history/salt", bytes));
      salt = std::move(bytes);
    }
  }
  return HarvestHome{
      work_dir, std::move(*salt), ArchiveStore{store, "history/dict"},
      [store](std::string_view repo) { return ArchiveStore{store, fmt::format("history/{}", harvest_repo_key(repo))}; },
      [store]() -> std::unique_ptr<FactSink> { return std::make_unique<StoreSink>(store); }};
}

// Trimming and lower-casing come before the hash, so " Bot" and "bot" get one name. Six bytes of
// the code make 12 hex digits, 14 characters with the "a-". Blank text stays empty. The same salt
// must be used throughout, or one text gets two names.
std::string pseudonymize(std::string_view salt, std::string_view text) {
  const std::string lowered = base::unicode_lower(base::trim_unicode_space(text));
  if (lowered.empty()) return {};
  return "a-" + base::lower_hex(hmac_sha256(salt, lowered).substr(0, 6));
}

// "rest-pr-v3.zstd-dict" loses its 10-character suffix and gives 3. A name without a readable
// number gives 0 and so sorts first.
uint64_t dictionary_version(std::string_view name) {
  while (name.ends_with(".zstd-dict")) name.remove_suffix(10);
  const size_t v = name.rfind("-v");
  if (v == std::string_view::npos) return 0;
  return store::parse_whole(name.substr(v + 2)).value_or(0);
}

// Sorted by number because text order would put v10 before v2. `seal_spool_locked` counts on the
// newest being last.
void sort_dictionaries(std::vector<DictionaryEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const DictionaryEntry& a, const DictionaryEntry& b) {
    return dictionary_version(a.name) < dictionary_version(b.name);
  });
}

// Compares the file name, which starts with the pass's stamp, before the folders. Files of
// different streams are thus ordered by pass, not stream by stream. The whole key breaks ties and
// keeps the order strict.
bool compare_raw_keys(std::string_view a, std::string_view b) {
  auto file = [](std::string_view k) {
    const size_t s = k.rfind('/');
    return s == std::string_view::npos ? k : k.substr(s + 1);
  };
  const std::string_view fa = file(a), fb = file(b);
  if (fa != fb) return fa < fb;
  return a < b;
}

void sort_raw_keys(std::vector<std::string>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return compare_raw_keys(a, b); });
}

void keep_archive_files(std::vector<std::string>& names) {
  // "raw/" also holds hashes.txt, which is not a frame and must not reach the decoder.
  std::erase_if(names, [](const std::string& n) { return !n.ends_with(".ndjson.zst"); });
}

// Undoes the storing of samples, where each one is a JSON string on its own line. Lines that
// aren't strings are dropped.
std::vector<std::string> json_text_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : archive_lines(text)) {
    json v = read_stored_json(line);
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The pool decides first: an entry of the "graphql" pool goes to graphql-pr even if its stream is
// "checks". The result names the spool, the folder under "raw/" and the dictionary's stem, so
// changing a name parts new pages from their dictionaries.
std::string archive_stream_of(const Entry& e) {
  if (e.pool == "graphql") return "graphql-pr";
  if (e.pool == "git") return "git-meta";
  if (e.stream == "checks" || e.stream == "changes") return "rest-pr";
  return "rest-runs";
}

HarvestArchive::HarvestArchive(std::string stamp, ArchiveStore store, ArchiveStore dict_store, std::set<std::string> seen)
    : stamp_(std::move(stamp)), store_(std::move(store)), dict_store_(std::move(dict_store)), seen_(std::move(seen)) {}

Result<std::vector<DictionaryEntry>> HarvestArchive::list_dictionaries(std::string_view stem) const {
  HX_ASSIGN(std::vector<std::string> names, dict_store_.list(""));
  const std::string begins = fmt::format("{}-v", stem);
  std::vector<DictionaryEntry> out;
  for (const std::string& name : names) {
    // The "-v" in the beginning and the suffix check keep the stream's ".samples" file out.
    if (!name.starts_with(begins) || !name.ends_with(".zstd-dict")) continue;
    HX_ASSIGN(std::optional<std::string> bytes, dict_store_.read(name));
    // A file that was listed but is gone by the time it is read is passed over.
    if (!bytes) continue;
    DictionaryEntry e;
    e.name = name;
    // The id comes from the dictionary's own bytes, not its name; `replay` matches it against the
    // id in a frame.
    e.id = ZDICT_getDictID(bytes->data(), bytes->size());
    e.content = std::move(*bytes);
    out.push_back(std::move(e));
  }
  sort_dictionaries(out);
  return out;
}

Result<uint64_t> HarvestArchive::record_page(Entry entry, std::string_view body) {
  std::string digest_input = entry.stream;
  // The zero byte marks where the stream ends. Without it, stream "ab" with body "c" and stream
  // "a" with body "bc" would hash alike.
  digest_input += '\0';
  digest_input += body;
  const std::string hash = base::sha256_hex(digest_input);
  {
    std::lock_guard lock(seen_lock_);
    // Looking and inserting are one step under the lock, so of two threads with the same page only
    // one goes on. The duplicate returns 0 bytes.
    if (!seen_.insert(hash).second) return uint64_t{0};
  }
  entry.sha = hash;
  json parsed = read_stored_json(body);
  if (parsed.is_discarded()) return fail(Error("the body does not parse").context("a page is JSON"));
  json record = json::object();
  record["body"] = std::move(parsed);
  record["entry"] = entry_to_value(entry);
  const std::string line = compact(record);
  // A body at the very limit would make a line the replay cannot read.
  if (!spool_line_reads(line)) return fail(Error("the body does not parse").context("a page is JSON"));
  const std::string stream = archive_stream_of(entry);
  std::lock_guard lock(spool_lock_);
  // The page goes in before its hash. If a crash falls between the two, the page is fetched and
  // recorded again; the other way round it would count as seen and be lost.
  HX_TRY(store_.append(fmt::format("spool/{}.ndjson", stream), line));
  HX_TRY(store_.append("raw/hashes.txt", hash));
  SpoolState& s = spools_[stream];
  s.bytes += line.size();
  // Still under `spool_lock_`, which the sealing method requires of its callers.
  if (s.bytes >= kSpoolBound) HX_TRY(seal_spool_locked(stream));
  return static_cast<uint64_t>(line.size());
}

// The caller must hold `spool_lock_`, or a line appended between the read and the removal would be
// lost. The spool is removed last, so a crash before that leaves pages both sealed and spooled
// rather than in neither place.
Status HarvestArchive::seal_spool_locked(std::string_view stream) {
  const std::string spool_name = fmt::format("spool/{}.ndjson", stream);
  HX_ASSIGN(std::optional<std::string> spool, store_.read(spool_name));
  if (!spool) return ok();
  // An append cut short (a crash mid-write) leaves a line that does not
  // read: the whole lines are sealed and the cut bytes set aside beside the
  // sealed file, never sealed with them.
  SpoolParts parts = part_spool(*spool);
  // A reference, so a spool with nothing cut is sealed without a second copy in memory.
  const std::string& whole = parts.cut.empty() ? *spool : parts.whole;
  std::string frame;
  const std::string* dict = nullptr;
  // Declared out here because `dict` points into it and is used until the end of the method.
  std::vector<DictionaryEntry> dicts;
  if (!whole.empty()) {
    HX_ASSIGN(dicts, list_dictionaries(stream));
    dict = dicts.empty() ? nullptr : &dicts.back().content;
    HX_ASSIGN(frame, zstd_compress(whole, dict));
  }
  SpoolState& s = spools_[std::string(stream)];
  s.bytes = 0;
  // A sealed file is never replaced: a pass that started within the same
  // second as an earlier one takes the next free number.
  std::string name, aside;
  while (true) {
    ++s.seq;
    name = fmt::format("raw/{}/{}-{:04}.ndjson.zst", stream, stamp_, s.seq);
    aside = fmt::format("aside/{}/{}-{:04}.ndjson", stream, stamp_, s.seq);
    // Both names carry the same number, so both must be free: a sealed file and the cut lines from
    // its spool can be matched by it.
    HX_ASSIGN(bool there, seam::store_exists(store_.store, store_.key(name)));
    if (there) continue;
    HX_ASSIGN(there, seam::store_exists(store_.store, store_.key(aside)));
    if (!there) break;
  }
  if (!parts.cut.empty()) {
    HX_TRY(store_.write(aside, parts.cut));
    const std::string said = fmt::format(
        "halvorix: harvest: {} held {} bytes of lines that do not read (an append cut short), so they are set aside "
        "in {} and the {} bytes of whole lines are sealed without them: {}\n",
        store_.key(spool_name), parts.cut.size(), store_.key(aside), whole.size(), parts.why->to_string());
    std::fwrite(said.data(), 1, said.size(), stderr);
  }
  if (!whole.empty()) {
    HX_TRY(store_.write(name, frame));
    sealed_bytes_ += frame.size();
    // Only text sealed without a dictionary is sampled. Once a stream has one, it stops gathering
    // samples.
    if (!dict) HX_TRY(feed_dictionary_samples(stream, whole));
  }
  return store_.remove(spool_name);
}

// Collects samples over as many seals as it takes, trains once there are `kSamples`, and then
// drops the samples. They lie in the dictionary store, so the count carries on from one pass to
// the next.
Status HarvestArchive::feed_dictionary_samples(std::string_view stream, std::string_view spool) {
  const std::string samples_name = fmt::format("{}.samples", stream);
  HX_ASSIGN(std::optional<std::string> existing, dict_store_.read(samples_name));
  size_t have = 0;
  if (existing)
    for (std::string_view l : archive_lines(*existing)) have += !l.empty();
  std::vector<std::string> taken;
  for (std::string_view l : archive_lines(spool)) {
    if (l.empty()) continue;
    // Stops at the full count: with 990 stored and a spool of 50 lines, 10 are taken.
    if (have + taken.size() >= kSamples) break;
    // The cut may fall inside a character; `utf8_lossy` mends that, as `dump` would throw on the
    // broken bytes.
    taken.push_back(json(base::utf8_lossy(l.substr(0, kSampleBytes))).dump());
  }
  if (!taken.empty()) {
    std::string joined;
    for (size_t i = 0; i < taken.size(); ++i) {
      if (i) joined += '\n';
      joined += taken[i];
    }
    HX_TRY(dict_store_.append(samples_name, joined));
  }
  if (have + taken.size() < kSamples) return ok();
  // Read back from the store, because training needs the earlier samples as well as the ones just
  // added.
  HX_ASSIGN(std::optional<std::string> all, dict_store_.read(samples_name));
  std::vector<std::string> samples = json_text_lines(all.value_or(""));
  std::string buffer;
  std::vector<size_t> sizes;
  // The trainer wants the samples end to end in one buffer, with their lengths in a list of the
  // same order.
  for (const std::string& s : samples) {
    buffer += s;
    sizes.push_back(s.size());
  }
  std::string dict(kDictCapacity, '\0');
  const size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), buffer.data(), sizes.data(),
                                         static_cast<unsigned>(sizes.size()));
  if (ZDICT_isError(n)) return fail("zstd dictionary training: {}", ZDICT_getErrorName(n));
  dict.resize(n);
  HX_ASSIGN(std::vector<DictionaryEntry> dicts, list_dictionaries(stream));
  // Counts the dictionaries there are: with none the first is v1.
  const std::string name = fmt::format("{}-v{}.zstd-dict", stream, dicts.size() + 1);
  {
    // A dictionary sealed files may need is never replaced.
    std::lock_guard lock(tenant_files_lock());
    // Looked up again under the lock. If a pass of another repo has stored this name meanwhile,
    // its dictionary stays and the one trained here is dropped.
    HX_ASSIGN(std::optional<std::string> there, dict_store_.read(name));
    if (!there) HX_TRY(dict_store_.write(name, dict));
  }
  return dict_store_.remove(samples_name);
}

Status HarvestArchive::flush_spools() {
  std::lock_guard lock(spool_lock_);
  // Goes by the store's listing, not by `spools_`, so it also finds spools this object never wrote
  // to. That is how recovery works.
  HX_ASSIGN(std::vector<std::string> names, store_.list("spool"));
  for (const std::string& name : names) {
    if (!name.starts_with("spool/") || !name.ends_with(".ndjson")) continue;
    // 6 and 7 are the lengths of "spool/" and ".ndjson": "spool/rest-pr.ndjson" has 20 characters,
    // leaving the 7 of "rest-pr".
    HX_TRY(seal_spool_locked(std::string_view(name).substr(6, name.size() - 6 - 7)));
  }
  return ok();
}

// Gives the sealed files in `compare_raw_keys` order, then the open spools. An error from `each`
// ends the replay.
Status HarvestArchive::replay(const std::function<bool(const Entry&)>& want,
                              const std::function<Status(const Entry&, std::string_view)>& each) const {
  std::string file;     // the key whose lines are read
  size_t number = 0;    // the line's number in it
  auto line_step = [&](std::string_view line) -> Status {
    // Counted before the empty-line check, so the number reported is the line's place in the file.
    ++number;
    if (line.empty()) return ok();
    // A line that does not read (cut short by a crash, or still being
    // written) costs only itself, as in the facts log.
    auto v = base::json_value_from_bytes(line);
    if (!v) {
      say_line_passed_over(file, number, line, v.error());
      return ok();
    }
    auto it = v->find("entry");
    // Unlike a line that doesn't read, a line whose entry can't be understood ends the replay with
    // an error.
    HX_ASSIGN(Entry e, entry_from_value(it == v->end() ? json(nullptr) : *it));
    // Asked before the body is written out, so unwanted pages cost no dump.
    if (!want(e)) return ok();
    auto b = v->find("body");
    // The body is written anew from the parsed value: compact and with sorted keys, so not byte
    // for byte what the forge sent. A missing body comes as "null".
    return each(e, b == v->end() ? std::string("null") : compact(*b));
  };
  HX_ASSIGN(std::vector<std::string> raw, store_.list("raw"));
  keep_archive_files(raw);
  sort_raw_keys(raw);
  for (const std::string& name : raw) {
    HX_ASSIGN(std::optional<std::string> frame, store_.read(name));
    if (!frame) continue;
    const unsigned id = ZSTD_getDictID_fromFrame(frame->data(), frame->size());
    std::optional<std::string> dict;
    if (id != 0) {
      // The stream is the middle part of the name: in "raw/rest-pr/x" the slashes are at 3 and 11,
      // which leaves the 7 characters "rest-pr".
      const size_t a = name.find('/'), b = name.find('/', a + 1);
      const std::string stem = name.substr(a + 1, b - a - 1);
      HX_ASSIGN(std::vector<DictionaryEntry> dicts, list_dictionaries(stem));
      for (DictionaryEntry& d : dicts)
        if (d.id == id) {
          dict = std::move(d.content);
          break;
        }
      // Stops here, since passing over the file would silently lose all its pages.
      if (!dict) return fail("{} needs dictionary {}, which is missing", name, id);
    }
    file = store_.key(name);
    number = 0;
    HX_TRY(zstd_lines(*frame, dict ? &*dict : nullptr, line_step));
  }
  HX_ASSIGN(std::vector<std::string> spools, store_.list("spool"));
  for (const std::string& name : spools) {
    HX_ASSIGN(std::optional<std::string> text, store_.read(name));
    if (!text) continue;
    file = store_.key(name);
    number = 0;
    for (std::string_view line : archive_lines(*text)) HX_TRY(line_step(line));
  }
  return ok();
}

// Loads the known hashes, so pages of earlier passes aren't stored twice, and seals leftover
// spools before returning.
Result<std::shared_ptr<HarvestArchive>> open_harvest_archive(const ArchiveStore& store, const ArchiveStore& dict_store,
                                                            uint64_t now) {
  HX_ASSIGN(std::optional<std::string> hashes, store.read("raw/hashes.txt"));
  std::set<std::string> seen;
  if (hashes) {
    const std::string text = base::utf8_lossy(*hashes);
    for (std::string_view l : archive_lines(text))
      if (!l.empty()) seen.emplace(l);
  }
  std::string stamp;
  // Without "-" and ":" the time is short and still sorts in time order as text, which
  // `compare_raw_keys` relies on.
  for (char c : forge::format_rfc3339_utc(now))
    if (c != '-' && c != ':') stamp += c;
  auto archive = std::make_shared<HarvestArchive>(stamp, store, dict_store, std::move(seen));
  HX_ASSIGN(std::vector<std::string> spools, store.list("spool"));
  if (!spools.empty()) {
    // A stamp of its own keeps the recovered files apart from those of the new pass. The empty
    // hash set does no harm, since flushing never looks at it.
    HarvestArchive recovery(stamp + "-recovered", store, dict_store, {});
    HX_TRY(recovery.flush_spools());
  }
  return archive;
}

Result<std::optional<State>> read_harvest_state(const HarvestArchive& archive) {
  HX_ASSIGN(std::optional<std::string> text, archive.store().read("state.json"));
  if (!text) return std::optional<State>();
  auto s = state_from_json(*text);
  // A state that can't be read counts as no state, not as an error; only a failing store is an
  // error.
  if (!s) return std::optional<State>();
  return std::optional<State>(std::move(*s));
}

Status save_harvest_state(const HarvestArchive& archive, const State& state) {
  return archive.store().write("state.json", state_to_json(state));
}

Status finish_harvest_state(const HarvestArchive& archive, const std::map<std::string, std::string>& heads) {
  json o = json::object();
  for (const auto& [k, v] : heads) o[k] = v;
  // The heads are written before the state is removed, so a crash between the two leaves both,
  // never neither.
  HX_TRY(archive.store().write("heads.json", compact(o)));
  return archive.store().remove("state.json");
}

Result<std::map<std::string, std::string>> read_harvest_heads(const HarvestArchive& archive) {
  HX_ASSIGN(std::optional<std::string> text, archive.store().read("heads.json"));
  std::map<std::string, std::string> out;
  if (!text) return out;
  const json v = read_stored_json(*text);
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // One value that isn't a text voids the whole map, so the caller never works from a part of
    // the heads.
    if (!it.value().is_string()) return std::map<std::string, std::string>();
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Lists the sealed pages and the files under "facts/" with hash and size, adding to the caller's
// `base`. The keys set here replace any of the same name in it. Returns the size of the manifest,
// not of the archive.
Result<uint64_t> write_archive_manifest(const HarvestArchive& archive, json base) {
  HX_ASSIGN(std::vector<std::string> names, archive.store().list(""));
  json files = json::array();
  uint64_t total = 0;
  for (const std::string& name : names) {
    // hashes.txt lies under "raw/" but is bookkeeping, so it is left out along with the spools,
    // the state and the manifest itself.
    if (!(name.starts_with("raw/") || name.starts_with("facts/")) || name.ends_with("hashes.txt")) continue;
    HX_ASSIGN(std::optional<std::string> bytes, archive.store().read(name));
    const std::string b = bytes.value_or("");
    // Names the dictionary needed to open the file; null stands for none.
    const unsigned id = name.ends_with(".zst") ? ZSTD_getDictID_fromFrame(b.data(), b.size()) : 0;
    files.push_back(json{{"path", name}, {"sha256", base::sha256_hex(b)}, {"bytes", b.size()},
                         {"dict", id != 0 ? json(id) : json(nullptr)}});
    total += b.size();
  }
  base["files"] = std::move(files);
  base["bytes"] = total;
  base["harvester"] = std::string(core::kProgramVersion);
  base["schema"] = 1;
  const std::string text = base.dump(2, ' ', false, json::error_handler_t::replace);
  HX_TRY(archive.store().write("MANIFEST.json", text));
  return static_cast<uint64_t>(text.size());
}

}  // namespace halvorix::harvest
