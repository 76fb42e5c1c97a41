#pragma once
// Checked tenant names. Every tenant name taken from outside (the command
// line, records, join tokens, links) becomes a TenantId before it is used in
// a store key, a folder or a thread name.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::seam {

// 1 to 40 characters of a-z, 0-9 and -, neither first nor last a dash.
class TenantId {
 public:
  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }

  friend bool operator==(const TenantId&, const TenantId&) = default;
  friend std::strong_ordering operator<=>(const TenantId& a, const TenantId& b) {
    return a.text_.compare(b.text_) <=> 0;
  }

 private:
  explicit TenantId(std::string text) : text_(std::move(text)) {}
  friend Result<TenantId> tenant_id_from_string(std::string text);
  std::string text_;
};

inline constexpr size_t kTenantIdMaxLen = 40;

// Whether the text passes the tenant-id rule.
bool is_tenant_id(std::string_view text);

// The check's one message, with the whole input quoted.
std::string tenant_id_error_text(std::string_view text);
// The message when the text is no tenant id, else empty: the check of a
// record's tenant key held as plain text (base::KeyRule::check).
std::string tenant_id_refusal(std::string_view text);
// The key rule of a record's required tenant, held as plain text.
inline constexpr base::KeyRule must_tenant_id{.required = true, .array_default = false, .check = &tenant_id_refusal};

Result<TenantId> parse_tenant_id(std::string_view text);
Result<TenantId> tenant_id_from_string(std::string text);

// The install's own records and the hub's.
const TenantId& install_tenant();
const TenantId& hub_tenant();

}  // namespace halvorix::seam

namespace halvorix::base {

class JsonIn;
class JsonOut;
template <class T>
struct Codec;

// A tenant id is a JSON string; a text that is not an id fails the record.
template <>
struct Codec<seam::TenantId> {
  static Result<seam::TenantId> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const seam::TenantId& id);
};

}  // namespace halvorix::base

template <>
struct std::hash<halvorix::seam::TenantId> {
  size_t operator()(const halvorix::seam::TenantId& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};

template <>
struct fmt::formatter<halvorix::seam::TenantId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const halvorix::seam::TenantId& t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", t.view());
  }
};
