// The road of one job on the runner service: admission against the
// account's blocks, the job script and its environment, the context, the
// job's creation, upload and submission, and its following until it ends.
#include <algorithm>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "exec/job_script.hpp"
#include "exec/output_cap.hpp"
#include "exec/remote/brindlow_account.hpp"
#include "exec/remote/brindlow_backend.hpp"
#include "exec/remote/bundles_bucket.hpp"
#include "exec/remote/context_archive.hpp"
#include "exec/remote/runner_log_filter.hpp"
#include "exec/remote/runner_observations.hpp"
#include "exec/run_sampler.hpp"
#include "exec/script_texts.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_brindlow_run {

// Names are written unquoted into the export lines of env_file_text, so anything beyond letters,
// digits and underscore, or a leading digit, could break or change that shell file.
bool env_name_ok(std::string_view n) {
  if (n.empty() || (n.front() >= '0' && n.front() <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Shell text that looks for a saved cache before the check runs. It must run in the job's main
// shell and not in a subshell, because cache_blocks_after uses the hvurl function and the HVC, HVK
// and HVH variables it leaves behind.
std::string cache_blocks_before(const config::Cache& cache, std::string_view lease, std::string_view script) {
  std::string name(lease.substr(0, lease.find('#')));
  // Makes one path segment of the lease name: a/b#7 becomes a__b. The search resumes after the two
  // inserted characters. The cache id hashes the name before this replacement.
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 2)) name.replace(at, 1, "__");
  std::string keys;
  for (const std::string& k : cache.keys) keys += (keys.empty() ? "" : " ") + shell_quote(k);
  // With no key files, cat reads /dev/null instead of waiting on standard input. The hash part is
  // then constant, and only the lease name and the script tell caches apart.
  if (keys.empty()) keys = "/dev/null";
  std::string s;
  // Moves the credential into a shell variable that is not exported, as `set +a` came earlier in
  // the script, so child processes do not inherit it.
  s += "HVC=\"$HALVORIX_CACHE_CRED\"; unset HALVORIX_CACHE_CRED\n";
  s += fmt::format("HVK=\"$HALVORIX_CACHE_URL/{}/{}-$(cat {} 2>/dev/null | sha256sum | cut -c1-32).tgz\"\n", name,
                   brindlow_cache_id(lease, script), keys);
  // The credential reaches curl as a config on standard input (-K -), which keeps it off the
  // command line, where other processes could read it.
  s += "hvurl() { printf 'user = \"%s\"\\n' \"$HVC\" | curl -fsS --aws-sigv4 \"aws:amz:$HALVORIX_CACHE_REGION:s3\" -H "
       "'x-amz-content-sha256: UNSIGNED-PAYLOAD' -K - \"$@\"; }\n";
  // A failed download and a failed unpack both count as a miss. HVH is then 0, so a passing check
  // writes a new archive under the same key.
  s += "if hvurl -o \"$HALVORIX_CONTEXT\"/halvorix-cache.tgz \"$HVK\" 2>/dev/null && tar xzf "
       "\"$HALVORIX_CONTEXT\"/halvorix-cache.tgz; then\n";
  s += "  echo \"halvorix: cache hit\"; HVH=1\n";
  s += "else\n";
  s += "  echo \"halvorix: cache miss\"; HVH=0\n";
  s += "fi\n";
  s += "rm -f \"$HALVORIX_CONTEXT\"/halvorix-cache.tgz\n";
  return s;
}

std::string cache_blocks_after(const config::Cache& cache) {
  std::string paths;
  for (const std::string& p : cache.paths) paths += (paths.empty() ? "" : " ") + shell_quote(p);
  std::string s;
  // binaries_block put halvorix-bin first in PATH; this returns to the system directories so that
  // tar and curl come from there, and hash -r drops the locations the shell remembers.
  s += "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH; hash -r\n";
  // Saves only after a miss and a passing check: after a hit the archive already exists under this
  // key, and a failed check may leave half-built files. A failed save prints a line but leaves rc
  // alone, so it cannot change the job's result.
  s += "if [ \"$HVH\" = 0 ] && [ \"$rc\" = 0 ]; then\n";
  s += fmt::format("  if tar czf \"$HALVORIX_CONTEXT\"/halvorix-cache.tgz {} 2>/dev/null && hvurl -T "
                   "\"$HALVORIX_CONTEXT\"/halvorix-cache.tgz \"$HVK\" >/dev/null 2>&1; then\n",
                   paths);
  s += "    echo \"halvorix: cache saved\"\n";
  s += "  else\n";
  s += "    echo \"halvorix: cache not saved\"\n";
  s += "  fi\n";
  s += "fi\n";
  return s;
}

// The account's bookkeeping of a followed job, undone however the run ends.
struct Following {
  const BrindlowBackend* backend = nullptr;
  std::string job_id;
  ~Following() {
    // Does nothing without a job id, so an empty value changes no count.
    if (!backend || job_id.empty()) return;
    with_account(backend->name(), backend->entry(), [&](BrindlowAccount& r) {
      // The check keeps the unsigned-style count from wrapping if it is already zero.
      if (r.following > 0) --r.following;
      r.followed.erase(job_id);
    });
  }
};

}  // namespace detail_brindlow_run

std::string env_file_text(const std::map<std::string, std::string>& env) {
  // Values are shell-quoted and names are not; run_brindlow_job checks every name with env_name_ok
  // before it calls this.
  std::string out;
  for (const auto& [name, value] : env) out += fmt::format("export {}={}\n", name, shell_quote(value));
  return out;
}

std::string bundle_fetch_line(size_t index, std::string_view context_name) {
  // The script names only the variable, so the presigned URL stays out of its text. The exit
  // status 97 and the words "halvorix: infra: could not fetch" are what follow_brindlow_job looks
  // for to call the run an infrastructure failure; change them together.
  return fmt::format("curl -fsSL --retry 3 \"$HALVORIX_FETCH_{}\" -o \"$HALVORIX_CONTEXT\"/{} || {{ echo {}; exit 97; }}\n",
                     index, shell_quote(context_name),
                     shell_quote(fmt::format("halvorix: infra: could not fetch {} from the bundles bucket", context_name)));
}

std::string binaries_block(const std::map<std::string, config::Binary>& binaries) {
  if (binaries.empty()) return {};
  // Runs in the context directory before the script changes to the job's own directory, so the
  // relative paths here depend on that order.
  std::string s = "mkdir -p halvorix-bin || exit 97\n";
  for (const auto& [name, bin] : binaries) {
    std::string sha = bin.sha256;
    // Lower-cased so that a digest declared in capitals gives the same script line.
    for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string dl = "halvorix-bin.dl";
    std::string install;
    if (bin.url.ends_with(".tar.gz") || bin.url.ends_with(".tgz")) {
      const std::string p = shell_quote(bin.path.value_or(name));
      // Unpacks only the one declared member, or one named like the binary when no path is given,
      // into a fresh side directory and then moves it to its final name. Member tools/x for binary
      // y ends as halvorix-bin/y.
      install = fmt::format("rm -rf halvorix-bin.x && mkdir -p halvorix-bin.x && tar -xzf {} -C halvorix-bin.x {} && mv "
                            "halvorix-bin.x/{} {}/{}",
                            dl, p, p, "halvorix-bin", shell_quote(name));
    } else {
      install = fmt::format("mv {} {}/{}", dl, "halvorix-bin", shell_quote(name));
    }
    // The parts are joined by &&, so the file is unpacked or moved only after its digest matched.
    // The two spaces between digest and name are the format sha256sum reads.
    s += fmt::format("{{ curl -fsSL -o {} {} && echo {} | sha256sum -c --quiet - && {}; }} >/dev/null 2>&1 || {{ echo {}; "
                     "exit 97; }}\n",
                     dl, shell_quote(bin.url), shell_quote(fmt::format("{}  {}", sha, dl)), install,
                     shell_quote(fmt::format("halvorix: infra: could not provide `{}` (its download failed or its sha256 "
                                             "is not the declared one)",
                                             name)));
  }
  // PATH gets the absolute directory through $PWD, so the binaries are still found after the
  // script changes directory.
  s += "chmod +x halvorix-bin/* && PATH=\"$PWD/halvorix-bin:$PATH\" && export PATH || exit 97\n";
  return s;
}

std::string brindlow_cache_id(std::string_view lease, std::string_view script) {
  std::string bytes(lease.substr(0, lease.find('#')));
  // The zero byte marks where the lease name ends; without it, name ab with script c and name a
  // with script bc would hash the same bytes.
  bytes += '\0';
  bytes += script;
  return fmt::format("{:016x}", fnv1a64(bytes));
}

Result<RunResult> BrindlowBackend::run_brindlow_job(const RunRequest& req, const seam::Cancel& cancel,
                                                    const std::function<void(std::string_view)>& on_started) {
  using namespace detail_brindlow_run;
  const std::string& lease = req.name;
  // 1. Admission.
  std::optional<std::string> refused;
  // Asked before anything is built or sent, since a refused create itself counts against the
  // hourly limit. A full upload budget is reported ahead of the rate limit.
  with_account(name_, backend_, [&](BrindlowAccount& r) {
    const uint64_t now = core::now_unix_secs();
    if (r.uploads_why && r.uploads_until > now) {
      // Minutes are rounded up: 61 seconds left gives (61 + 59) / 60 = 2. The condition above
      // keeps the subtraction from wrapping.
      refused = fmt::format("{}'s context upload budget is full ({}): it frees as uploads age out of its 7-day window; "
                            "asked again in {} min",
                            name_, *r.uploads_why, (r.uploads_until - now + 59) / 60);
    } else if (r.rate && r.rate->until > now) {
      refused = fmt::format("{} at its hourly limit ({} a{} hour): no job is created for {} s more (a refused create "
                            "counts)",
                            name_, r.rate->limit, r.clock_hour ? " clock" : "n", r.rate->until - now);
    }
  });
  if (refused) return fail(not_taking_work(*refused));
  // The clock starts after admission, so packing, upload and submission count towards both the
  // elapsed time and the follower's deadline.
  const auto start = std::chrono::steady_clock::now();
  // 2-4. Client and environment.
  HX_ASSIGN(BrindlowClient client, brindlow_client());
  std::map<std::string, std::string> env(req.env.begin(), req.env.end());
  const auto cache = config::backend_cache(backend_);
  if (cache) {
    std::string url = cache->url;
    while (url.ends_with('/')) url.pop_back();
    env["HALVORIX_CACHE_URL"] = url;
    env["HALVORIX_CACHE_REGION"] = cache->region;
    auto cred = base::read_file_if_exists(cache->key_file);
    // A missing file and an unreadable one both stop the job here, before anything exists at the
    // service.
    if (!cred || !*cred)
      return fail(Error(cred ? "no such file" : cred.error().to_string())
                      .context("reading the cache credential {}", cache->key_file));
    env["HALVORIX_CACHE_CRED"] = std::string(base::trim_unicode_space(**cred));
  }
  // Runs after the cache variables were added, so it covers those as well as the request's own.
  for (const auto& [name, value] : env)
    if (!env_name_ok(name)) return fail("`{}` is not an environment variable name", name);
  // 5. Bundles: a presigned URL for each.
  const auto bundles = staged_bundles(lease);
  std::vector<std::string> hidden;
  if (!bundles.empty()) {
    if (!backend_.bundles) return fail("no bundles");
    HX_ASSIGN(BundlesBucket bucket, read_bundles(*backend_.bundles));
    for (size_t i = 0; i < bundles.size(); ++i) {
      // A presigned URL gives access by itself, so each one also goes on the list of texts hidden
      // from the output. Its index must match the bundle_fetch_line call for the same bundle
      // further down.
      std::string url = presign_get(bucket, bundles[i].second, core::now_unix_secs());
      hidden.push_back(url);
      env[fmt::format("HALVORIX_FETCH_{}", i)] = std::move(url);
    }
  }
  // Looked up in the environment and not in the cache settings, so a credential that came with the
  // request is hidden too.
  if (auto it = env.find("HALVORIX_CACHE_CRED"); it != env.end()) hidden.push_back(it->second);
  // 6-8.
  const core::RedactionSet redactor = brindlow_redactor(hidden);
  // An entry without a maximum gets 7200 s, and a configured one is raised to at least 30. The
  // service is then given between 30 s and that maximum: a request for 10000 s with no maximum
  // becomes 7200, one for 5 s becomes 30.
  const uint64_t limit = backend_.max_job_secs != 0 ? std::max<uint64_t>(backend_.max_job_secs, 30) : 7200;
  const uint64_t job_secs = req.limit_secs < 30 ? 30 : std::min(req.limit_secs, limit);
  const std::string size = lease_runner_size(lease);
  // 9. What was staged.
  Staged staged;
  {
    std::lock_guard g(staged_lock_);
    // Copied so that the lock is not held while packing. The copy shares ownership of the staged
    // directory, so its files stay on disk until this run ends even if the map entry goes.
    if (auto it = staged_.find(lease); it != staged_.end()) staged = it->second;
  }
  // 10-13. The archive's place, the script.
  HX_ASSIGN(PrivateDir dir, make_private_dir());
  const auto archive = dir.path() / "context.tar.gz";
  std::string script;
  script += "exec 2>&1\n";
  // Between set -a and set +a every assignment is exported. The file is deleted right after
  // loading, so the check does not find the credentials on disk.
  script += "set -a; . ./halvorix-env || exit 97; set +a; rm -f ./halvorix-env\n";
  // Exported: the check finds what was staged beside it there.
  script += "HALVORIX_CONTEXT=\"$PWD\"; export HALVORIX_CONTEXT\n";
  for (size_t i = 0; i < bundles.size(); ++i) script += bundle_fetch_line(i, bundles[i].first);
  script += binaries_block(backend_.binaries);
  // From here on the script works in the job's directory; bundles and binaries were fetched before
  // this because they belong in the context directory.
  script += fmt::format("mkdir -p {} && cd {} || exit 97\n", shell_quote(req.dir), shell_quote(req.dir));
  script += staged.extra;
  std::string after;
  if (cache) {
    std::optional<std::pair<std::string, std::string>> texts;
    {
      std::lock_guard g(cache_lock_);
      if (auto it = cache_texts_.find(lease); it != cache_texts_.end()) texts = it->second;
    }
    bool noted;
    {
      std::lock_guard g(noted_lock_);
      noted = noted_.contains(lease);
    }
    if (texts) {
      // Texts set for this lease replace the built-in cache blocks. Each runs in its own subshell,
      // so variables and directory changes do not leak into the check; the start mark comes back
      // through a file, cut at 200 bytes.
      script += fmt::format("(\n{}\n)\n{}=$(head -c 200 {} 2>/dev/null)\n", texts->first, "HALVORIX_STARTED",
                            ".git/halvorix-start");
      if (!noted) after = fmt::format("(\n{}\n{}\n)\n", "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH; hash -r",
                                      texts->second);
    } else {
      script += cache_blocks_before(*cache, lease, req.script);
      // A noted lease still reads the cache but gets no closing block, so it never writes one.
      if (!noted) after = cache_blocks_after(*cache);
    }
  }
  script += setup_lock_script("env -u HALVORIX_CACHE_CRED");
  // The check measured as it runs: its "halvorix-res: " line is read back
  // by the check runner; the status stays the check's.
  script += wrap_with_sampler(here_doc_script("env -u HALVORIX_CACHE_CRED bash -e -o pipefail", req.script));
  // Must follow the check directly: the probe and cache steps after it would overwrite $?, and the
  // last line exits with this value.
  script += "rc=$?\n";
  script += "(\n" + tool_probe_text() + ") </dev/null 2>/dev/null\n";
  script += after;
  script += "exit $rc\n";
  // 14. The context.
  std::vector<ContextEntry> entries;
  entries.push_back(ContextBytes{"halvorix-job.sh", 0644, script});
  // Mode 0600 because the file holds the secrets of the job.
  entries.push_back(ContextBytes{"halvorix-env", 0600, env_file_text(env)});
  for (const auto& [name, path] : staged.files) entries.push_back(ContextFile{name, path});
  // Packed before the job is created, because create_job has to state the archive's size.
  HX_ASSIGN(uint64_t context_bytes, pack_context(archive, entries));
  auto describe = [this](const Error& e) { return describe_brindlow_error(e); };
  auto make = [this] { return brindlow_client(); };
  // 15. Create.
  auto created = create_job(client, "bash halvorix-job.sh", size, job_secs, context_bytes);
  if (!created) return fail(note_brindlow_refusal(name_, backend_, created.error(), redactor, true, make, describe));
  // 16. Check the answer, upload, submit.
  const std::string job_id = created->job_id;
  // The id is put unescaped into request paths, so one with other characters is refused. The job
  // cannot be cancelled either, as that would need the same id.
  if (!is_usable_id(job_id)) return fail("{}: Brindlow created a job with no usable id", name_);
  if (!created->context_upload_url) {
    // The job already exists at the service by now, so this and the failure path below cancel it
    // instead of leaving it behind.
    cancel_at_provider(lease, job_id);
    return fail("Brindlow gave no context upload URL for a job created with a context");
  }
  Status sent = upload_context(client, *created->context_upload_url, archive);
  // Submission waits for a complete upload. Both failures end in `sent`, so one path handles them;
  // the cancel there matters also when a submission's answer was lost and the job may be running.
  if (sent) {
    auto submitted = submit_job(client, job_id);
    if (!submitted) sent = fail(std::move(submitted.error()));
  }
  if (!sent) {
    cancel_at_provider(lease, job_id);
    return fail(note_brindlow_refusal(name_, backend_, sent.error(), redactor, false, make, describe));
  }
  // 17. Started.
  if (on_started) on_started(job_id);
  if (req.started_job) req.started_job(job_id);
  // Created before the count goes up, so its destructor takes the job out again on every way out
  // of this method.
  Following following{this, job_id};
  with_account(name_, backend_, [&](BrindlowAccount& r) {
    const uint64_t now = core::now_unix_secs();
    r.created.push_back(now);
    ++r.following;
    r.followed.insert(job_id);
    r.ours.insert_or_assign(job_id, req.tenant);
    // Counts the jobs created in the current window, this one included. If more were accepted than
    // the remembered limit, that limit was too low and is raised: a limit of 20 with 21 jobs in
    // the window becomes 21.
    const uint64_t from = window_start(r.clock_hour, now);
    const auto in_window =
        static_cast<uint32_t>(std::count_if(r.created.begin(), r.created.end(), [&](uint64_t t) { return t >= from; }));
    if (r.rate && r.rate->limit < in_window) r.rate->limit = in_window;
    save_account(name_, backend_, r);
  });
  {
    std::lock_guard g(running_lock_);
    running_jobs_[lease].push_back(job_id);
  }
  // 18-19. Follow; the bookkeeping and the private directory go with the scope.
  return follow_brindlow_job(lease, job_id, size, req.limit_secs, start, redactor, cancel);
}

RunResult BrindlowBackend::follow_brindlow_job(std::string_view lease, std::string_view job_id, std::string_view size,
                                               uint64_t timeout_secs, std::chrono::steady_clock::time_point start,
                                               const core::RedactionSet& redactor, const seam::Cancel& cancel) {
  (void)size;
  RunResult out;
  // Every return passes through here. Redaction works on the joined output, so a secret split
  // between two log pages is still found, and it comes before the observation lines are taken out.
  auto finish = [&](RunResult r) {
    r.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.output = strip_observations(name_, core::redact_text(redactor, r.output), core::now_unix_secs());
    return r;
  };
  auto client = brindlow_client();
  if (!client) {
    out.infra = true;
    out.failure_note = client.error().to_string();
    out.output = fmt::format("halvorix: infra: {}\n", *out.failure_note);
    return finish(std::move(out));
  }
  // The 60 s on top let the service end the job by its own timeout first: a limit of 600 s is
  // given up 660 s after the start, though the message names 600.
  const auto deadline = start + std::chrono::seconds(timeout_secs) + std::chrono::seconds(60);
  CappedOutput collected;
  uint64_t cursor = 0;
  int empty_pages = 0;
  std::optional<nlohmann::json> final_record;
  std::optional<std::string> stop_reason;
  std::string last_error;
  for (uint64_t round = 0;; ++round) {
    // Tested before cancellation, so a run that meets both at once is reported as killed at the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_reason = fmt::format("killed at the deadline ({}s)", timeout_secs);
      break;
    }
    if (auto reason = cancel.reason()) {
      stop_reason = fmt::format("cancelled: {}", *reason);
      break;
    }
    bool fatal = false;
    auto failed = [&](const Error& e) {
      last_error = describe_brindlow_error(e);
      const BrindlowRefused* r = brindlow_refusal(e);
      const bool transport = e.root().starts_with("cannot reach");
      // Waiting cannot cure these four statuses, nor an answer that is neither a refusal nor a
      // transport failure, such as broken JSON. Everything else, a 503 or an unreachable service
      // for example, is left to the next round.
      if ((r && (r->status == 400 || r->status == 401 || r->status == 403 || r->status == 404)) || (!r && !transport))
        fatal = true;
    };
    // Read in rounds 0, 4, 8 and so on, only to notice a fatal error. The record's contents are
    // not used here; the log's `complete` mark ends the loop.
    if (round % 4 == 0)
      if (auto record = get_job(*client, job_id); !record) failed(record.error());
    if (fatal) break;
    bool full = false;
    bool empty = true;
    if (auto page = job_logs(*client, job_id, cursor)) {
      // The service's shell wrapper speaks in the log too: its lines are
      // not the check's output.
      for (const std::string& chunk : page->chunks) {
        std::string kept;
        copy_without_wrapper_lines(chunk, kept);
        collected.push(kept);
      }
      cursor = page->next_cursor;
      empty = page->chunks.empty();
      // A page of 20 or more chunks suggests that more is ready, so the next one is fetched
      // without a pause.
      full = page->chunks.size() >= 20;
      if (page->complete) {
        // The record is read again after the log is complete, since state and exit code are judged
        // from it. If this read fails, final_record stays empty and the run becomes an
        // infrastructure failure.
        if (auto record = get_job(*client, job_id)) final_record = std::move(*record);
        else failed(record.error());
        break;
      }
    } else {
      failed(page.error());
      if (fatal) break;
    }
    if (full) continue;
    // A failed page counts as empty too. From the fourth in a row the pause grows from 1.5 s to 5
    // s, and the first page with text brings it back.
    empty_pages = empty ? empty_pages + 1 : 0;
    const auto wait = empty_pages >= 4 ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(1500);
    const auto until = std::chrono::steady_clock::now() + wait;
    // Slept in 20 ms slices so that a cancellation or the deadline ends the pause promptly.
    while (std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() >= deadline || cancel.is_cancelled()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string output = collected.finish();
  if (stop_reason) {
    // The service does not know that this side has stopped following, so the job is cancelled
    // there. The result sets neither `exited` nor `infra`; the reason stands at the end of the
    // output.
    cancel_at_provider(lease, job_id);
    drop_running(lease, job_id);
    out.output = fmt::format("{}\nhalvorix: {}\n", output, *stop_reason);
    return finish(std::move(out));
  }
  drop_running(lease, job_id);
  out.output = std::move(output);
  std::optional<std::string> infra;
  const std::string state = final_record ? base::json_text_member(*final_record, "state") : std::string();
  const std::string reason = final_record ? base::json_text_member(*final_record, "failure_reason") : std::string();
  std::optional<int64_t> code;
  // A missing, non-integer or negative exit code counts as none, which leads to the last branch
  // below unless the state decides first.
  if (final_record && final_record->contains("exit_code") && (*final_record)["exit_code"].is_number_integer() &&
      (*final_record)["exit_code"].get<int64_t>() >= 0)
    code = (*final_record)["exit_code"].get<int64_t>();
  // Needs both the message and status 97, so a check that exits with 97 by itself keeps its own
  // result. It comes first because the job did exit with a code and would otherwise be taken for a
  // finished check.
  if (out.output.find("halvorix: infra: could not fetch") != std::string::npos && code == 97) {
    infra = fmt::format("{}: job {} could not fetch the commit to test", name_, job_id);
  } else if (!final_record) {
    infra = fmt::format("{}: following job {} failed: {}", name_, job_id,
                        core::redact_text(redactor, base::trim_unicode_space(last_error)));
  } else if (state == "cancelled") {
    infra = fmt::format("{}: job {} was cancelled; it runs again", name_, job_id);
  } else if (state == "expired") {
    // Reported as a deadline kill and not as an infrastructure failure, like the stop made on this
    // side.
    out.output += fmt::format("\nhalvorix: killed at the deadline ({}s): brindlow expired job {}\n", timeout_secs, job_id);
    return finish(std::move(out));
  } else if (code) {
    out.exited = true;
    out.code = static_cast<int32_t>(*code);
    return finish(std::move(out));
  } else {
    infra = fmt::format("{}: job {} ended {} with no exit code: {}", name_, job_id, state,
                        reason.empty() ? std::string("no reason given") : reason);
  }
  // Only infrastructure failures get here, as the other branches have returned. The reason goes
  // into the output for readers and into failure_note for the caller.
  out.output += fmt::format("\nhalvorix: infra: {}\n", *infra);
  out.infra = true;
  out.failure_note = *infra;
  return finish(std::move(out));
}

}  // namespace halvorix::exec
