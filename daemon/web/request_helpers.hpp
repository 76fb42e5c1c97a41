#pragma once
// Small readers every route of the web server uses: form bodies and query
// strings, cookies, redirect targets kept on this site, the same-origin test
// of a browser's changing request, and the bearer-token checks against a
// token store. None of them fails: a missing header, cookie or field gives
// nothing, false or the empty text.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/web/http.hpp"

namespace halvorix::daemon {

struct TokenPlace;
struct TokenHolder;

// ---- forms ----------------------------------------------------------------------

// An `application/x-www-form-urlencoded` text as a JSON object of texts; a
// name given twice keeps its last value, empty pieces add nothing.
nlohmann::json parse_form_urlencoded(std::string_view text);
// `+` a space, `%XX` its byte, any other `%` literal; invalid UTF-8 becomes
// U+FFFD.
std::string percent_decode_form(std::string_view text);
// A URL path's `%XX` escapes decoded ("+" stays itself); none when a `%`
// is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_path(std::string_view text);
// The pieces of a URL query between "&" that are not empty and do not begin
// with "project=", in order.
std::vector<std::string_view> query_without_project(std::string_view query);
// The pieces of a form body between "&" that are not empty and whose
// decoded name is not "_csrf", in order.
std::vector<std::string_view> form_without_csrf(std::string_view body);
// The form's `token` trimmed, "" when missing or not a text.
std::string form_token_field(const nlohmann::json& form);
// `held` when there is one, else the `token` field of the body as a form.
std::string login_form_token(const std::optional<std::string>& held, std::string_view body);
// A text member of a form, "" when missing or not a text.
std::string form_text(const nlohmann::json& form, std::string_view name);

// ---- cookies, redirects, origin ---------------------------------------------------

std::optional<std::string> cookie_value(const HttpHeaders& headers, std::string_view name);
// The target when it is a path on this site, else "/".
std::string local_redirect_path(std::string_view target);
// Whether the request comes from this site's own page.
bool same_origin(const HttpHeaders& headers);
bool host_on_pages_domain(const std::optional<std::string>& domain, std::string_view host);
std::optional<std::pair<std::string_view, std::string_view>> split_at_space(std::string_view text);

// ---- tokens -----------------------------------------------------------------------

// The holder of a host token the store accepts now. The setup wizard's
// ticket travels in a URL: it opens the setup pages that take it and is
// never a bearer credential, so it is refused here.
std::optional<TokenHolder> authenticate_host_token(const TokenPlace& host, std::string_view token);
// `authorization` holds "Bearer " (exactly) and a host token the store
// accepts now (never the setup ticket).
bool bearer_token_valid(const HttpHeaders& headers, const TokenPlace& store);
// The token of an `Authorization: bearer <token>` header (scheme in any case,
// the token everything after the first space), none otherwise.
std::optional<std::string> bearer_token(const HttpHeaders& headers);

// ---- lookups ----------------------------------------------------------------------

// Whether any element is an object whose `name` or `id` is the text.
bool listed_by_name_or_id(const nlohmann::json& list, std::string_view text);
// The elements of an array; nothing for any other value.
std::optional<std::span<const nlohmann::json>> json_array_items(const nlohmann::json& value);
// The text of `update.json` in the directory; nothing when it cannot be read.
std::optional<std::string> read_update_json(const std::filesystem::path& dir);
// The text as one JSON value; nothing when it is not JSON.
std::optional<nlohmann::json> json_value_opt(std::string_view text);
// A request body as one JSON value, read by the documents' own reader: at
// most 128 levels deep, every number within a double's range, every string
// UTF-8. A body that is not gives the reader's text (with where it failed),
// and bytes that are not UTF-8 are shown escaped, never echoed.
Result<nlohmann::json> read_body_json(std::string_view body);
// Percent-encoding of a URL component: letters, digits and "-._~" kept.
std::string url_encode(std::string_view text);
// `&`, `<`, `>`, `"` and `'` as entities.
std::string html_escape(std::string_view text);

// White space cut from both ends.
std::string_view trim_white(std::string_view text);
// The web theme a text names: "system", "light" or "dark", exactly; none
// for any other text.
std::optional<std::string_view> theme_word(std::string_view text);

// ---- answers ----------------------------------------------------------------------

// {"error": message}, with `code` when given.
HttpResponse error_response(uint16_t status, std::string_view message, std::string_view code = {});
// An HTML answer with the status.
HttpResponse html_response(uint16_t status, std::string body);

// Compares two texts in constant time over their whole length (a length
// difference fails at once, telling nothing of the contents).
bool same_text_constant_time(std::string_view a, std::string_view b);

}  // namespace halvorix::daemon
