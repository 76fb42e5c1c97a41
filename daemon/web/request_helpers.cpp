/*
 * Turns raw request text into values the web routes can test: decoded form fields, cookie and
 * token texts, JSON bodies, and yes/no answers about origin and host. The functions keep no state,
 * and those returning views or spans mostly point into the caller's text or JSON, which must
 * outlive the result. Form reading runs in layers: the body is cut at "&", each half of a piece is
 * percent-decoded, and the resulting JSON object is queried by field name. Token checks similarly
 * go from header to token text to the store lookup, which also applies the current time.
 */
#include "daemon/web/request_helpers.hpp"

#include <openssl/crypto.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/boot/files.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/session.hpp"

namespace halvorix::daemon {

namespace detail_request_helpers {

// Gives -1 for a character that is not a hexadecimal digit, so callers must test the sign before
// combining two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Covers the C0 range, DEL (0x7f) and the C1 range up to 0x9f, so it needs a decoded code point,
// not a single byte of UTF-8.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool ieq_ascii(std::string_view a, std::string_view b) {
  return base::ascii_iequals(a, b);
}

}  // namespace detail_request_helpers

std::string percent_decode_form(std::string_view text) {
  namespace d = detail_request_helpers;
  std::string raw;
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Only a literal plus becomes a space; "%2B" takes the branch below and yields a real "+".
      raw += ' ';
    } else if (c == '%' && i + 2 < text.size() && d::hex_digit(text[i + 1]) >= 0 &&
               d::hex_digit(text[i + 2]) >= 0) {
      raw += static_cast<char>(d::hex_digit(text[i + 1]) * 16 + d::hex_digit(text[i + 2]));
      i += 2;
    } else {
      raw += c;
    }
  }
  // The UTF-8 repair waits until all bytes are decoded, because one character may span several
  // escapes: "%C3%A9" is two bytes but one "é".
  return base::utf8_lossy(raw);
}

// Works on bytes and does not check the result for UTF-8. "%2F" comes out as "/", so after
// decoding it can't be told from a separator that was in the path.
std::optional<std::string> percent_decode_path(std::string_view text) {
  namespace d = detail_request_helpers;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = d::hex_digit(text[i + 1]);
    const int lo = d::hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> query_without_project(std::string_view query) {
  std::vector<std::string_view> out;
  for (std::string_view piece : base::split_at(query, '&'))
    if (!piece.empty() && !piece.starts_with("project=")) out.push_back(piece);
  return out;
}

std::vector<std::string_view> form_without_csrf(std::string_view body) {
  std::vector<std::string_view> out;
  // The name is decoded before the comparison, so "%5Fcsrf=x" is dropped just like "_csrf=x". The
  // kept pieces stay encoded and point into the body.
  for (std::string_view piece : base::split_at(body, '&'))
    if (!piece.empty() && percent_decode_form(piece.substr(0, piece.find('='))) != "_csrf") out.push_back(piece);
  return out;
}

nlohmann::json parse_form_urlencoded(std::string_view text) {
  nlohmann::json form = nlohmann::json::object();
  size_t start = 0;
  // The last piece sets `start` to one past the size, which ends the loop. For "a=1&b" (size 5)
  // `start` goes 0, 4, 6, giving "a" as "1" and "b" as the empty text.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string name = percent_decode_form(piece.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : percent_decode_form(piece.substr(eq + 1));
    form[name] = value;
  }
  return form;
}

std::string form_text(const nlohmann::json& form, std::string_view name) {
  if (!form.is_object()) return {};
  auto it = form.find(std::string(name));
  if (it == form.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string form_token_field(const nlohmann::json& form) {
  return std::string(detail_request_helpers::trim_ws(form_text(form, "token")));
}

std::string login_form_token(const std::optional<std::string>& held, std::string_view body) {
  // A held token is returned as it is, even when empty and without trimming; the body is parsed
  // only when none is held.
  if (held) return *held;
  return form_token_field(parse_form_urlencoded(body));
}

std::optional<std::string> cookie_value(const HttpHeaders& headers, std::string_view name) {
  auto it = headers.find("cookie");
  if (it == headers.end()) return std::nullopt;
  std::string_view rest = it->second;
  while (true) {
    const size_t semi = rest.find(';');
    const std::string_view piece = detail_request_helpers::trim_ws(rest.substr(0, semi));
    // The "=" must follow the name directly, so looking for "sid" skips "sid2=x"; the size test
    // keeps that index in range. The first match wins, and its value is returned without decoding.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      return std::string(piece.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string local_redirect_path(std::string_view target) {
  // Browsers read "//host/x" as an address on another host, so a leading slash alone does not make
  // a target local.
  if (target.empty() || target.front() != '/' || target.starts_with("//")) return "/";
  // Browsers treat a backslash like a slash in web addresses, so "/\host" would act as "//host".
  if (target.find('\\') != std::string_view::npos) return "/";
  for (size_t i = 0; i < target.size();) {
    const auto ch = base::utf8_decode_at(target, i);
    if (ch.ok && detail_request_helpers::is_control(ch.cp)) return "/";
    // A byte that does not decode has no code point to test, so its raw value is checked instead.
    if (!ch.ok && static_cast<unsigned char>(target[i]) < 0x20) return "/";
    i += ch.len;
  }
  return std::string(target);
}

bool same_origin(const HttpHeaders& headers) {
  auto host = headers.find("host");
  if (host == headers.end()) return false;
  auto origin = headers.find("origin");
  // When an Origin header is present it decides alone. A value without an http or https scheme,
  // such as "null", is refused with no fallback to sec-fetch-site.
  if (origin != headers.end()) {
    std::string_view o = origin->second;
    if (o.starts_with("https://")) {
      o.remove_prefix(8);
    } else if (o.starts_with("http://")) {
      o.remove_prefix(7);
    } else {
      return false;
    }
    return detail_request_helpers::ieq_ascii(o, host->second);
  }
  auto site = headers.find("sec-fetch-site");
  return site != headers.end() && site->second == "same-origin";
}

bool host_on_pages_domain(const std::optional<std::string>& domain, std::string_view host) {
  const std::string h = base::ascii_lower(host.substr(0, host.find(':')));
  const std::string dom = base::ascii_lower(domain.value_or(""));
  // The added dot makes only subdomains match: with the domain "pages.test", "a.pages.test:8443"
  // passes, while "pages.test" and "mypages.test" do not.
  return h.ends_with("." + dom);
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_space(std::string_view text) {
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, sp), text.substr(sp + 1)};
}

std::optional<TokenHolder> authenticate_host_token(const TokenPlace& host, std::string_view token) {
  auto holder = authenticate_token(host, token, core::now_unix_secs());
  if (!holder || !not_setup_ticket(*holder)) return std::nullopt;
  return holder;
}

bool bearer_token_valid(const HttpHeaders& headers, const TokenPlace& store) {
  auto it = headers.find("authorization");
  // Here the scheme must be spelled exactly "Bearer ", unlike in bearer_token, which ignores its
  // case.
  if (it == headers.end() || it->second.size() < 7 || !it->second.starts_with("Bearer ")) return false;
  const std::string_view token = std::string_view(it->second).substr(7);
  return authenticate_host_token(store, token).has_value();
}

std::optional<std::string> bearer_token(const HttpHeaders& headers) {
  auto it = headers.find("authorization");
  if (it == headers.end()) return std::nullopt;
  auto parts = split_at_space(it->second);
  if (!parts || !detail_request_helpers::ieq_ascii(parts->first, "bearer")) return std::nullopt;
  return std::string(parts->second);
}

bool listed_by_name_or_id(const nlohmann::json& list, std::string_view text) {
  const auto items = json_array_items(list);
  if (!items) return false;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    for (const char* key : {"name", "id"}) {
      auto it = item.find(key);
      if (it != item.end() && it->is_string() && it->get<std::string>() == text) return true;
    }
  }
  return false;
}

// The span borrows the array's storage, so it is valid only while the value lives and its array is
// not changed.
std::optional<std::span<const nlohmann::json>> json_array_items(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  const auto& items = value.get_ref<const nlohmann::json::array_t&>();
  return std::span<const nlohmann::json>(items.data(), items.size());
}

std::optional<std::string> read_update_json(const std::filesystem::path& dir) {
  auto text = read_home_file(dir / "update.json");
  // The read result has two layers, the outcome of the call and an optional text inside it; either
  // one being empty gives nothing.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

std::optional<nlohmann::json> json_value_opt(std::string_view text) {
  // With exceptions turned off, a parse error comes back as a discarded value. The text "null" is
  // valid JSON and so returns a null value, not nothing.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<nlohmann::json> read_body_json(std::string_view body) {
  auto value = base::json_value_from_bytes(body);
  if (value) return value;
  std::string why = value.error().to_string();
  if (const std::string shown = base::utf8_fault_shown(body); !shown.empty())
    why += fmt::format(" (the bytes \"{}\" are not UTF-8)", shown);
  return fail(std::move(why));
}

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that `c >> 4` stays within 0 to 15 for bytes from 0x80 up.
  // "é" (C3 A9) becomes "%C3%A9", and a space "%20".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again. Text that
  // is already escaped does change: "&lt;" becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view trim_white(std::string_view text) { return detail_request_helpers::trim_ws(text); }

HttpResponse error_response(uint16_t status, std::string_view message, std::string_view code) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  if (!code.empty()) body["code"] = std::string(code);
  return json_response(status, body);
}

HttpResponse html_response(uint16_t status, std::string body) {
  HttpResponse out;
  out.status = status;
  out.content_type = "text/html; charset=utf-8";
  out.body = std::move(body);
  return out;
}

bool same_text_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so the byte comparison is skipped for it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> theme_word(std::string_view text) {
  for (std::string_view word : {"system", "light", "dark"})
    if (text == word) return word;
  return std::nullopt;
}

}  // namespace halvorix::daemon
