/*
 * Works an agent host's loop: it claims pull-request items from the install, runs an agent runtime
 * on each and reports the result. host_work_turn takes in finished outcomes, applies parking and
 * back-off, then claims up to what the machine takes and starts a detached thread for each claim.
 * That thread goes through run_claimed_attempt and sends one outcome to the AttemptResults queue,
 * which is what the threads and the loop share under a lock. HostWorkState belongs to the loop's
 * thread alone. When the loop is stopped, run_host_work ends the child processes and hands back
 * the items still recorded as claimed.
 */
#include "daemon/host/host_work.hpp"
#include "core/context_texts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "daemon/host/agent_prompt.hpp"
#include "daemon/web/web_helpers.hpp"
#include "exec/cpu_grant.hpp"
#include "exec/load_sample.hpp"

namespace halvorix::daemon {

namespace detail_host_work {

namespace fs = std::filesystem;
using nlohmann::json;

// What the runtime keeps of the host's environment.
constexpr const char* kRuntimeEnvKept[] = {"PATH", "USER", "LANG", "TERM", "TMPDIR", "SHELL"};

constexpr size_t kSaidLines = 40;

// A name part of `owner/name`: letters, digits, ".", "-", "_", never "."
// or ".." or a leading "-".
bool plain_name_part(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || part.front() == '-') return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The claim names paths and git arguments: a repo is `owner/name` and a
// branch a branch name that no option can be read from.
Status check_claimed_names(const fs::path& home, std::string_view repo, std::string_view from, std::string_view to) {
  // Exactly two parts: `a/b/c` splits into three and is refused, so a repo name cannot add a
  // directory level.
  const auto parts = base::split_at(repo, '/');
  if (parts.size() != 2 || !plain_name_part(parts[0]) || !plain_name_part(parts[1]))
    return fail("the install named the repo `{}`, which is no owner/name", repo);
  for (std::string_view branch : {from, to}) {
    // The hyphen is tested here because the check below sees the name behind `refs/heads/`, where
    // a leading hyphen is allowed.
    bool fine = !branch.empty() && !branch.starts_with('-');
    // Runs in the home directory, since no checkout need exist yet and this check needs no
    // repository.
    if (fine) fine = bool(run_host_git(home, home, {"check-ref-format", fmt::format("refs/heads/{}", branch)}));
    if (!fine) return fail("the install named the branch `{}`, which is no branch name", branch);
  }
  return ok();
}

// The text's lines, a carriage return before a line's end cut.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  for (std::string_view line : base::split_at(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  // A final newline ends the last line and starts no new one: `a\nb\n` splits into three pieces,
  // and the empty third is taken off again.
  if (text.ends_with('\n')) lines.pop_back();
  return lines;
}

// The last 40 lines of what the runtime said, or "(the runtime said nothing)".
std::string runtime_said(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  // With 45 lines this is 5, so indexes 5 to 44 are kept; with 40 or fewer everything is.
  const size_t from = lines.size() > kSaidLines ? lines.size() - kSaidLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  if (base::trim_unicode_space(out).empty()) return "(the runtime said nothing)";
  return out;
}

// A unique attempt home under the work dir.
fs::path new_attempt_home(const fs::path& workdir) {
  // The process id and a unique id keep apart the homes of attempts running at once, in this
  // process or in another one on the same work dir.
  return workdir / fmt::format(".home-{}-{}", ::getpid(), core::new_unique_id());
}

// Removes the attempt home, with all it holds, when it goes out of scope.
struct HomeRemoval {
  fs::path home;
  bool armed = false;
  // May be called early to drop the copied logins; it disarms itself, so the destructor then does
  // nothing. Errors of the removal are ignored.
  void now() {
    if (!armed) return;
    std::error_code ec;
    fs::remove_all(home, ec);
    armed = false;
  }
  ~HomeRemoval() { now(); }
};

// Holds references to the caller's locals and so must not outlive run_claimed_attempt. `ran` and
// `cost` are written through it, which lets the caller read them even when run_attempt ends in an
// error.
struct AttemptContext {
  const HostWorkConfig& config;
  std::string repo;
  std::string from;
  std::string to;
  size_t place = 0;
  const json& work;
  const json& claim;
  bool& ran;
  AttemptCost& cost;
};

// Uses the host user's real home, unlike the runtime: fetch and push need the logins kept there.
Result<std::string> git_in(const AttemptContext& a, const fs::path& checkout, const std::vector<std::string>& args) {
  return run_host_git(a.config.user_home, checkout, args, a.config.git_env);
}

bool stopping(const HostWorkConfig& config) { return config.stop && config.stop->load(); }

// Asked before the steps that are costly or seen from outside, namely starting the runtime,
// rebuilding the commits and pushing. The error leaves the item for the stopping loop to hand
// back.
Status unless_stopping(const HostWorkConfig& config) {
  if (stopping(config)) return fail("the host is stopping");
  return ok();
}

// An empty function would throw when called, so it is turned into an ordinary error first.
Result<json> call_install_tool(const HostWorkConfig& config, std::string_view op, const json& args) {
  if (!config.call) return fail("calling {}: no way to reach the install", op);
  return config.call(op, args);
}

// `limited` and `spent` are always opposites here: a limited report counts no attempt against the
// item. Cost and tokens are left out when unknown, so that unknown is not read as zero.
Status report_attempt(const AttemptContext& a, std::string_view summary, const std::optional<std::string>& pushed,
                      bool limited) {
  json args = {{"repo", a.repo},   {"from", a.from},     {"summary", std::string(summary)},
               {"limited", limited}, {"spent", !limited}};
  if (a.cost.dollars) args["dollars"] = *a.cost.dollars;
  if (a.cost.tokens) args["tokens"] = *a.cost.tokens;
  if (pushed) args["pushed"] = *pushed;
  HX_TRY(call_install_tool(a.config, "report", args));
  return ok();
}

// Brings the place's checkout to the start point; gives whether the branch
// is on the forge.
Result<bool> check_out(const AttemptContext& a, const fs::path& checkout) {
  const HostWorkConfig& c = a.config;
  // Comes before the names are used for directories or handed to git as arguments.
  HX_TRY(check_claimed_names(c.user_home, a.repo, a.from, a.to));
  std::error_code ec;
  const fs::file_status git_dir = fs::symlink_status(checkout / ".git", ec);
  if (!fs::is_directory(git_dir)) {
    // A checkout without a real `.git` directory is thrown away whole and begun again. The status
    // is the link's own, so a link in its place is removed and its target left alone.
    if (fs::symlink_status(checkout, ec).type() != fs::file_type::not_found) {
      fs::remove_all(checkout, ec);
      if (ec) return fail("removing {}: {}", checkout.string(), ec.message());
    }
    fs::create_directories(checkout, ec);
    if (ec) return fail("making {}: {}", checkout.string(), ec.message());
    HX_TRY(git_in(a, checkout, {"init", "-q"}));
  }
  // Must come before the fetch: a new repository has no origin until this writes one, and an old
  // one may carry settings left by an earlier agent.
  HX_TRY(scrub_checkout(c.user_home, c.clone_base, checkout, a.repo));
  // Pruning drops the tracking refs of branches deleted on the forge; without it the test below
  // would still find a branch that is gone.
  HX_TRY(git_in(a, checkout, {"fetch", "-q", "--prune", "origin"}));
  const bool on_forge = bool(git_in(a, checkout, {"rev-parse", "--verify", "-q", "origin/" + a.from}));
  // For `from` = fix and `to` = main this is `origin/fix` while the branch is on the forge, else
  // `origin/main`, from which a new `fix` is begun.
  const std::string start = "origin/" + (on_forge ? a.from : a.to);
  HX_TRY(git_in(a, checkout, {"checkout", "-q", "-B", a.from, start}));
  HX_TRY(git_in(a, checkout, {"reset", "-q", "--hard", start}));
  // The doubled `f` also removes nested repositories, and `x` ignored files. A QUESTION.md left
  // untracked by an earlier attempt would otherwise be taken for this one's question.
  HX_TRY(git_in(a, checkout, {"clean", "-q", "-ffdx"}));
  return on_forge;
}

// The agent's commits made again under the host's identity; the commit to
// push, none when it made none.
Result<std::optional<std::string>> finish_attempt(const AttemptContext& a, const fs::path& checkout,
                                                  const std::string& head_before) {
  const HostWorkConfig& c = a.config;
  // The agent has just had the checkout to itself, so its config is rewritten again before git
  // reads or pushes anything.
  HX_TRY(scrub_checkout(c.user_home, c.clone_base, checkout, a.repo));
  std::vector<std::string> bases = {head_before};
  const std::string target = "refs/remotes/origin/" + a.to;
  // Commits already on the target branch count as bases, so that after a rebase or merge onto it
  // they keep their ids and authors. A target that is not there is simply left out.
  if (auto t = git_in(a, checkout, {"rev-parse", "--verify", "-q", target})) bases.push_back(target);
  const CheckoutGit git = [&](const std::vector<std::string>& args, const EnvPairs& env) {
    EnvPairs all = c.git_env;
    // The identity pairs go last, because later pairs win in run_host_git.
    all.insert(all.end(), env.begin(), env.end());
    return run_host_git(c.user_home, checkout, args, all);
  };
  HX_ASSIGN(auto commit, rebuild_attempt_commits(git, bases, "HEAD", c.identity, checkout / ".git" / "HALVORIX_MSG"));
  // The rebuilt commits hang on no branch yet; this moves the checked-out one to them.
  if (commit) HX_TRY(git_in(a, checkout, {"reset", "-q", "--hard", *commit}));
  return commit;
}

// An error returned before `ran` is set gives the item back uncounted; after that the attempt
// counts as spent. The order is check-out, fresh home, fenced run, then a usage limit, a question,
// or a push.
Result<AttemptOutcome> run_attempt(const AttemptContext& a) {
  const HostWorkConfig& c = a.config;
  const fs::path checkout = attempt_checkout(c, a.repo, a.place);
  auto on_forge = check_out(a, checkout);
  if (!on_forge) {
    const std::string why = on_forge.error().to_string();
    // When the host is stopping, no report goes out here; the error travels up instead, since the
    // fetch may have failed because of the stop.
    HX_TRY(unless_stopping(c));
    HX_TRY(report_attempt(a, "the host could not check the branch out: " + why, std::nullopt, true));
    return AttemptOutcome(AttemptHandedBack{why, true});
  }
  const json& whose = base::json_member(a.work, "whose");
  // A missing `whose` is treated like `yours`. For such an item a vanished branch leaves nothing
  // to work on; for other items the attempt starts from the target branch.
  if (!*on_forge && (!whose.is_string() || whose.get<std::string>() == "yours")) {
    const std::string summary = fmt::format("{} is gone from the forge: nothing to fix or rebase", a.from);
    HX_TRY(report_attempt(a, summary, std::nullopt, false));
    return AttemptOutcome(AttemptHandedBack{summary});
  }
  // Recorded before the agent runs, so that finish_attempt can tell the agent's commits from those
  // already there.
  HX_ASSIGN(const std::string head_before, git_in(a, checkout, {"rev-parse", "HEAD"}));

  std::chrono::seconds limit = c.time_limit;
  // The claim can shorten the limit but not lengthen it: with 3600 s configured, a rung of 600
  // gives 600 and one of 7200 leaves 3600.
  if (auto rung = base::json_whole(base::json_at(a.claim, {"rung", "timeout_secs"}));
      rung && *rung < uint64_t(c.time_limit.count()))
    limit = std::chrono::seconds(*rung);
  const std::string prompt = build_agent_prompt(a.claim);

  // Armed before the home is filled, so a copy that fails halfway is removed as well.
  HomeRemoval home{new_attempt_home(c.workdir), true};
  HX_TRY(prepare_attempt_home(c.user_home, home.home, c.credential_files, c.credential_store));
  // Looks at the home after the copying, because a login file itself could contain the host's
  // token.
  const std::vector<fs::path> found = credentials_in_home(home.home, {c.token});
  if (!found.empty()) {
    std::string paths;
    for (const fs::path& p : found) paths += (paths.empty() ? "" : ", ") + p.string();
    home.now();
    return fail("refusing to run: credentials in the attempt's HOME: {}", paths);
  }
  if (c.runtime.empty()) return fail("no runtime");
  HX_TRY(unless_stopping(c));

  bound::Command run(c.runtime.front(), std::vector<std::string>(c.runtime.begin() + 1, c.runtime.end()));
  run.args.push_back(prompt);
  run.cwd = checkout.string();
  // The runtime starts from an empty environment. Forge tokens and the ssh agent, which
  // run_host_git passes to git, are not on the runtime's list.
  run.clear_env = true;
  for (const char* name : kRuntimeEnvKept)
    if (const char* v = std::getenv(name)) run.env[name] = std::string(v);
  run.env["HOME"] = home.home.string();
  // The fresh home has no git settings, so the agent's own commits take their name and address
  // from these variables.
  run.env["GIT_AUTHOR_NAME"] = c.identity.name;
  run.env["GIT_COMMITTER_NAME"] = c.identity.name;
  run.env["GIT_AUTHOR_EMAIL"] = c.identity.email;
  run.env["GIT_COMMITTER_EMAIL"] = c.identity.email;
  // The runtime never sees the real home: HOME swapped alone would leave the
  // token and the user's logins a path away.
  const RuntimeFence fence = attempt_fence(c);
  if (auto why = runtime_fence_unavailable(fence, c.workdir)) return fail(fmt::format(kFenceRefused, *why));
  // Taken now because `run` is moved into the fenced command next.
  const std::string runtime_name = fs::path(run.program).filename().string();
  HX_ASSIGN(const bound::Command fenced, fenced_runtime_command(fence, {checkout, home.home}, std::move(run)));
  auto finished = bound::run_bounded_no_input(fenced, limit);
  std::string text;
  std::string out;
  std::optional<int> code;
  if (finished) {
    // Standard output is kept on its own for the usage-limit test; the result is read from both
    // streams together.
    out = base::utf8_lossy(finished->out);
    text = out + base::utf8_lossy(finished->err);
    if (finished->exited()) code = finished->code();
    // Both the exit code and the opening words must match, since a runtime could end with the same
    // code for reasons of its own.
    if (code == kFenceFailedExit && finished->err.starts_with(kFenceFailed))
      return fail("{}", base::trim_unicode_space(base::utf8_lossy(finished->err)));
  } else if (const auto* stopped = finished.error().payload_as<bound::StoppedAtDeadline>()) {
    // The run counts as done; its words are the stop's, not the prompt again.
    text = fmt::format("{}: stopped at its deadline ({} s)", runtime_name, stopped->secs);
  } else {
    return fail(std::move(finished).error().context(core::running_context(run.program)));
  }
  // The copied logins go as soon as the run is over, not after the git and reporting steps that
  // follow.
  home.now();

  // From here on a failure is reported as a spent attempt, along with its cost.
  a.ran = true;
  const RuntimeResult result = read_runtime_result(text);
  a.cost.dollars = result.dollars;
  a.cost.tokens = result.tokens;
  // The runtime's own closing text is preferred; without one the tail of its raw output, or the
  // deadline message, is used.
  const std::string said = runtime_said(result.result ? *result.result : text);

  const uint64_t now = core::now_unix_secs();
  if (auto delay = usage_limit_delay(code, out, now)) {
    HX_TRY(report_attempt(a, "usage limit: " + said, std::nullopt, true));
    // The delay becomes a point in time: at 1000 with a delay of 300 the host parks until 1300.
    return AttemptOutcome(AttemptParked{now + *delay});
  }
  // Read before any commit is rebuilt: an attempt that asks pushes nothing, and the next check-out
  // of this directory resets what it committed.
  HX_ASSIGN(auto question, read_question(checkout));
  if (question && !question->empty()) {
    HX_TRY(call_install_tool(c, "ask", json{{"repo", a.repo}, {"from", a.from}, {"question", *question}}));
    HX_TRY(report_attempt(a, "asked the owner: " + *question, std::nullopt, false));
    return AttemptOutcome(AttemptReported{a.repo, a.from, std::nullopt});
  }
  HX_TRY(unless_stopping(c));
  HX_ASSIGN(auto commit, finish_attempt(a, checkout, head_before));
  HX_TRY(unless_stopping(c));
  // Names the commit by id and the branch in full, so the push also creates a branch that was not
  // yet on the forge.
  if (commit) HX_TRY(git_in(a, checkout, {"push", "-q", "origin", fmt::format("{}:refs/heads/{}", *commit, a.from)}));
  HX_TRY(report_attempt(a, said, commit, false));
  return AttemptOutcome(AttemptReported{a.repo, a.from, commit});
}

std::string pushed_debug(const std::optional<std::string>& pushed) {
  return pushed ? fmt::format("Some(\"{}\")", *pushed) : std::string("None");
}

size_t busy_places(const HostWorkState& state) {
  return size_t(std::count(state.places.begin(), state.places.end(), uint8_t(1)));
}

// Takes the lowest free place, so its checkout directory is used again: {1,0,1} gives 1, while
// {1,1} grows by one and gives 2.
size_t take_place(HostWorkState& state) {
  for (size_t i = 0; i < state.places.size(); ++i)
    if (state.places[i] == 0) {
      state.places[i] = 1;
      return i;
    }
  state.places.push_back(1);
  return state.places.size() - 1;
}

// No one joins the thread; its outcome comes back through the results queue alone. The constructor
// throws when the system gives no thread, and that becomes an error the turn can handle.
Status start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail("no thread: {}", e.what());
  }
  return {};
}

}  // namespace detail_host_work

void AttemptResults::send(size_t place, AttemptOutcome outcome) {
  {
    std::lock_guard held(mu_);
    queue_.emplace_back(place, std::move(outcome));
  }
  // Notified after the lock is released, so the woken waiter does not have to wait for it.
  cv_.notify_one();
}

std::optional<std::pair<size_t, AttemptOutcome>> AttemptResults::try_take() {
  std::lock_guard held(mu_);
  if (queue_.empty()) return std::nullopt;
  auto front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

std::optional<std::pair<size_t, AttemptOutcome>> AttemptResults::wait_for(std::chrono::nanoseconds wait) {
  std::unique_lock held(mu_);
  // The predicate covers a result queued before the wait began as well as a wake-up without one.
  if (!cv_.wait_for(held, wait, [this] { return !queue_.empty(); })) return std::nullopt;
  auto front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

CapacitySampler machine_capacity_sampler() {
  HostGrantController controller = host_grant_controller();
  // The meter is captured once and kept between calls, so each sample builds on the ones before. A
  // pressure that cannot be read is passed on as none.
  return [meter = controller.meter, pressure = controller.pressure]() {
    const auto now = pressure();
    const exec::GrantOutput g = exec::update_grant(*meter, now ? std::optional<double>(now->percent) : std::nullopt,
                                                   now ? now->second : std::nullopt, exec::MeterClock::now());
    return MachineTakes{g.output, meter->last_cpu_pressure, meter->tuning.pressure_setpoint};
  };
}

// The user's real home is added to whatever the config hides. The start-up check and each attempt
// both use this, so they judge the same fence.
RuntimeFence attempt_fence(const HostWorkConfig& config) {
  RuntimeFence fence = config.fence;
  fence.hidden.insert(fence.hidden.begin(), config.user_home);
  return fence;
}

// Attempts on one repo at the same time get separate directories: `acme/tool` is `acme__tool` at
// place 0 and `acme__tool__2` at place 2.
std::filesystem::path attempt_checkout(const HostWorkConfig& config, std::string_view repo, size_t place) {
  std::string name;
  for (char ch : repo) {
    if (ch == '/') name += "__";
    else name += ch;
  }
  if (place != 0) name = fmt::format("{}__{}", name, place);
  return config.workdir / name;
}

// Asks for the repos in the configured order and stops at the first that has work. A call that
// fails ends the search with its error; with no work anywhere, the last reason given is returned.
Result<Claimed> claim_work(const HostWorkConfig& config) {
  using nlohmann::json;
  std::string runtime;
  if (!config.runtime.empty()) {
    const std::string& first = config.runtime.front();
    // The program's name without its directory: `/usr/bin/claude` becomes `claude`.
    runtime = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
  }
  std::vector<std::optional<std::string>> repos;
  for (const std::string& r : config.repos) repos.emplace_back(r);
  // With no repos configured there is still one request, which names none.
  if (repos.empty()) repos.emplace_back(std::nullopt);
  Claimed out;
  for (const auto& repo : repos) {
    // Pull-request items alone: an attempt works a branch and reports it by
    // `from`, and an issue item names neither.
    json args = {{"runtime", runtime}, {"timeout_secs", uint64_t(config.time_limit.count())}, {"type", "pr"}};
    if (repo) args["repo"] = *repo;
    HX_ASSIGN(json answer, detail_host_work::call_install_tool(config, "claim", args));
    const json& work = base::json_member(answer, "work");
    if (!work.is_null()) {
      out.claim = std::move(answer);
      return out;
    }
    if (const json& why = base::json_member(answer, "why"); why.is_string()) out.reason = why.get<std::string>();
  }
  return out;
}

// Turns every ending into an outcome, so the thread always has something to send. An error is
// reported to the install first, uncounted if the runtime never finished a run; only when that
// report fails too is the result AttemptFailed.
AttemptOutcome run_claimed_attempt(const HostWorkConfig& config, const nlohmann::json& claim, size_t place) {
  namespace d = detail_host_work;
  const nlohmann::json& work = base::json_member(claim, "work");
  bool ran = false;
  AttemptCost cost;
  const d::AttemptContext a{config,
                            base::json_text_member(work, "repo"),
                            base::json_text_member(work, "from"),
                            base::json_text_member(work, "to"),
                            place,
                            work,
                            claim,
                            ran,
                            cost};
  auto outcome = d::run_attempt(a);
  if (outcome) return std::move(*outcome);
  const std::string why = outcome.error().to_string();
  // A host that stops hands its items back itself, once.
  if (d::stopping(config)) return AttemptHandedBack{why, !ran};
  if (auto reported = d::report_attempt(a, "the host could not finish the attempt: " + why, std::nullopt, !ran);
      !reported)
    return AttemptFailed{std::move(reported).error()};
  return AttemptHandedBack{why, !ran};
}

uint64_t host_backoff_secs(uint32_t failures_in_a_row) {
  if (failures_in_a_row == 0) return 0;
  uint64_t secs = kHostBackoffFirstSecs;
  // Stops doubling once the maximum is reached, so a long row of failures cannot overflow. Below
  // the cap, the third failure in a row waits four times the first delay.
  for (uint32_t i = 1; i < failures_in_a_row && secs < kHostBackoffMaxSecs; ++i) secs *= 2;
  return std::min(secs, kHostBackoffMaxSecs);
}

namespace detail_host_work {

// A report that counts no attempt: the item is the install's again.
void give_back(const HostWorkConfig& config, const std::pair<std::string, std::string>& item, std::string_view why) {
  nlohmann::json args = {{"repo", item.first}, {"from", item.second}, {"summary", std::string(why)},
                         {"limited", true},     {"spent", false}};
  // A failed hand-back is printed and not tried again.
  if (auto given = call_install_tool(config, "report", args); !given)
    fmt::print(stderr, "halvorix: handing {} {} back: {}\n", item.first, item.second, given.error().to_string());
}

}  // namespace detail_host_work

void hand_back_claims(HostWorkState& state, const HostWorkConfig& config, std::string_view why) {
  for (const auto& [place, item] : state.claimed) detail_host_work::give_back(config, item, why);
  // Cleared so that a second call hands nothing back twice.
  state.claimed.clear();
}

// The order matters: finished attempts free their places first, then a usage limit or back-off can
// end the turn, and only after that is the machine sampled and work claimed.
TurnReport host_work_turn(HostWorkState& state, const std::shared_ptr<const HostWorkConfig>& config,
                          const CapacitySampler& sampler, std::optional<std::pair<size_t, AttemptOutcome>> received) {
  namespace d = detail_host_work;
  TurnReport turn;
  const uint64_t now = state.now ? state.now() : core::now_unix_secs();
  const auto take = [&](std::pair<size_t, AttemptOutcome> done) {
    if (done.first < state.places.size()) state.places[done.first] = 0;
    state.claimed.erase(done.first);
    if (const auto* p = std::get_if<AttemptParked>(&done.second)) {
      // While parked, the later time wins: parked until 1300, a second outcome saying 1200 changes
      // nothing.
      state.park_until = state.parked ? std::max(state.park_until, p->until) : p->until;
      state.parked = true;
    }
    // Work that could not even start (a fetch that fails, say) is not
    // claimed again at once: each such attempt in a row doubles the wait.
    if (const auto* back = std::get_if<AttemptHandedBack>(&done.second); back && back->before_run) {
      state.failures = state.failures == UINT32_MAX ? UINT32_MAX : state.failures + 1;
      state.backoff_until = std::max(state.backoff_until, now + host_backoff_secs(state.failures));
    } else if (std::holds_alternative<AttemptReported>(done.second)) {
      // Only a reported attempt ends the row of failures; a parked one, or one handed back after
      // its run, leaves the count as it is.
      state.failures = 0;
    }
    turn.outcomes.push_back(std::move(done.second));
  };
  if (received) take(std::move(*received));
  while (auto more = state.results->try_take()) take(std::move(*more));

  // Parking and back-off hold up new claims only; attempts already running go on.
  if (state.parked && now < state.park_until) {
    turn.status = fmt::format("a runtime's usage limit: parked until {}", state.park_until);
    turn.running = d::busy_places(state);
    return turn;
  }
  state.parked = false;
  if (now < state.backoff_until) {
    turn.status = fmt::format("backing off after {} attempt(s) in a row that could not start: claims again at {}",
                              state.failures, state.backoff_until);
    turn.running = d::busy_places(state);
    return turn;
  }
  const MachineTakes machine = sampler ? sampler() : MachineTakes{};
  // Rounded down but never below one, so a loaded machine still works one item: 2.7 gives 2 and
  // 0.4 gives 1.
  const size_t takes = std::max<size_t>(1, machine.takes >= 1 ? size_t(std::floor(machine.takes)) : 1);
  while (d::busy_places(state) < takes) {
    auto claimed = claim_work(*config);
    if (!claimed) {
      turn.status = claimed.error().to_string();
      break;
    }
    if (!claimed->claim) {
      turn.status = claimed->reason;
      break;
    }
    const size_t place = d::take_place(state);
    const nlohmann::json& work = base::json_member(*claimed->claim, "work");
    turn.claimed.emplace_back(base::json_text_member(work, "repo"), base::json_text_member(work, "from"));
    // Recorded before the thread starts, so that a stop at any later moment finds the item to hand
    // back.
    state.claimed.insert_or_assign(place, turn.claimed.back());
    // The thread is detached and may outlive the state, so it holds its own shares of the queue
    // and the config and never touches `state`.
    auto results = state.results;
    auto body = [config, results, place, claim = std::move(*claimed->claim)]() {
      results->send(place, run_claimed_attempt(*config, claim, place));
    };
    Status started = state.start ? state.start(std::move(body)) : d::start_thread(std::move(body));
    // An attempt that cannot start frees its place and gives its item back.
    if (!started) {
      const auto item = turn.claimed.back();
      state.places[place] = 0;
      state.claimed.erase(place);
      const std::string why = fmt::format("the attempt for {} {} could not start: {}", item.first, item.second,
                                          started.error().to_string());
      d::give_back(*config, item, why);
      turn.status = why;
      turn.running = d::busy_places(state);
      // Ends the turn rather than going on claiming, which could fetch the same item straight away
      // again.
      return turn;
    }
  }
  turn.running = d::busy_places(state);
  // True only when the claiming loop ran to its limit or had nothing to do. After a drop in
  // capacity, 3 attempts can be running while the machine takes 2; they go on and no new one is
  // claimed.
  if (turn.running >= takes)
    turn.status = fmt::format("at capacity: {} attempt(s) running, and the machine takes {} now (CPU pressure {}% against {}%)",
                              turn.running, takes,
                              machine.cpu_pressure ? fmt::format("{}", *machine.cpu_pressure) : std::string("unknown"),
                              machine.setpoint);
  return turn;
}

// Only takes the outcome off the queue. The caller must pass it to the next host_work_turn, which
// frees the place and clears the claim.
std::optional<std::pair<size_t, AttemptOutcome>> wait_attempt_result(HostWorkState& state,
                                                                     std::chrono::nanoseconds wait) {
  return state.results->wait_for(wait);
}

// `last_status` is the caller's memory between turns: the same waiting text is printed once, and a
// turn without a status resets it so the text can appear again later.
std::string turn_lines(const TurnReport& turn, std::optional<std::string>& last_status) {
  std::string out;
  for (const auto& [repo, from] : turn.claimed)
    out += fmt::format("host: {} {}: claimed ({} running)\n", repo, from, turn.running);
  for (const AttemptOutcome& o : turn.outcomes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, AttemptFailed>) out += fmt::format("host: {}\n", v.error.to_string());
          else if constexpr (std::is_same_v<T, AttemptHandedBack>) out += fmt::format("host: {}\n", v.text);
          else if constexpr (std::is_same_v<T, AttemptParked>)
            out += fmt::format("host: usage limit; parked until {}\n", v.until);
          else
            out += fmt::format("host: {} {}: reported (pushed {})\n", v.repo, v.from,
                               detail_host_work::pushed_debug(v.pushed));
        },
        o);
  }
  if (!turn.status) {
    last_status.reset();
  } else if (turn.status != last_status) {
    out += fmt::format("host: waiting: {}\n", *turn.status);
    last_status = turn.status;
  }
  return out;
}

Status run_host_work(std::shared_ptr<const HostWorkConfig> config, std::chrono::nanoseconds wait, std::FILE* out,
                     const std::atomic<bool>* stop, CapacitySampler sampler) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path here = fs::canonical(fs::current_path(ec), ec);
  if (ec) return fail("resolving the current directory: {}", ec.message());
  fs::create_directories(config->workdir, ec);
  if (ec) return fail("making {}: {}", config->workdir.string(), ec.message());
  // Both paths are resolved through links so they can be compared; resolving needs the directory
  // to exist, which is why it is made first.
  const fs::path workdir = fs::canonical(config->workdir, ec);
  if (ec) return fail("resolving {}: {}", config->workdir.string(), ec.message());
  // Compares whole path components, so `/a/bc` does not count as inside `/a/b`; equal paths do.
  const auto inside = [](const fs::path& a, const fs::path& b) {  // a is b or lies inside it
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai)
      if (ai == a.end() || *ai != *bi) return false;
    return true;
  };
  const bool repo_here = fs::symlink_status(here / ".git", ec).type() != fs::file_type::not_found;
  // Refuses a start from within the work dir, and a work dir under a current directory that holds
  // a repository.
  if (inside(here, workdir) || (inside(workdir, here) && repo_here)) return fail(std::string(kWorkDirInsideRepo));
  // A host whose runtimes would see the real home takes no work at all.
  if (auto why = runtime_fence_unavailable(attempt_fence(*config), workdir))
    return fail(fmt::format(kFenceRefused, *why));

  if (!sampler) sampler = machine_capacity_sampler();
  HostWorkState state;
  std::optional<std::pair<size_t, AttemptOutcome>> received;
  std::optional<std::string> last_status;
  const auto stopped = [stop] { return stop && stop->load(); };
  while (!stopped()) {
    const TurnReport turn = host_work_turn(state, config, sampler, std::move(received));
    const std::string lines = turn_lines(turn, last_status);
    std::fwrite(lines.data(), 1, lines.size(), out);
    std::fflush(out);
    // Waited in short spans, so a stop is seen soon.
    received.reset();
    // A wait of 2.5 s is taken as spans of 1, 1 and 0.5 s, and ends early on a result or a stop.
    for (auto left = wait; !received && !stopped() && left > std::chrono::nanoseconds(0);
         left -= std::chrono::seconds(1))
      received = wait_attempt_result(state, std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)));
  }
  // The runtimes and git commands of the attempts end; their items go back
  // so none stays claimed until its claim lapses.
  for (auto done = std::move(received); done; done = state.results->try_take()) state.claimed.erase(done->first);
  // What remains belongs to attempts that have sent no outcome. Their processes are ended before
  // the hand-back, so that a returned item is not still being worked on here.
  if (!state.claimed.empty()) {
    bound::stop_all_process_groups();
    hand_back_claims(state, *config, kHostStopped);
    const std::string line = "host: stopped: every claimed item was handed back\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  return ok();
}

}  // namespace halvorix::daemon
