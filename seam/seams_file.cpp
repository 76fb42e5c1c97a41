/*
 * Reads, checks and writes the operator's seam choices, and answers whether a given adapter may be
 * picked. Loading from disk and saving both pass through the same text parser, which turns blank
 * text into the default record. For the adapter sets, an absent set means no limit while an empty
 * one allows nothing, and the JSON form and the checks both keep that difference.
 */
#include "seam/seams_file.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "seam/durable.hpp"

// Must stand before the first use of the Shape for Installed, since a template cannot be
// specialized after it has been instantiated.
template <>
struct halvorix::base::Shape<halvorix::seam::Installed> {
  using S = halvorix::seam::Installed;
  static constexpr std::string_view name = "Installed";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("notify", &S::notify),           key("forge", &S::forge),
                                          key("auth", &S::auth),               key("agent", &S::agent),
                                          key("forge_roots", &S::forge_roots), key("private_webhooks", &S::private_webhooks)};
};

namespace halvorix::seam {

namespace detail_seams_file {

// Text holding only YAML comments is not blank by this test and goes on to the YAML reader.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Null and an empty array are different answers: no list at all, against a list that allows
// nothing.
nlohmann::json set_json(const std::optional<std::set<std::string>>& set) {
  if (!set) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : *set) out.push_back(item);
  return out;
}

}  // namespace detail_seams_file

Result<Installed> read_installed(const base::YamlValue& mapping) { return base::from_yaml_value<Installed>(mapping); }

Result<Installed> parse_seams_text(std::string_view text) {
  if (detail_seams_file::blank(text)) return Installed{};
  auto record = base::from_yaml<Installed>(text);
  if (!record) return std::unexpected(std::move(record).error().context("seams.yaml"));
  return std::move(*record);
}

Result<Installed> read_seams_yaml(const std::filesystem::path& home) {
  const auto path = home / kSeamsFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the exists call below may change errno.
    const int err = errno;
    std::error_code ec;
    // Only a definite absence yields the defaults. They allow every adapter, so when the lookup
    // itself fails the open error is reported instead of dropping the operator's limits unnoticed.
    if (!std::filesystem::exists(path, ec) && !ec) return Installed{};
    Error e = Error::from_errno(err, fmt::format("reading {}", path.string()));
    e.context("seams.yaml");
    return std::unexpected(std::move(e));
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  if (!base::utf8_valid(bytes)) {
    Error e("stream did not contain valid UTF-8");
    e.context("seams.yaml");
    return std::unexpected(std::move(e));
  }
  return parse_seams_text(bytes);
}

Result<Installed> write_seams_yaml(const std::filesystem::path& home, std::string_view text) {
  // The record handed back is this parse of the given text; the file is not read again after the
  // write.
  HX_ASSIGN(Installed record, parse_seams_text(text));
  HX_TRY(write_file_atomic(home / kSeamsFile, text));
  return record;
}

nlohmann::json seams_to_json(const Installed& record) {
  using detail_seams_file::set_json;
  nlohmann::json out = nlohmann::json::object();
  out["agent"] = set_json(record.agent);
  out["auth"] = set_json(record.auth);
  out["forge"] = set_json(record.forge);
  out["forge_roots"] = set_json(record.forge_roots);
  out["notify"] = set_json(record.notify);
  out["private_webhooks"] = record.private_webhooks;
  return out;
}

namespace detail_seams_file {

// Two levels of absence: a null pointer means the kind has no choice of adapter, while a pointer
// to an empty optional means it has one but the operator set no list.
const std::optional<std::set<std::string>>* adapters_of(const Installed& record, std::string_view kind) {
  if (kind == "notify") return &record.notify;
  if (kind == "forge") return &record.forge;
  if (kind == "auth") return &record.auth;
  if (kind == "agent") return &record.agent;
  return nullptr;
}

}  // namespace detail_seams_file

bool seam_allows(const Installed& record, std::string_view kind, std::string_view name) {
  const auto* set = detail_seams_file::adapters_of(record, kind);
  return !set || !*set || (*set)->contains(std::string(name));
}

Status check_adapter_choice(const Installed& record, std::string_view kind, std::string_view name) {
  const auto* set = detail_seams_file::adapters_of(record, kind);
  // Stricter than seam_allows, which answers true for a kind it does not know.
  if (!set) return fail("`{}` has no choice of adapter", kind);
  if (seam_allows(record, kind, name)) return {};
  std::string list;
  // Both dereferences hold here, since seam_allows returns false only when the kind is known and
  // its list is present.
  for (const std::string& a : **set) list += (list.empty() ? "" : ", ") + a;
  return fail("the `{}` {} adapter is not allowed on this install: the operator allows {}", name, kind,
              list.empty() ? std::string("none") : list);
}

}  // namespace halvorix::seam
