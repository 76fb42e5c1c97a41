/*
 * Builds the list of texts that must not reach the cloud and blots them out of outgoing lines and
 * JSON. A caller gets the list from cached_secret_values, which rebuilds it through
 * tenant_secret_values when the store's stamp differs, and hands it to cloud_line or
 * redact_json_strings. Two process-wide maps keyed by tenant, each behind its own lock, hold the
 * last list and the last failure; redaction_alarm_text reads the second.
 */
#include "daemon/cloud/redaction.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/redact.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_redaction {

struct Cached {
  std::string stamp;
  SecretValues values;
};

// Allocated once and never freed, so the map stays usable while other statics are destroyed at
// exit.
bound::Guarded<std::map<std::string, Cached>>& value_cache() {
  static auto* cache = new bound::Guarded<std::map<std::string, Cached>>(bound::leaf_lock_level);
  return *cache;
}

bound::Guarded<std::map<std::string, std::string>>& failure_notes() {
  static auto* notes = new bound::Guarded<std::map<std::string, std::string>>(bound::leaf_lock_level);
  return *notes;
}

// The length is measured after trimming, so "  abc  " counts 3 bytes and is dropped.
void add_value(SecretValues& out, std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.size() >= 6) out.emplace_back(text);
}

// The byte at or before `limit` that begins a character.
size_t char_boundary(std::string_view text, size_t limit) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back over them: with
  // limit 400 and a three-byte character starting at 399, the result is 399.
  size_t at = std::min(limit, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// For each value of 6 bytes or more, in order, every text the redactor
// hides for it (the value itself, its base64 in both alphabets, also at any
// byte offset, its percent and JSON escapes); shorter values give nothing.
std::vector<std::string> redaction_texts_of_secrets(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    if (v.size() < 6) continue;
    for (std::string& form : core::redactor_for_secret(v)) out.push_back(std::move(form));
  }
  return out;
}

}  // namespace detail_redaction

Result<SecretValues> tenant_secret_values(const seam::TenantId& tenant, store::SecretStore& secrets) {
  auto listed = secrets.list_secrets(tenant);
  if (!listed) return fail(std::move(listed.error()).context("listing the tenant's secrets"));
  std::vector<std::string> values;
  for (const auto& info : *listed) {
    auto got = secrets.get_secret(tenant, info.name);
    if (!got) return fail(std::move(got.error()).context("reading secret {}", info.name));
    // A name that is listed but yields no value is skipped; a read error above fails the whole
    // list instead, so no partial list is returned.
    if (!*got) continue;
    const std::string value = base::utf8_lossy((*got)->first);
    detail_redaction::add_value(values, value);
    std::string_view rest = value;
    // Each line is added besides the whole value because cloud_line keeps one line of a text,
    // where a multi-line secret could never match whole. A one-line value is added twice here and
    // made single below.
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      detail_redaction::add_value(values, line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // Longest first: a value replaced before a longer one it begins (another
  // secret, or the whole of a secret's line) would leave that one's rest.
  SecretValues out = detail_redaction::redaction_texts_of_secrets(values);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  // unique drops neighbours only; the byte-order tie-break in the sort is what puts equal texts
  // side by side.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each outcome passes through note, so the alarm follows the latest call: success clears the
// tenant's entry, failure replaces it.
Result<SecretValues> cached_secret_values(const seam::TenantId& tenant, store::SecretStore& secrets) {
  namespace d = detail_redaction;
  const std::string key = tenant.str();
  auto note = [&](const Result<SecretValues>& r) {
    auto notes = d::failure_notes().lock();
    if (r) notes->erase(key);
    else (*notes)[key] = r.error().to_string();
  };
  auto stamp = secrets.secrets_stamp(tenant);
  if (!stamp) {
    Result<SecretValues> failed = fail(std::move(stamp.error()).context("the tenant's secrets' stamp"));
    note(failed);
    return failed;
  }
  // An empty stamp cannot show a change, so such a list is neither looked up nor stored and is
  // built on each call.
  if (!stamp->empty()) {
    auto cache = d::value_cache().lock();
    if (auto it = cache->find(key); it != cache->end() && it->second.stamp == *stamp) {
      SecretValues copy = it->second.values;
      // Released before note takes the other lock, so the two leaf locks are not held together.
      cache.guard().unlock();
      note(copy);
      return copy;
    }
  }
  Result<SecretValues> built = tenant_secret_values(tenant, secrets);
  // The stamp was taken before the secrets were read. If one changes in between, the entry carries
  // the older stamp and the next call rebuilds it.
  if (built && !stamp->empty()) (*d::value_cache().lock())[key] = d::Cached{*stamp, *built};
  note(built);
  return built;
}

std::string cloud_line(std::string_view text, const SecretValues& values) {
  std::string line(text.substr(0, text.find('\n')));
  for (const auto& v : values) {
    if (v.empty()) continue;
    // The search resumes 10 bytes on, the length of "[redacted]", so a value that occurs inside
    // the marker is not replaced again without end.
    for (size_t at = line.find(v); at != std::string::npos; at = line.find(v, at + 10)) line.replace(at, v.size(), "[redacted]");
  }
  if (line.size() > 400) {
    // Cutting comes after the replacing, since a value cut in half at byte 400 would no longer
    // match.
    line.resize(detail_redaction::char_boundary(line, 400));
    line += "…";
  }
  return line;
}

// Works in place through nested arrays and objects; a string of several lines keeps just its
// first.
void redact_json_strings(nlohmann::json& value, const SecretValues& values) {
  if (value.is_string()) {
    value = cloud_line(value.get_ref<const std::string&>(), values);
  } else if (value.is_array() || value.is_object()) {
    for (auto& member : value) redact_json_strings(member, values);
  }
}

std::optional<std::string> redaction_alarm_text(const seam::TenantId& tenant) {
  auto notes = detail_redaction::failure_notes().lock();
  auto it = notes->find(tenant.str());
  if (it == notes->end()) return std::nullopt;
  return fmt::format("the tenant's secrets could not be read, so nothing is sent to the cloud: {}", it->second);
}

}  // namespace halvorix::daemon
