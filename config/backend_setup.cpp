/*
 * Turns a few typed field values into a backend's entry and its key text, and reads the plain
 * values back out of an existing backend. Constant tables describe each kind's fields, and the
 * functions walk the table they are given, so it settles which keys are accepted and in what
 * order. The values take two separate ways: apply_setup_fields writes those outside the key into
 * the entry, while setup_key_text joins the key parts, which parse_ec2_key splits again for EC2.
 * The tables are static, so the pointers and spans handed out stay valid for the whole run.
 */
#include "config/backend_setup.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/ec2_queries.hpp"
#include "config/reading.hpp"

namespace halvorix::config {

namespace detail_backend_setup {

using I = FieldInput;

// The order of the key parts matters: setup_key_text joins them as they stand here, and
// parse_ec2_key takes the text before the first `:` as the access key ID. Swapping the first two
// rows would swap the ID and the secret.
constexpr SetupField kEc2Fields[] = {
    {"access_key_id", "Access key ID", "The AWS access key ID (AKIA\u2026)", I::key_part},
    {"secret_access_key", "Secret access key", "The secret that goes with it", I::key_part},
    {"regions", "Regions",
     "Region codes, comma-separated. Empty: every region the account has enabled, the cheapest first", I::list},
    {"max_instances", "Most machines at once", "Empty: the account's own quotas decide", I::number},
};
constexpr SetupField kBrindlowFields[] = {
    {"api_key", "API key", "The Brindlow API key", I::key_part},
    {"concurrency", "Jobs at once", "Empty: the account's own limit", I::number},
};
constexpr SetupField kLocalFields[] = {
    {"capacity", "Checks at once", "Empty: the machine's own headroom decides", I::number},
};

// A machine that joined with a join token: not set up here (it joins), but
// its entry is edited as the others are.
constexpr SetupField kJoinedHostFields[] = {
    {"capacity", "Checks at once", "Empty: the machine's own headroom decides", I::number},
};
// Kept out of kKinds so that backend_kind_specs does not offer it for a new backend;
// backend_kind_spec_of still finds it for an existing one.
constexpr BackendKindSpec kJoinedHost = {
    "host", "Joined host",
    "A machine that joined the install with a join token. Each tenant's checks run there as a user of its own.",
    kJoinedHostFields};

// The positions are used as indexes: backend_kind_spec casts a SetupKind to one, and
// backend_kind_spec_of names 0, 1 and 2 outright. A row moved or inserted here has to be matched
// in both.
constexpr BackendKindSpec kKinds[] = {
    {"ec2", "EC2",
     "Machines in your AWS account, started for checks and stopped when idle. An access key is all it needs.",
     kEc2Fields},
    {"brindlow", "Brindlow", "A fresh Brindlow runner for every job. An API key is all it needs.", kBrindlowFields},
    {"local", "This machine", "The machine Halvorix runs on. Each tenant's checks run as a user of its own.",
     kLocalFields},
};

// A whole number from 1 to 4294967295, after one optional "+".
std::optional<uint32_t> whole_above_zero(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295, and the cap also keeps std::stoull from throwing, since
  // 9999999999 fits in 64 bits. A lone "+" is empty by now and gives none, as do "-3" and "2.5".
  if (text.empty() || text.size() > 10 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const uint64_t v = std::stoull(std::string(text));
  // The length check alone lets 4294967296 through, so the range is tested before the value is
  // narrowed to 32 bits.
  if (v == 0 || v > 4294967295ull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The reference points into `entry`, so writes through it land there. A missing or null provider
// becomes an empty mapping first. Any other non-mapping is left as it is and reported in `status`,
// which the caller must look at before using the reference, because nlohmann throws when a string
// or number is indexed by key.
nlohmann::json& provider_of(nlohmann::json& entry, Status& status) {
  if (!entry.contains("provider") || entry["provider"].is_null()) entry["provider"] = nlohmann::json::object();
  if (!entry["provider"].is_object()) status = fail("provider is a mapping");
  return entry["provider"];
}

}  // namespace detail_backend_setup

std::string_view field_input_word(FieldInput input) {
  switch (input) {
    case FieldInput::key_part: return "secret";
    case FieldInput::number: return "number";
    case FieldInput::list: return "list";
  }
  return "secret";
}

bool BackendKindSpec::has_key() const {
  return std::ranges::any_of(fields, [](const SetupField& f) { return f.input == FieldInput::key_part; });
}

std::span<const BackendKindSpec> backend_kind_specs() { return detail_backend_setup::kKinds; }

const BackendKindSpec& joined_host_kind_spec() { return detail_backend_setup::kJoinedHost; }

Result<const BackendKindSpec*> backend_kind_spec(std::string_view word) {
  HX_ASSIGN(SetupKind kind, setup_kind_from_text(word));
  return &detail_backend_setup::kKinds[static_cast<size_t>(kind)];
}

// Gives a null pointer for ssh, which has no fields to edit, so callers test the result before
// using it.
const BackendKindSpec* backend_kind_spec_of(Kind kind) {
  switch (kind) {
    case Kind::ec2: return &detail_backend_setup::kKinds[0];
    case Kind::brindlow: return &detail_backend_setup::kKinds[1];
    case Kind::local: return &detail_backend_setup::kKinds[2];
    case Kind::host: return &detail_backend_setup::kJoinedHost;
    case Kind::ssh: return nullptr;
  }
  return nullptr;
}

// None covers a missing key, a blank text and a value of another type such as null or a boolean.
// apply_setup_fields reads none as "back to the default" once it knows that the key was given.
std::optional<std::string> field_text(const nlohmann::json& values, std::string_view key) {
  if (!values.is_object()) return std::nullopt;
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  const nlohmann::json& v = *it;
  if (v.is_number_unsigned() || v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole float loses its fraction, so 4.0 reads as "4" and passes as a count, while 2.5 stays
    // "2.5" and is refused later. Below 1e15 a double holds whole numbers exactly and the cast to
    // int64_t cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  if (v.is_string()) {
    std::string t(base::trim_unicode_space(v.get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (v.is_array()) {
    std::string out;
    bool any = false;
    for (const auto& item : v) {
      // Items that are not texts are passed over without an error: ["a", 5, "b"] gives "a,b".
      if (!item.is_string()) continue;
      out += (any ? "," : "") + item.get<std::string>();
      any = true;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Key parts count as known fields here, so one set of values can be given to both
// apply_setup_fields and setup_key_text. Values that are not an object name no field and pass.
Status check_backend_field(const BackendKindSpec& kind, const nlohmann::json& values) {
  if (!values.is_object()) return ok();
  for (const auto& [key, value] : values.items()) {
    if (std::ranges::any_of(kind.fields, [&](const SetupField& f) { return f.key == key; })) continue;
    std::string keys;
    for (const auto& f : kind.fields) keys += (keys.empty() ? "" : ", ") + std::string(f.key);
    return fail("a {} backend has no field `{}` (it has: {})", kind.title, key, keys);
  }
  return ok();
}

// A Brindlow entry starts with its kind alone. `{tenant}` in the local run_as is stored literally.
nlohmann::json starting_backend_entry(const BackendKindSpec& kind) {
  nlohmann::json entry = nlohmann::json::object();
  entry["kind"] = std::string(kind.word);
  if (kind.word == "local") {
    entry["run_as"] = "halvorix-check-{tenant}";
    entry["workdir"] = "/var/lib/halvorix/checks";
  } else if (kind.word == "ec2") {
    entry["size"] = "large";
    entry["disk_gb"] = 100;
    // nlohmann makes an object of a brace list whose items are all pairs starting with a text, and
    // an array of other lists. So `instance_types` is a mapping with the one key "large", the size
    // set above, and its value is an array of three types.
    entry["provider"] = {
        {"regions", "any"},
        {"market", "spot"},
        {"ami", "resolve:ssm:/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-default-arm64"},
        {"instance_types", {{"large", {"c7g.2xlarge", "c6g.2xlarge", "m7g.2xlarge"}}}},
        {"ssh_from", "auto"},
        {"connect", "public_ip"},
    };
  }
  return entry;
}

// Fields are written one by one in table order, so when a later one fails, the entry may already
// hold the earlier ones. For EC2, a bad max_instances is found after regions has been written.
Status apply_setup_fields(const BackendKindSpec& kind, nlohmann::json& entry, const nlohmann::json& values) {
  using namespace detail_backend_setup;
  HX_TRY(check_backend_field(kind, values));
  if (!values.is_object() || values.empty()) return ok();
  for (const SetupField& field : kind.fields) {
    // A key that was not given leaves the entry as it stands, whereas one given empty goes on with
    // no text and resets the field.
    if (field.input == FieldInput::key_part || !values.contains(std::string(field.key))) continue;
    const std::optional<std::string> text = field_text(values, field.key);
    std::optional<uint32_t> n;
    if (field.input == FieldInput::number && text) {
      n = whole_above_zero(*text);
      if (!n) return fail("{} is a whole number above 0", field.label);
    }
    if (!entry.is_object()) return fail("a backend is a mapping");
    if (kind.word == "brindlow" && field.key == "concurrency") {
      // The whole `limits` mapping is replaced, so the hourly settings go back to 0 and false
      // whenever the concurrency is set.
      if (n) entry["limits"] = {{"concurrency", *n}, {"creations_per_hour", 0}, {"clock_hour", false}};
      else entry.erase("limits");
    } else if ((kind.word == "local" || kind.word == "host") && field.key == "capacity") {
      if (n) entry["capacity"] = *n;
      else entry.erase("capacity");
    } else if (kind.word == "ec2" && (field.key == "max_instances" || field.key == "regions")) {
      Status status = ok();
      nlohmann::json& provider = provider_of(entry, status);
      if (!status) return status;
      if (field.key == "max_instances") {
        if (n) provider["max_instances"] = *n;
        else provider.erase("max_instances");
      } else {
        if (!text || base::ascii_lower(*text) == "any") {
          provider["regions"] = "any";
        } else {
          nlohmann::json list = nlohmann::json::array();
          std::string_view rest = *text;
          // Without a comma, substr takes all that is left, so the last piece is added before the
          // loop ends. "us-east-1, ,eu-west-1" gives two regions, as the blank piece is dropped.
          while (true) {
            const size_t comma = rest.find(',');
            const std::string_view piece = base::trim_unicode_space(rest.substr(0, comma));
            if (!piece.empty()) list.push_back(std::string(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
          }
          provider["regions"] = std::move(list);
        }
        // `regions` now says where machines run, so an older single `region` must not stay beside
        // it.
        provider.erase("region");
      }
    } else {
      // Reached by a field that is in a table but has no branch above. A new plain field needs one
      // here and another in current_setup_fields.
      return fail("{}: `{}` is a field with no place in the file", kind.word, field.key);
    }
  }
  return ok();
}

Result<std::optional<std::string>> setup_key_text(const BackendKindSpec& kind, const nlohmann::json& values) {
  std::vector<std::pair<const SetupField*, std::optional<std::string>>> parts;
  for (const SetupField& f : kind.fields)
    if (f.input == FieldInput::key_part) parts.emplace_back(&f, field_text(values, f.key));
  // This also holds for a kind with no key parts, since all_of is true of an empty list. Past this
  // point at least one part was given, so a missing one is an error.
  if (std::ranges::all_of(parts, [](const auto& p) { return !p.second.has_value(); }))
    return std::optional<std::string>();
  std::string key;
  for (const auto& [field, text] : parts) {
    if (!text) return fail("{} is needed with the rest of the key", field->label);
    // The `:` is the separator: a part containing one could not be told apart when the joined text
    // is split.
    if (text->find(':') != std::string::npos || base::has_unicode_space(*text))
      return fail("{} holds no `:` and no spaces", field->label);
    key += (key.empty() ? "" : ":") + *text;
  }
  return std::optional<std::string>(std::move(key));
}

std::map<std::string, std::string> current_setup_fields(const BackendKindSpec& kind, const Backend& backend) {
  std::map<std::string, std::string> out;
  for (const SetupField& f : kind.fields) {
    // Key parts are left out entirely. The other fields get a place in the map even when unset,
    // with an empty text.
    if (f.input == FieldInput::key_part) continue;
    std::string text;
    if (f.key == "capacity") {
      if (backend.capacity != 0) text = std::to_string(uint32_t(backend.capacity));
    } else if (f.key == "concurrency") {
      if (backend.limits) text = std::to_string(backend.limits->concurrency);
    } else if (f.key == "max_instances") {
      if (backend.provider && backend.provider->max_instances) text = std::to_string(*backend.provider->max_instances);
    } else if (f.key == "regions") {
      // "any" (every enabled region) shows as the empty field it came from.
      if (backend.provider)
        if (const auto regions = ec2_regions(*backend.provider))
          for (const auto& r : *regions) text += (text.empty() ? "" : ", ") + r;
    }
    out.emplace(std::string(f.key), std::move(text));
  }
  return out;
}

// Only the first `:` splits, so "ID:a:b" gives "ID" and "a:b". An empty half on either side is
// refused.
Result<std::pair<std::string, std::string>> parse_ec2_key(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == key.size())
    return fail("an EC2 key is an access key ID and its secret");
  return std::pair{std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

Error key_refused(std::string text) {
  // The message is built before the text is moved into the payload; the other way round it would
  // be formatted from a moved-from string.
  Error e(fmt::format("the key was refused: {}", text));
  e.set_payload(KeyRefused{std::move(text)});
  return e;
}

// The payload's type decides, not the wording, so the message can change without breaking callers.
bool is_key_refused(const Error& e) { return e.payload_as<KeyRefused>() != nullptr; }

}  // namespace halvorix::config
