/*
 * Publishes a release to the download site through a DownloadStore, and reads back and checks what
 * is stored there. publish_to_downloads writes a version's own folder and then hands over to
 * promote_latest, which moves the latest aliases and the top-level files when the version is
 * higher than the one they name. Progress is kept in the store and not in memory: a version's
 * manifest marks its folder as complete, and latest.json marks a promotion as complete. The order
 * of the puts is therefore what lets a repeated run pick up the work. A failed store call ends the
 * run with its error and leaves the earlier puts in place.
 */
#include "daemon/release/download_site.hpp"

#include <algorithm>
#include <span>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "core/release_lists.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/judging/known_holds.hpp"

namespace halvorix::daemon {

namespace detail_download_site {

using ojson = nlohmann::ordered_json;

// Owns the bucket's settings and works out both headers from the key alone, so a file's type and
// cache time follow from where it is put.
class BucketStore final : public DownloadStore {
 public:
  explicit BucketStore(exec::BucketConfig bucket) : bucket_(std::move(bucket)) {}
  Result<std::optional<std::string>> get(std::string_view key) override { return exec::bucket_get(bucket_, key); }
  Status put(std::string_view key, std::string_view bytes) override {
    return exec::bucket_put(bucket_, key, bytes,
                            {{"Content-Type", download_content_type(key)},
                             {"Cache-Control", download_cache_control(key)}});
  }

 private:
  exec::BucketConfig bucket_;
};

// Returns a copy, so the result does not depend on the text passed in.
std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

// Unlike manifest_json, this adds no line feed at the end.
std::string versions_text(const std::vector<std::string>& versions) { return nlohmann::json(versions).dump(2); }

// Tells a missing field from one of the wrong type, so a manifest that does not read says which it
// was.
Result<std::string> text_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return fail("missing field `{}`", name);
  if (!it->is_string()) return fail("`{}`: expected a string", name);
  return it->get<std::string>();
}

// Takes whole numbers from zero up; -1 and 1.5 are both refused rather than converted.
Result<uint64_t> number_member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return fail("missing field `{}`", name);
  if (!it->is_number_unsigned()) return fail("`{}`: expected an unsigned number", name);
  return it->get<uint64_t>();
}

}  // namespace detail_download_site

std::unique_ptr<DownloadStore> bucket_download_store(exec::BucketConfig bucket) {
  return std::make_unique<detail_download_site::BucketStore>(std::move(bucket));
}

// Blank text is answered here, so parse_version is never handed an empty view.
std::optional<std::vector<uint64_t>> parse_version_numbers(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  return parse_version(text);
}

// Takes the first and third dash-separated pieces: x86_64-unknown-linux-gnu gives
// latest/{name}-x86_64-linux, and aarch64-apple-darwin ends in darwin. With fewer than three
// pieces the last one stands for the system, so a target without a dash appears twice. Targets
// that differ in their fourth piece alone share one alias.
std::string latest_alias(std::string_view name, std::string_view target) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (true) {
    const size_t dash = target.find('-', at);
    pieces.push_back(target.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  const std::string_view os = pieces.size() >= 3 ? pieces[2] : pieces.back();
  return fmt::format("latest/{}-{}-{}", name, pieces.front(), os);
}

// The last dot of the whole key counts, folder included. For 1.2.0/x86_64-unknown-linux-gnu the
// text after it is 0/x86_64-unknown-linux-gnu, which matches no known ending, so the build is
// served as plain bytes.
std::string download_content_type(std::string_view key) {
  const size_t dot = key.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (dot != std::string_view::npos) {
    if (ext == "sig") return "text/plain; charset=utf-8";
    if (ext == "json") return "application/json; charset=utf-8";
    if (ext == "html") return "text/html; charset=utf-8";
  }
  return "application/octet-stream";
}

// A key whose first folder reads as a version, such as 1.2.0/manifest.json, may be cached for a
// year, which relies on published versions not changing. Keys under latest/ and at the top are
// rewritten by promotions, so they get 60 seconds.
std::string download_cache_control(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash != std::string_view::npos && parse_version_numbers(key.substr(0, slash)))
    return "public, max-age=31536000, immutable";
  return "public, max-age=60";
}

// Single quotes pass through, so put the result in element text or a double-quoted attribute.
// Escape a text once: a second pass would turn &amp; into &amp;amp;.
std::string download_html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The ordered JSON type keeps the fields as written here, and the targets come sorted from their
// map, so equal manifests give identical bytes.
std::string manifest_json(const DownloadManifest& m) {
  using detail_download_site::ojson;
  ojson targets = ojson::object();
  for (const auto& [triple, t] : m.targets)
    targets[triple] = ojson{{"file", t.file}, {"size", t.size}, {"sha256", t.sha256}, {"signature", t.signature}};
  ojson o{{"name", m.name}, {"version", m.version}, {"commit", m.commit}, {"landed_at", m.landed_at},
          {"targets", targets}};
  return o.dump(2) + "\n";
}

// Parses with exceptions off, so bad text comes back as an error. Fields it does not know are
// ignored, and the version is taken as text; whether it reads as numbers is tested later, in
// promote_latest.
Result<DownloadManifest> manifest_from_json(std::string_view text) {
  using namespace detail_download_site;
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("not JSON");
  if (!v.is_object()) return fail("expected struct Manifest");
  DownloadManifest m;
  HX_ASSIGN(m.name, text_member(v, "name"));
  HX_ASSIGN(m.version, text_member(v, "version"));
  HX_ASSIGN(m.commit, text_member(v, "commit"));
  HX_ASSIGN(m.landed_at, number_member(v, "landed_at"));
  auto targets = v.find("targets");
  if (targets == v.end()) return fail("missing field `targets`");
  if (!targets->is_object()) return fail("`targets`: expected a map");
  for (const auto& [triple, t] : targets->items()) {
    if (!t.is_object()) return fail(Error("expected struct Target").context("`targets.{}`", triple));
    DownloadTarget d;
    // Gathers the four early returns in one place, so that whichever field fails, the error is
    // given the target's name below.
    auto fill = [&]() -> Status {
      HX_ASSIGN(d.file, text_member(t, "file"));
      HX_ASSIGN(d.size, number_member(t, "size"));
      HX_ASSIGN(d.sha256, text_member(t, "sha256"));
      HX_ASSIGN(d.signature, text_member(t, "signature"));
      return ok();
    };
    if (auto filled = fill(); !filled) return fail(std::move(filled.error()).context("`targets.{}`", triple));
    m.targets.emplace(triple, std::move(d));
  }
  return m;
}

// A target given twice keeps the entry of its last build; publish_to_downloads then refuses the
// set, because there are more builds than targets.
DownloadManifest make_manifest(std::string_view name, std::string_view version, std::string_view commit,
                               uint64_t landed_at, const std::vector<DownloadBuild>& builds) {
  DownloadManifest m;
  m.name = std::string(name);
  m.version = std::string(version);
  m.commit = std::string(commit);
  m.landed_at = landed_at;
  // One build at a time, so that no more than one extra copy of a binary is held.
  for (const DownloadBuild& b : builds) {
    const core::ReleaseFile file{b.target, b.bytes, b.signature};
    core::ReleaseAsset asset = std::move(core::release_assets(version, std::span(&file, 1)).front());
    m.targets[b.target] = DownloadTarget{std::move(asset.path), asset.size, std::move(asset.sha256), std::move(asset.text)};
  }
  return m;
}

// No file gives none, but a manifest that does not read is an error. If it passed as absent,
// publish_to_downloads would write over a version that may already be published.
Result<std::optional<DownloadManifest>> read_manifest(DownloadStore& store, std::string_view version) {
  const std::string key = fmt::format("{}/manifest.json", version);
  HX_ASSIGN(std::optional<std::string> text, store.get(key));
  if (!text) return std::optional<DownloadManifest>();
  auto m = manifest_from_json(*text);
  if (!m) return fail(std::move(m.error()).context(key));
  return std::optional<DownloadManifest>(std::move(*m));
}

Result<std::optional<DownloadManifest>> read_latest_manifest(DownloadStore& store) {
  HX_ASSIGN(std::optional<std::string> text, store.get("latest.json"));
  if (!text) return std::optional<DownloadManifest>();
  auto m = manifest_from_json(*text);
  // Reading it as absent lets the next promotion replace it. A failed get is still an error, so a
  // store that cannot be reached is not mistaken for an empty site.
  if (!m) return std::optional<DownloadManifest>();
  return std::optional<DownloadManifest>(std::move(*m));
}

// Returns the stored list with this version added if it is not there, without writing it. From
// 1.9.0 and nightly, adding 1.10.0 gives 1.10.0, 1.9.0, nightly: the numbers are compared, not the
// characters.
Result<std::vector<std::string>> versions_with(DownloadStore& store, std::string_view version) {
  HX_ASSIGN(std::optional<std::string> text, store.get("versions.json"));
  std::vector<std::string> list;
  if (text) {
    nlohmann::json v = nlohmann::json::parse(*text, nullptr, false);
    // The stored list is taken whole or not at all: if it is not an array, or one element is not a
    // string, the list starts again from this version.
    if (v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); }))
      for (const auto& e : v) list.push_back(e.get<std::string>());
  }
  if (std::find(list.begin(), list.end(), version) == list.end()) list.emplace_back(version);
  // Versions that read, highest first; the texts that do not after them,
  // in the order listed.
  std::vector<std::pair<std::vector<uint64_t>, std::string>> keyed;
  std::vector<std::string> unread;
  for (std::string& s : list) {
    // The text is moved in one branch or the other, so list holds spent strings after this loop.
    if (auto n = parse_version_numbers(s)) keyed.emplace_back(std::move(*n), std::move(s));
    else unread.push_back(std::move(s));
  }
  // The stable sort keeps texts that compare equal in the order listed, so repeated runs do not
  // shuffle them.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return compare_versions(a.first, b.first) > 0; });
  std::vector<std::string> out;
  for (auto& [n, s] : keyed) out.push_back(std::move(s));
  for (std::string& s : unread) out.push_back(std::move(s));
  return out;
}

// Fetches a build already in the store and compares it with its manifest entry, so bytes that were
// damaged or replaced are not copied to an alias. The signature comes from the manifest, not from
// the .sig file.
Result<DownloadBuild> read_back_from_downloads(DownloadStore& store, const DownloadManifest& m,
                                               std::string_view target) {
  auto entry = m.targets.find(std::string(target));
  if (entry == m.targets.end()) return fail("{} has no {}", m.version, target);
  HX_ASSIGN(std::optional<std::string> bytes, store.get(entry->second.file));
  if (!bytes) return fail("{} is in the manifest but not in the bucket", entry->second.file);
  // The size is compared first, which spares hashing a file of the wrong length.
  if (bytes->size() != entry->second.size || base::sha256_hex(*bytes) != entry->second.sha256)
    return fail("{} is not the file its manifest names", entry->second.file);
  return DownloadBuild{std::string(target), std::move(*bytes), entry->second.signature};
}

std::string release_file_row(std::string_view target, std::string_view latest, std::string_view file, uint64_t size,
                             std::string_view sha256) {
  return fmt::format(
      "<tr><td>{0}</td><td><a href=\"{1}\">{1}</a> (<a href=\"{1}.sig\">signature</a>)</td><td><a "
      "href=\"{2}\">{2}</a></td><td>{3}</td><td><code>{4}</code></td></tr>\n",
      download_html_escape(target), download_html_escape(latest), download_html_escape(file), size,
      download_html_escape(sha256));
}

std::string version_list_item(std::string_view version) {
  const std::string e = download_html_escape(version);
  return fmt::format("<li><a href=\"{}/manifest.json\">{}</a></li>\n", e, e);
}

// The file links are relative, so the page must sit at the site's root beside latest.json.
std::string download_index_page(const DownloadManifest& m, const std::vector<std::string>& versions) {
  const std::string name = download_html_escape(m.name);
  std::string s = "<!doctype html>\n<meta charset=utf-8>\n<meta name=viewport "
                  "content=\"width=device-width,initial-scale=1\">\n<title>";
  s += name + " downloads</title>\n<h1>" + name;
  s += " downloads</h1>\n<p>Install on Linux: <code>curl -fsSL " + download_html_escape(kInstallScriptUrl) +
       " | sh</code>. It checks the binary's signature against the release key before it installs anything.</p>\n"
       "<h2>Latest: " +
       download_html_escape(m.version);
  s += "</h2>\n<p>From commit <code>" + download_html_escape(m.commit) +
       "</code>. <a href=\"latest.json\">latest.json</a></p>\n<table>\n<tr><th>Target</th><th>Latest</th><th>This "
       "version</th><th>Bytes</th><th>SHA-256</th></tr>\n";
  // The alias is made from the raw name, not the escaped one above, since release_file_row does
  // the escaping.
  for (const auto& [target, t] : m.targets)
    s += release_file_row(target, latest_alias(m.name, target), t.file, t.size, t.sha256);
  s += "</table>\n<h2>Every version</h2>\n<ul>\n";
  for (const std::string& v : versions) s += version_list_item(v);
  s += "</ul>\n";
  return s;
}

// Moves latest to this release if it is higher than the one named now, and returns false without
// writing anything if it is not. A target missing from builds is read back from the store, so
// builds may be empty.
Result<bool> promote_latest(DownloadStore& store, const DownloadManifest& m, const std::vector<DownloadBuild>& builds) {
  using namespace detail_download_site;
  auto mine = parse_version_numbers(m.version);
  if (!mine) return fail("the release's version");
  HX_ASSIGN(std::optional<DownloadManifest> latest, read_latest_manifest(store));
  if (latest) {
    auto theirs = parse_version_numbers(latest->version);
    // An equal version counts as done: with latest at 1.3.0, promoting 1.3.0 or 1.2.1 stops here.
    // A latest version that does not read as numbers does not hold the promotion back.
    if (theirs && compare_versions(*theirs, *mine) >= 0) return false;
  }
  for (const auto& [target, entry] : m.targets) {
    auto at_hand = std::find_if(builds.begin(), builds.end(), [&](const DownloadBuild& b) { return b.target == target; });
    DownloadBuild build;
    if (at_hand != builds.end()) {
      build = *at_hand;
    } else {
      // Fails before this target's alias is touched, though aliases of earlier targets may already
      // have moved; latest.json still names the old release then, so a later run goes through them
      // all again.
      HX_ASSIGN(build, read_back_from_downloads(store, m, target));
    }
    const std::string alias = latest_alias(m.name, target);
    HX_TRY(store.put(alias + ".sig", detail_download_site::trimmed(build.signature) + "\n"));
    HX_TRY(store.put(alias, build.bytes));
  }
  // The same list goes into versions.json and the page, so the two agree.
  HX_ASSIGN(std::vector<std::string> versions, versions_with(store, m.version));
  HX_TRY(store.put("versions.json", versions_text(versions)));
  HX_TRY(store.put("index.html", download_index_page(m, versions)));
  // Has to come last, since the test at the top reads this file. Written earlier, it would make a
  // run cut off before the other puts look finished, and the next run would return false without
  // completing them.
  HX_TRY(store.put("latest.json", manifest_json(m)));
  return true;
}

// Writes a version once and then tries to make it the latest. When the manifest is already stored,
// that one is used and the caller's manifest and builds are set aside.
Result<std::string> publish_to_downloads(DownloadStore& store, const DownloadManifest& m,
                                         const std::vector<DownloadBuild>& builds) {
  using namespace detail_download_site;
  HX_ASSIGN(std::optional<DownloadManifest> stored, read_manifest(store, m.version));
  if (stored) {
    // The empty list makes promote_latest read the stored builds back. Builds passed in by a
    // second run might differ from the published bytes and would not match the stored hashes.
    HX_ASSIGN(bool promoted, promote_latest(store, *stored, {}));
    return fmt::format("downloads: {} was already published{}", stored->version,
                       promoted ? "; latest now names it" : "");
  }
  // The count catches a target built twice, which the two searches below would miss: builds a and
  // a against the single target a pass both.
  bool same = builds.size() == m.targets.size();
  for (const DownloadBuild& b : builds)
    if (!m.targets.contains(b.target)) same = false;
  for (const auto& [target, entry] : m.targets)
    if (std::none_of(builds.begin(), builds.end(), [&](const DownloadBuild& b) { return b.target == target; }))
      same = false;
  if (!same) return fail("the manifest and the builds name different targets");
  for (const DownloadBuild& b : builds) {
    // The signature goes up before its build, so a build found in a version folder has its
    // signature beside it.
    HX_TRY(store.put(fmt::format("{}/{}.sig", m.version, b.target), detail_download_site::trimmed(b.signature) + "\n"));
    // read_back_from_downloads fetches by the manifest's file field, so that field must name this
    // same key.
    HX_TRY(store.put(fmt::format("{}/{}", m.version, b.target), b.bytes));
  }
  // From here on the version counts as published. A run stopped before this put leaves no
  // manifest, so the next one puts every file of the folder again.
  HX_TRY(store.put(fmt::format("{}/manifest.json", m.version), manifest_json(m)));
  HX_ASSIGN(bool promoted, promote_latest(store, m, builds));
  // Publishing 1.2.1 while latest is 1.3.0 comes here: promote_latest wrote nothing, so the new
  // version still has to be added to the list and the page.
  if (!promoted) {
    HX_ASSIGN(std::vector<std::string> versions, versions_with(store, m.version));
    HX_TRY(store.put("versions.json", versions_text(versions)));
    HX_ASSIGN(std::optional<DownloadManifest> latest, read_latest_manifest(store));
    // The page is drawn from the latest release's manifest, not from m, so its heading and table
    // keep showing the newer release while the list gains this one.
    if (latest) HX_TRY(store.put("index.html", download_index_page(*latest, versions)));
  }
  std::vector<std::string> targets;
  for (const auto& [t, e] : m.targets) targets.push_back(t);
  return fmt::format("downloads: {} published ({}){}", m.version, core::joined(targets, ", "),
                     promoted ? "; latest names it" : "; latest names a newer release");
}

}  // namespace halvorix::daemon
