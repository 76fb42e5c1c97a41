/*
 * Carries the output files of a check from the machine that made them to the tenant's store and
 * from there into another workspace. Packing runs a script that leaves a tgz named by its sha256
 * beside the workspace, copies it to the store unless a blob of that sha is there, and then writes
 * the record that names it. Laying out goes the other way, sending the blob only when the machine
 * does not hold it, and then unpacks it. Pruning drops records without a result and blobs without
 * a live record, each only after two passes in a row found it orphaned.
 */
#include "exec/check_outputs.hpp"
#include "exec/runner_text.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/list_builders.hpp"
#include "exec/shell_quote.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::exec {

namespace detail_check_outputs {

// The hashing function every hashing script begins with.
constexpr std::string_view kHashLine =
    "h() { if command -v sha256sum >/dev/null 2>&1; then sha256sum \"$@\"; else shasum -a 256 \"$@\"; fi | cut "
    "-d' ' -f1; }\n";

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// The workspace without its trailing "/" characters, then ".artifacts".
std::string outputs_dir(std::string_view workspace) {
  while (!workspace.empty() && workspace.back() == '/') workspace.remove_suffix(1);
  // Both "/w" and "/w/" give "/w.artifacts", a sibling of the workspace, so the packed files never
  // become part of the tree.
  return fmt::format("{}.artifacts", workspace);
}

// The quoted directory, then the plain file name "{sha}.tgz".
std::string packed_path(std::string_view workspace, std::string_view sha) {
  // The sha goes in unquoted, so a caller must first know it to be plain hex, as `lay_out_outputs`
  // checks.
  return fmt::format("{}/{}.tgz", shell_quote(outputs_dir(workspace)), sha);
}

std::string quoted_list(const std::vector<std::string>& words) { return core::joined(quoted_words(words), " "); }

Result<RunResult> run_here(ComputeBackend& backend, const RunRequest& place, std::string script) {
  RunRequest req = place;
  req.script = std::move(script);
  // The copy drops these two pointers, so the helper scripts run here do not report through what
  // `place` carries for the caller's own run.
  req.started_group = nullptr;
  req.started_job = nullptr;
  return backend.run(req);
}

bool ran_clean(const RunResult& r) { return r.exited && r.code == 0; }

// An unsigned decimal with an optional leading "+"; 0 when it does not read.
uint64_t size_word(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // Trailing characters and overflow also give 0: "12x" is 0, not 12.
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return 0;
  return v;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// What passes holds no quote, slash or space, so it can stand in a path or a script. The length is
// not checked.
bool is_hex(std::string_view sha) {
  return !sha.empty() && std::all_of(sha.begin(), sha.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Reads the packed file off the machine in rounds and checks its digest.
Result<std::string> fetch_packed(ComputeBackend& backend, const RunRequest& place, std::string_view workspace,
                                 std::string_view sha, uint64_t size) {
  std::string gathered;
  const std::string dir = shell_quote(outputs_dir(workspace));
  while (gathered.size() < size) {
    // The count of bytes so far picks the next block, which holds because each block but the last
    // comes back full: for two and a half chunks the skips are 0, 1 and 2.
    const uint64_t offset = gathered.size();
    HX_ASSIGN(RunResult r, run_here(backend, place,
                                    fmt::format("dd if={}/{}.tgz bs={} skip={} count=1 2>/dev/null | base64 | tr -d "
                                                "'\\n'; echo",
                                                dir, sha, kOutputsChunk, offset / kOutputsChunk)));
    if (!ran_clean(r)) return fail("reading packed outputs: {}", trimmed(r.output));
    auto chunk = decode_base64(r.output);
    if (!chunk) return fail("reading packed outputs: the machine's answer is not base64");
    // The script discards dd's errors and ends in an echo, so a vanished or shortened file shows
    // only as an empty chunk. Without this return the loop would never end.
    if (chunk->empty()) return fail("reading packed outputs: nothing at {} of {}", gathered.size(), size);
    gathered += *chunk;
  }
  if (base::sha256_hex(gathered) != sha) return fail("packed outputs changed while they were read");
  return gathered;
}

}  // namespace detail_check_outputs

// `prune_artifacts` takes both key layouts apart by hand, so a change to either one has to be made
// there too.
std::string artifacts_record_key(std::string_view key) { return fmt::format("artifacts/{}.json", key); }
std::string artifact_blob_key(std::string_view sha) { return fmt::format("artifacts/blob/{}", sha); }

std::string packing_script(std::string_view workspace, const std::vector<std::string>& outputs) {
  using namespace detail_check_outputs;
  std::string s(kHashLine);
  // The process number in the temporary name keeps two packings of one workspace apart, and its
  // place in the target directory makes the later mv a plain rename.
  s += fmt::format("C={}; mkdir -p \"$C\"; T=\"$C/.packing.$$\"\n", shell_quote(outputs_dir(workspace)));
  s += "present=()\n";
  s += fmt::format(
      "for p in {}; do if [ -e \"$p\" ]; then present+=(\"$p\"); else echo \"halvorix-missing-output $p\"; fi; "
      "done\n",
      quoted_list(outputs));
  // With no output present the answer has no sha and size 0, which `pack_outputs` still records,
  // with the missing names.
  s += "if [ ${#present[@]} -eq 0 ]; then echo \"halvorix-artifact - 0 -\"; exit 0; fi\n";
  // This second digest covers a listing of the contents, since the tgz also holds file times: the
  // same files written again can change the sha but not this digest. Sorting under LC_ALL=C keeps
  // it free of locale and directory order.
  s += "d=$({ if command -v sha256sum >/dev/null 2>&1; then S=sha256sum; else S='shasum -a 256'; fi\n";
  s += "find \"${present[@]}\" -type f | LC_ALL=C sort > \"$T.files\"\n";
  s += "while IFS= read -r f; do if [ -f \"$f\" ] && [ -r \"$f\" ]; then case \"$f\" in -*) f=./$f;; esac; printf "
       "'%s\\0' \"$f\"; fi; done < \"$T.files\" | xargs -0 $S -- > \"$T.sums\" || :\n";
  // Sums are matched to names by position, so the test for a readable file must be the same as in
  // the loop before. Of a, b and c with b unreadable there are two sums: b is listed with an empty
  // one and c takes the second. A differing test would shift all that follow.
  s += "while IFS= read -r f; do s=; if [ -f \"$f\" ] && [ -r \"$f\" ]; then IFS= read -r s <&3 || :; s=${s%% *}; "
       "fi; printf '%s %s\\n' \"$s\" \"$f\"; done < \"$T.files\" 3< \"$T.sums\"\n";
  // Adds what content hashes do not show: the owner's execute bit, link targets and empty
  // directories.
  s += "find \"${present[@]}\" \\( -type f -perm -100 -o -type l -o -type d -empty \\) | LC_ALL=C sort | while IFS= "
       "read -r f; do\n";
  // The link test comes first because a link to a directory also passes -d.
  s += "  if [ -L \"$f\" ]; then printf 'l %s %s\\n' \"$f\" \"$(readlink \"$f\")\"; elif [ -d \"$f\" ]; then printf "
       "'d %s\\n' \"$f\"; else printf 'x %s\\n' \"$f\"; fi\n";
  s += "done; } > \"$T.list\"; h \"$T.list\"); rm -f \"$T.list\" \"$T.files\" \"$T.sums\"\n";
  // Cutting at 256 MiB plus one byte bounds the disk used and still shows that the limit was
  // passed. The test after || accepts a tar that failed only because head stopped reading.
  // `pack_outputs` compares with `kPackedOutputsLimit`, so the two must agree.
  s += "tar -czf - -- \"${present[@]}\" | head -c 268435457 > \"$T\" || [ \"$(wc -c < \"$T\" | tr -d ' ')\" -gt "
       "268435456 ]\n";
  s += "n=$(wc -c < \"$T\" | tr -d ' ')\n";
  // Packs again into a byte count alone, so that the caller can report the full size without a
  // file being kept.
  s += "if [ \"$n\" -gt 268435456 ]; then rm -f \"$T\"; n=$(tar -czf - -- \"${present[@]}\" | wc -c | tr -d ' '); "
       "echo \"halvorix-artifact - $n -\"; exit 0; fi\n";
  s += "s=$(h \"$T\")\n";
  s += "mv -f \"$T\" \"$C/$s.tgz\"\n";
  // Keeps the eight newest packed files, since tail starts at the ninth: of ten, two go.
  // `lay_out_outputs` sends a dropped one again from the store.
  s += "ls -t \"$C\"/*.tgz 2>/dev/null | tail -n +9 | while IFS= read -r f; do rm -f \"$f\"; done\n";
  s += "echo \"halvorix-artifact $s $n $d\"\n";
  return s;
}

Result<PackedOutputs> pack_outputs(const seam::TenantStore& store, ComputeBackend& backend, const RunRequest& place,
                                   std::string_view workspace, std::string_view key,
                                   const std::vector<std::string>& outputs) {
  using namespace detail_check_outputs;
  HX_ASSIGN(RunResult run, run_here(backend, place, packing_script(workspace, outputs)));
  if (!ran_clean(run)) return fail("packing the outputs of a check: {}", trimmed(run.output));

  const std::vector<std::string_view> lines = core::output_lines(run.output, true);
  Manifest record;
  record.outputs = outputs;
  record.missing = missing_outputs(lines);
  constexpr std::string_view mark = "halvorix-artifact ";
  auto answer = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) { return l.starts_with(mark); });
  if (answer == lines.end()) return fail("packing outputs said nothing: {}", trimmed(run.output));
  const std::vector<std::string_view> words = words_of(answer->substr(mark.size()));
  std::string sha(words.empty() ? "-" : words[0]);
  const uint64_t size = words.size() > 1 ? size_word(words[1]) : 0;
  std::string digest(words.size() > 2 ? words[2] : "-");
  if (sha == "-") sha.clear();
  if (digest == "-") digest.clear();
  // Built in place in the result: no variant is moved from a temporary.
  if (size > kPackedOutputsLimit)
    return Result<PackedOutputs>(std::in_place, std::in_place_type<OutputsTooLarge>, size);

  record.sha = sha;
  record.size = size;
  record.digest = digest;
  if (!sha.empty()) {
    // The store refuses a sha outside its key alphabet before the sha is
    // ever pasted into a script.
    HX_ASSIGN(bool stored, seam::store_exists(store, artifact_blob_key(sha)));
    // The key is the digest of the bytes, so a blob already stored under it needs no second
    // transfer.
    if (!stored) {
      HX_ASSIGN(std::string bytes, fetch_packed(backend, place, workspace, sha, size));
      HX_TRY(seam::store_write(store, artifact_blob_key(sha), bytes));
    }
  }
  // Written after the blob, so a failed transfer leaves no new record naming bytes the store does
  // not hold.
  HX_TRY(seam::store_write(store, artifacts_record_key(key), base::to_json_pretty(record)));
  return Result<PackedOutputs>(std::in_place, std::in_place_type<Manifest>, std::move(record));
}

Result<std::optional<Manifest>> read_artifacts_record(const seam::TenantStore& store, std::string_view key) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, artifacts_record_key(key)));
  if (!bytes) return std::optional<Manifest>();
  // A record that does not parse reads as absent; only a failing store is an error.
  auto record = base::from_json_bytes<Manifest>(*bytes);
  if (!record) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(*record));
}

Result<std::optional<seam::Bytes>> artifact_blob(const seam::TenantStore& store, std::string_view sha) {
  if (!detail_check_outputs::is_hex(sha)) return std::optional<seam::Bytes>();
  return seam::store_read(store, artifact_blob_key(sha));
}

Status lay_out_outputs(const seam::TenantStore& store, ComputeBackend& backend, const RunRequest& place,
                       std::string_view workspace, const Manifest& record) {
  using namespace detail_check_outputs;
  // Nothing was packed, so the tree is left as it is and the recorded outputs are not removed from
  // it.
  if (record.sha.empty()) return ok();
  // The sha names a file in the scripts below: a record that says anything
  // but a digest is refused before it reaches one.
  if (!is_hex(record.sha)) return fail("artifact `{}` is not the digest of a packed file", record.sha);
  const std::string path = packed_path(workspace, record.sha);
  const std::string sha = shell_quote(record.sha);
  // The file is hashed again, not just looked for, so a damaged copy is replaced. The run's status
  // is not tested: whatever goes wrong here reads as not held and leads to a fresh send.
  HX_ASSIGN(RunResult have,
            run_here(backend, place,
                     fmt::format("{}[ -f {} ] && [ \"$(h {})\" = {} ] && echo halvorix-have || true\n", kHashLine, path,
                                 path, sha)));
  const std::vector<std::string_view> said = core::output_lines(have.output, true);
  const bool held = std::any_of(said.begin(), said.end(),
                                [](std::string_view l) { return base::trim_unicode_space(l) == "halvorix-have"; });
  if (!held) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, artifact_blob_key(record.sha)));
    if (!bytes) return fail("artifact {} is not stored", record.sha);
    const std::string dir = shell_quote(outputs_dir(workspace));
    // The second condition gives an empty blob one round, which creates the empty part file. The
    // first round truncates with ">" what a broken send may have left, and later ones append.
    // Base64 has no quote character, so single quotes hold the chunk.
    for (size_t at = 0; at < bytes->size() || at == 0; at += kOutputsChunk) {
      const std::string chunk = encode_base64(std::string_view(*bytes).substr(at, kOutputsChunk));
      HX_ASSIGN(RunResult sent, run_here(backend, place,
                                         fmt::format("mkdir -p {}; printf %s '{}' | base64 -d {} {}.part\n", dir,
                                                     chunk, at == 0 ? ">" : ">>", path)));
      if (!ran_clean(sent)) return fail("sending outputs: {}", trimmed(sent.output));
      if (bytes->empty()) break;
    }
    // The final name is given only after the digest matches, so a partly sent file is never found
    // under it; exit 3 turns a mismatch into a failure.
    HX_ASSIGN(RunResult moved,
              run_here(backend, place,
                       fmt::format("{}[ \"$(h {}.part)\" = {} ] || {{ echo 'sent outputs do not match'; exit 3; }}\nmv "
                                   "-f {}.part {}\n",
                                   kHashLine, path, sha, path, path)));
    if (!ran_clean(moved)) return fail("sending outputs: {}", trimmed(moved.output));
  }
  // The outputs are removed first, including those the record lists as missing, so no older file
  // survives among the unpacked ones.
  HX_ASSIGN(RunResult laid,
            run_here(backend, place, fmt::format("rm -rf -- {}\ntar -xzf {}\n", quoted_list(record.outputs), path)));
  if (!ran_clean(laid)) return fail("laying outputs into the tree: {}", trimmed(laid.output));
  return ok();
}

// Because `pack_outputs` stores a blob before its record, a fresh blob can look orphaned for a
// moment. The first pass therefore only notes a key and returns 0 for it; the next removes it if
// it is still orphaned, and forgets it if a live record names it by then.
Result<uint64_t> prune_artifacts(const seam::TenantStore& store) {
  constexpr std::string_view pending_key = "prune/artifacts.json";
  std::set<std::string> pending;
  HX_ASSIGN(std::optional<seam::Bytes> kept, seam::store_read(store, pending_key));
  if (kept)
    if (auto keys = base::from_json_bytes<std::vector<std::string>>(*kept)) pending.insert(keys->begin(), keys->end());

  HX_ASSIGN(std::vector<std::string> results, seam::store_list(store, "results/"));
  HX_ASSIGN(std::vector<std::string> artifacts, seam::store_list(store, "artifacts/"));
  const std::set<std::string> result_set(results.begin(), results.end());
  std::set<std::string> live;
  std::vector<std::string> orphaned;
  constexpr std::string_view blobs = "artifacts/blob/";
  for (const std::string& key : artifacts) {
    if (key.starts_with(blobs)) continue;
    std::string_view x = std::string_view(key).substr(std::string_view("artifacts/").size());
    if (!x.ends_with(".json")) continue;
    x.remove_suffix(5);
    if (x.find('/') != std::string_view::npos) continue;
    // A record lives as long as the result of the same key, and only such records keep their
    // blobs.
    if (result_set.contains(fmt::format("results/{}.json", x))) {
      HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
      if (bytes)
        if (auto record = base::from_json_bytes<Manifest>(*bytes); record && !record->sha.empty())
          live.insert(record->sha);
    } else {
      orphaned.push_back(key);
    }
  }
  // Runs after all records are read, since several may share one blob. An orphaned record adds no
  // sha above, so its unshared blob is orphaned in the same pass.
  for (const std::string& key : artifacts) {
    if (!key.starts_with(blobs)) continue;
    const std::string_view last = std::string_view(key).substr(key.rfind('/') + 1);
    if (!live.contains(std::string(last))) orphaned.push_back(key);
  }

  uint64_t removed = 0;
  std::set<std::string> next;
  for (const std::string& key : orphaned) {
    if (pending.contains(key)) {
      HX_TRY(seam::store_remove(store, key));
      ++removed;
    } else {
      next.insert(key);
    }
  }
  // Reached only when each removal succeeded; after a failure the old list stands, so the next
  // call tries those keys again.
  HX_TRY(seam::store_write(store, pending_key,
                           base::to_json(std::vector<std::string>(next.begin(), next.end()))));
  return removed;
}

}  // namespace halvorix::exec
