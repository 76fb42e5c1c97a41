#include "exec/runner_text.hpp"

#include <fmt/core.h>

#include "exec/compute_backend.hpp"

namespace halvorix::exec {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string trim_set(std::string_view text, std::string_view set) {
  while (!text.empty() && set.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && set.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (const char ch : text) {
    uint32_t v = 0;
    if (ch >= 'A' && ch <= 'Z') v = uint32_t(ch - 'A');
    else if (ch >= 'a' && ch <= 'z') v = uint32_t(ch - 'a') + 26;
    else if (ch >= '0' && ch <= '9') v = uint32_t(ch - '0') + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '=') continue;
    else return fail("not base64");
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += char((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::string trim_punctuation(std::string_view text) { return trim_set(text, ".,:;`'\"()"); }

std::string trim_quotes(std::string_view text) { return trim_set(text, "\"'"); }

std::string reason_with_list(std::string_view head, const std::vector<std::string>& items) {
  if (items.empty()) return std::string(head);
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += "; ";
    joined += item;
  }
  return fmt::format("{}: {}", head, joined);
}

std::string qualified_backend_name(const BackendProfile& profile, std::string_view owner) {
  if (profile.install_wide) return profile.name;
  return fmt::format("{}/{}", owner, profile.name);
}

}  // namespace halvorix::exec
