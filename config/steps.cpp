/*
 * Turns the step forms of a landed list into Step variants, writes them back as YAML, checks
 * release steps, and describes the same forms as JSON Schema. Reading picks the variant's
 * alternative by the one key of the mapping, and writing puts that key back, both through one
 * table of kind words. Decoding does not call the release checks: a caller that needs a valid
 * release runs them as a separate step. The schemas are written by hand, so their keys, defaults
 * and required lists have to be kept level with the records and shapes of the header.
 */
#include "config/steps.hpp"

#include <nlohmann/json.hpp>

#include "base/yaml_read.hpp"
#include "config/duration.hpp"

namespace halvorix::config {

namespace detail_steps {

constexpr std::string_view kSecretPrefix = "HALVORIX_";

// The prefix is the one carried by variables such as `$HALVORIX_TARGET` that a build is given, so
// a secret's name may not start with it. This looks at the name alone, not at whether such a
// secret exists.
bool names_secret(std::string_view key) { return !key.empty() && !key.starts_with(kSecretPrefix); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One optional "+", then one or more ASCII digits, within 64 bits.
std::optional<uint64_t> read_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  // Tested after the sign is dropped, so a lone "+" is refused as well as an empty string.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With the last
    // digit 5 the limit for v is 1844674407370955161, so 18446744073709551615 is read; with a last
    // digit of 6 the limit is one lower, and 18446744073709551616 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One or more numbers joined by dots, each within 64 bits. An empty part fails, so "1" and "0.4"
// pass while "", "1." and "1..2" do not. The numbers themselves are dropped: the series stays
// text.
bool is_series(std::string_view series) {
  size_t pos = 0;
  while (true) {
    size_t dot = series.find('.', pos);
    auto part = series.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!read_u64(part, true)) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot pos equals the size, and the next round reads an empty part and refuses
    // it.
    pos = dot + 1;
  }
}

// Requires the https scheme in lower case, a host that is not empty, and something other than
// slashes after it. Past the scheme, `h/b` and `h/b/x` pass, while `h`, `/b` and `h//` fail. The
// characters of host and bucket are not checked.
bool is_download_url(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  auto rest = url.substr(8);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  auto bucket = rest.substr(slash + 1);
  while (!bucket.empty() && bucket.front() == '/') bucket.remove_prefix(1);
  while (!bucket.empty() && bucket.back() == '/') bucket.remove_suffix(1);
  return !bucket.empty();
}

nlohmann::json text_prop(const char* description) {
  return {{"type", "string"}, {"description", description}};
}
// Null is allowed and is the default because the matching record fields are std::optional and are
// written as null when unset.
nlohmann::json optional_text_prop(const char* description) {
  return {{"type", nlohmann::json::array({"string", "null"})},
          {"default", nullptr},
          {"description", description}};
}
nlohmann::json list_prop(const char* description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}
// A key outside `properties` fails validation. The `required` lists passed in match the keys
// marked `must` in the header's Shape of the same record, so a change to one needs the other.
nlohmann::json record_def(const char* description, nlohmann::json properties,
                          std::vector<std::string> required) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"description", description},
          {"properties", std::move(properties)},
          {"required", std::move(required)}};
}

}  // namespace detail_steps

// Reading and writing steps ----------------------------------------------------

namespace detail_steps {

// The order has to equal that of the alternatives of Step: step_kind indexes this table with the
// variant's index, and read_landed_step switches on the position found here. RunStep, for example,
// is alternative 2 and "run" is entry 2. Moving an entry alone would write steps under the wrong
// word.
constexpr std::string_view kStepKinds[] = {"release", "push", "run", "deploy", "notify"};

// The payload of a step form, decoded from the tree.
template <class P>
Result<P> decode_payload(const base::YamlValue& v, std::string_view kind) {
  auto p = base::from_yaml_value<P>(v);
  if (!p) {
    // Takes the decoder's bare message where the error carries YAML details, and the error's
    // general message otherwise. The kind in front tells the reader which step form failed.
    const base::YamlErrorInfo* info = base::yaml_error_info(p.error());
    std::string message = info ? info->message : p.error().message();
    return fail("{}: {}", kind, message);
  }
  return std::move(*p);
}

template <class P>
Result<Step> decode_step(const base::YamlValue& v, std::string_view kind) {
  HX_ASSIGN(P p, decode_payload<P>(v, kind));
  // The type P alone selects the alternative; `kind` serves only the error text.
  return Step{std::move(p)};
}

// An unset value becomes an explicit null, so the key stays in the written mapping.
base::YamlValue opt_text(const std::optional<std::string>& s) {
  return s ? base::YamlValue::string(*s) : base::YamlValue::null_value();
}

// An empty list is written as an empty sequence, not as null.
base::YamlValue text_list(const std::vector<std::string>& l) {
  base::YamlValue s = base::YamlValue::sequence();
  for (const auto& x : l) s.push(base::YamlValue::string(x));
  return s;
}

}  // namespace detail_steps

Result<std::optional<Step>> read_landed_step(const base::YamlValue& item) {
  using namespace detail_steps;
  const base::YamlValue& v = item.untagged();
  // A mapping of two entries, such as one with both `run` and `push`, is not taken as two steps:
  // it gives none, like a scalar or a list.
  if (!v.is_mapping() || v.size() != 1) return std::optional<Step>{};
  const base::YamlValue& key = v.key(0).untagged();
  if (!key.is_string()) return std::optional<Step>{};
  // Words are compared exactly, so "Run" is not a step kind. An index equal to the table's size
  // means not found.
  size_t kind = 0;
  while (kind < std::size(kStepKinds) && kStepKinds[kind] != key.str()) ++kind;
  if (kind == std::size(kStepKinds)) return std::optional<Step>{};
  const base::YamlValue& payload = v.value(0);
  // The lambda gives all the cases one result type, Result<Step>, so the change to a result
  // holding an optional happens in one place below.
  Result<Step> step = [&]() -> Result<Step> {
    switch (kind) {
      case 0: return decode_step<Release>(payload, "release");
      case 1: return decode_step<Push>(payload, "push");
      case 2: {
        // The payload is a plain string for `run` and for `notify`, so the struct around it is
        // what tells a check's name from a hook's.
        HX_ASSIGN(std::string name, decode_payload<std::string>(payload, "run"));
        return Step{RunStep{std::move(name)}};
      }
      case 3: return decode_step<Deploy>(payload, "deploy");
      // Only index 4, notify, gets here, since an unknown word has already returned.
      default: {
        HX_ASSIGN(std::string name, decode_payload<std::string>(payload, "notify"));
        return Step{NotifyStep{std::move(name)}};
      }
    }
  }();
  // A recognised kind with a bad payload has to stay an error: returned as none, it would pass for
  // an item that is not a step.
  if (!step) return std::unexpected(std::move(step).error());
  return std::optional<Step>{std::move(*step)};
}

// The region is written even when it is the default, so the output states "auto" outright.
base::YamlValue write_downloads(const Downloads& d) {
  base::YamlValue m = base::YamlValue::mapping();
  m.insert(base::YamlValue::string("url"), base::YamlValue::string(d.url));
  m.insert(base::YamlValue::string("region"), base::YamlValue::string(d.region));
  m.insert(base::YamlValue::string("key"), base::YamlValue::string(d.key));
  return m;
}

base::YamlValue write_release(const Release& r) {
  using namespace detail_steps;
  using base::YamlValue;
  YamlValue m = YamlValue::mapping();
  // Every value goes in under a plain string key, moved into the mapping to spare a copy.
  auto put = [&](const char* k, YamlValue v) { m.insert(YamlValue::string(k), std::move(v)); };
  put("name", YamlValue::string(r.name));
  put("targets", text_list(r.targets));
  put("series", YamlValue::string(r.series));
  put("since", opt_text(r.since));
  put("check", opt_text(r.check));
  put("run", opt_text(r.run));
  put("artifact", YamlValue::string(r.artifact));
  put("key", YamlValue::string(r.key));
  put("backend", opt_text(r.backend));
  put("deadline", YamlValue::string(r.deadline));
  // Goes with `omit_empty` on this key in the header's Shape; the two have to agree on leaving it
  // out.
  if (r.downloads) put("downloads", write_downloads(*r.downloads));
  return m;
}

base::YamlValue write_deploy(const Deploy& d) {
  base::YamlValue m = base::YamlValue::mapping();
  m.insert(base::YamlValue::string("check"), base::YamlValue::string(d.check));
  m.insert(base::YamlValue::string("secrets"), detail_steps::text_list(d.secrets));
  return m;
}

base::YamlValue write_push(const Push& p) {
  base::YamlValue m = base::YamlValue::mapping();
  m.insert(base::YamlValue::string("to"), base::YamlValue::string(p.to));
  m.insert(base::YamlValue::string("repo"), detail_steps::opt_text(p.repo));
  return m;
}

// Writes the form that read_landed_step takes: RunStep{"lint"} becomes the mapping `run: lint`,
// which reads back as the same step.
base::YamlValue write_step(const Step& s) {
  base::YamlValue payload = std::visit(
      [](const auto& p) -> base::YamlValue {
        using P = std::remove_cvref_t<decltype(p)>;
        // The branch is chosen at compile time for each alternative. The last one stands for
        // NotifyStep and reads `hook`, so a new alternative without that member does not compile
        // until it has a branch of its own.
        if constexpr (std::is_same_v<P, Release>) return write_release(p);
        else if constexpr (std::is_same_v<P, Push>) return write_push(p);
        else if constexpr (std::is_same_v<P, RunStep>) return base::YamlValue::string(p.check);
        else if constexpr (std::is_same_v<P, Deploy>) return write_deploy(p);
        else return base::YamlValue::string(p.hook);
      },
      s);
  base::YamlValue m = base::YamlValue::mapping();
  m.insert(base::YamlValue::string(std::string(step_kind(s))), std::move(payload));
  return m;
}

// Needs a variant that holds a value: one left valueless by an exception reports variant_npos,
// which is far outside the table. The view returned points at a literal and stays valid for the
// whole run.
std::string_view step_kind(const Step& s) {
  return detail_steps::kStepKinds[s.index()];
}

bool is_release_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The ranges are spelled out so that the locale has no say, as it would with std::isalnum. The
    // bytes of a non-ASCII letter fail.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Status check_release_step(const Release& r, const CheckLookup& lookup) {
  using namespace detail_steps;
  if (!is_release_name(r.name)) return fail("release name `{}`: letters, digits, `-`, `_`, `.`", r.name);
  // Starts false for an empty list and can only go from true to false, so one bad target refuses
  // the whole list. The message does not say which one.
  bool targets_ok = !r.targets.empty();
  for (const auto& t : r.targets) targets_ok = targets_ok && is_release_name(t);
  if (!targets_ok) return fail("release targets: one or more target triples");
  if (!names_secret(r.key)) return fail("release key names the tenant secret holding the signing key");
  // The series is matched as text inside the release tags, so its form is settled here before
  // release_tag_number relies on it.
  if (!is_series(r.series)) return fail("release series `{}` is not like 1 or 0.4", r.series);
  // Checked although it no longer affects numbering. The two lengths are those of SHA-1 and
  // SHA-256 commit ids in hex, in either letter case; an abbreviated id is refused.
  if (r.since) {
    bool ok = r.since->size() == 40 || r.since->size() == 64;
    for (char c : *r.since) ok = ok && is_hex(c);
    if (!ok) return fail("release since `{}` is not a full commit id (40 or 64 hex digits)", *r.since);
  }
  // With `check` set, the name has to pass the lookup whether or not `run` is set too; with `run`
  // alone, nothing is looked up; with neither, there is no way to build and the step fails.
  // `lookup` must hold a function when `check` is set, as calling an empty std::function throws.
  if (r.check) {
    HX_TRY(lookup("release check", *r.check));
  } else if (!r.run) {
    return fail("release: `run` builds it, or `check` names the check that does");
  }
  // Parsed only to learn whether it parses: the seconds are dropped and the record keeps its text.
  HX_TRY(parse_deadline_secs(r.deadline));
  if (r.downloads) {
    if (!is_download_url(r.downloads->url))
      return fail("release downloads url `{}` is not https://<host>/<bucket>", r.downloads->url);
    if (!names_secret(r.downloads->key))
      return fail("release downloads key names the tenant secret holding the bucket's key");
  }
  return ok();
}

std::optional<std::string> release_build_script(const Release& r, const CheckScript& script_of) {
  // `run` wins when both are set. An empty string still counts as set, because the optional holds
  // a value.
  if (r.run) return *r.run;
  // An empty `script_of` is allowed and gives none, the same answer as a release with neither
  // `run` nor `check`.
  if (r.check && script_of) return script_of(*r.check);
  return std::nullopt;
}

// Strips "v", the series and a dot in turn, then reads what is left as the number. For series
// "0.1", the tag "v0.1.12" gives 12.
std::optional<uint64_t> release_tag_number(const Release& r, std::string_view tag) {
  if (!tag.starts_with('v')) return std::nullopt;
  tag.remove_prefix(1);
  if (!tag.starts_with(r.series)) return std::nullopt;
  tag.remove_prefix(r.series.size());
  // The dot keeps a longer series apart from this one: for series "0.1", the tag "v0.10.3" leaves
  // "0.3" here and gives none.
  if (!tag.starts_with('.')) return std::nullopt;
  tag.remove_prefix(1);
  return detail_steps::read_u64(tag, false);
}

// The defaults "0.1" and "60m" repeat the initialisers of the Release struct. A change to one side
// alone would make the schema promise a value that reading does not give.
nlohmann::json release_schema() {
  using namespace detail_steps;
  nlohmann::json props = {
      {"name", text_prop("What the artifact is called; each target's is published as `<name>-<target>`, with its\n"
                         "signature as `<name>-<target>.sig`.")},
      {"targets", list_prop("The target triples (`$HALVORIX_TARGET`).")},
      {"series", {{"type", "string"}, {"default", "0.1"},
                  {"description", "The version's leading part, `1` or `0.4`."}}},
      {"since", optional_text_prop(
                    "Deprecated, and ignored (#1386): a release was numbered by counting the commits after\n"
                    "this one, which jumped by every commit an integration landed. Releases are numbered from\n"
                    "the series' own tags now. Still read (a full commit id) so a file that sets it parses.")},
      {"check", optional_text_prop(
                    "The judged check that builds the first target's artifact: it runs with\n"
                    "`$HALVORIX_TARGET` and `$HALVORIX_RELEASE_VERSION` set, and its build of the landed commit\n"
                    "is the one released, never built again.")},
      {"run", optional_text_prop(
                  "The build when there is no judged build to take (another target, or a result reused from\n"
                  "an earlier commit): run by `sh -c` in the landed tree with `$HALVORIX_TARGET` and\n"
                  "`$HALVORIX_RELEASE_VERSION` set. None: the check's command.")},
      {"artifact", text_prop("The artifact's path in the tree after the build (`$HALVORIX_TARGET` is expanded).")},
      {"key", text_prop(
                  "The tenant secret holding the Ed25519 signing key (64 hex digits, the seed); its scope must\n"
                  "name the one check `on_landed`, so no check ever receives it.")},
      {"backend", optional_text_prop("Pin a build to one backend.")},
      {"deadline", {{"type", "string"}, {"default", "60m"},
                    {"description", "The longest one target's build may take, as `90s`, `45m` or `2h`."}}},
      {"downloads",
       {{"anyOf", nlohmann::json::array({{{"$ref", "#/$defs/Downloads"}}, {{"type", "null"}}})},
        {"description",
         "Publish each release for anyone to download, too: its binaries, their signatures and a\n"
         "manifest, in a bucket served as a plain download site."}}}};
  return record_def(
      "A release of each landed commit, versioned `<series>.<n>`: `n` is one past the newest release\n"
      "of the series (its tags `v<series>.<n>`), from 0 when it has none, and a commit already\n"
      "released under a tag of the series is that release, never a second one. The series' tags\n"
      "are read from the repo when the commit is judged, so the judged build is versioned as it will\n"
      "be released (#1386).",
      std::move(props), {"name", "targets", "artifact", "key"});
}

nlohmann::json downloads_schema() {
  using namespace detail_steps;
  // The default region "auto" likewise repeats the initialiser in the Downloads struct.
  nlohmann::json props = {
      {"url", text_prop("The bucket's URL, `https://<host>/<bucket>`; a path after the bucket is a prefix of every\n"
                        "key.")},
      {"region", {{"type", "string"}, {"default", "auto"},
                  {"description", "The signing region (`auto` where the store takes any)."}}},
      {"key", text_prop("The tenant secret holding the bucket's key, `<access key id>:<secret>`; its scope must name\n"
                        "the one check `on_landed`, as the signing key's does.")}};
  return record_def(
      "Where a release is published for download: an S3-compatible bucket (path-style, as Cloudflare\n"
      "R2 serves one). Each release is put under its version (`<version>/<target>`, its `.sig`,\n"
      "`<version>/manifest.json`), and `latest.json` is written last, so a reader never sees a release\n"
      "half there.",
      std::move(props), {"url", "key"});
}

nlohmann::json deploy_schema() {
  using namespace detail_steps;
  nlohmann::json secrets = list_prop(
      "Tenant secrets, scoped to landed steps alone (`--checks on_landed`), set in the check's\n"
      "environment under their own names.");
  // Added here and not in list_prop, because that helper also describes `targets`, which is
  // required and has no default.
  secrets["default"] = nlohmann::json::array();
  nlohmann::json props = {{"check", text_prop("The branch file's check to run (not one a move runs).")},
                          {"secrets", std::move(secrets)}};
  return record_def("A deploy: a check run at the landed commit, with named secrets in its environment.",
                    std::move(props), {"check"});
}

nlohmann::json push_schema() {
  using namespace detail_steps;
  nlohmann::json props = {
      {"to", text_prop("The branch.")},
      {"repo", optional_text_prop("Another repo on the same forge (`owner/name`); none: this one.")}};
  return record_def("Push the landed commit (a fast-forward only).", std::move(props), {"to"});
}

nlohmann::json step_schema() {
  // One alternative: an object that must have the key `kind` and may have no other. This is the
  // schema's form of the one-entry test in read_landed_step.
  auto alt = [](const char* kind, nlohmann::json prop, const char* description) {
    return nlohmann::json{{"additionalProperties", false},
                          {"description", description},
                          {"properties", {{kind, std::move(prop)}}},
                          {"required", {kind}},
                          {"type", "object"}};
  };
  // The alternatives require different keys and allow no others, so an object matches at most one
  // of them, as `oneOf` demands. The `$ref` names have to exist under the document's `$defs`, so
  // renaming a definition means changing them here too.
  nlohmann::json alts = nlohmann::json::array(
      {alt("release", {{"$ref", "#/$defs/Release"}},
           "Build (or take the judged build of) an artifact, sign it, and publish it as a release of\n"
           "the repo, which subscribed installs take."),
       alt("push", {{"$ref", "#/$defs/Push"}},
           "Push the landed commit to a branch, of this repo or another on the same forge."),
       alt("run", {{"type", "string"}, {"description", "The name of a check under `checks:`."}},
           "Run one of the branch file's checks at the landed commit; red stops the steps after it."),
       alt("deploy", {{"$ref", "#/$defs/Deploy"}},
           "Run one of the branch file's checks at the landed commit with secrets that only landed\n"
           "steps can read (a credential to publish with); what the check prints is scrubbed of them."),
       alt("notify", {{"type", "string"}, {"description", "The name of a hook in the hooks file."}},
           "Send the landing to a hook (by its name in the hooks file).")});
  // A bare check name in the list matches none of these alternatives, just as read_landed_step
  // gives none for it.
  return {{"description", "One step after a landing."}, {"oneOf", std::move(alts)}};
}

}  // namespace halvorix::config

namespace halvorix::base {

// Both codecs hand over to the functions that write_step uses, so a release or a push has the same
// written form by either route.
YamlValue Codec<config::Release>::write_yaml(const config::Release& r) { return config::write_release(r); }
YamlValue Codec<config::Push>::write_yaml(const config::Push& p) { return config::write_push(p); }

}  // namespace halvorix::base
