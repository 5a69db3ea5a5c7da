/*
 * Parses and validates the update manifest, and implements Semantic Versioning 2.0.0 parsing and
 * precedence. parse_update_manifest reads the JSON and collects trimmed fields with defaults. It
 * then runs its checks, using parse_semver for the version and quote_escaped to show a rejected
 * argument. parse_semver splits off the build and pre-release parts for parse_identifiers and
 * hands the core numbers to parse_number. compare_semver orders parsed versions through
 * compare_identifiers.
 */
#include "app/update_manifest.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace vorna::app {
namespace {

[[nodiscard]] bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[nodiscard]] bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Overflow is caught before it happens: with v the value so far, v*10+d fits only while v <=
// (UINT64_MAX-d)/10. So "18446744073709551615" parses, and "18446744073709551616" fails on its
// last digit.
[[nodiscard]] std::expected<uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  if (!is_digits(s)) return std::unexpected("invalid character in " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0') return std::unexpected("leading zero in " + std::string(what) + " version number");
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::unexpected(std::string(what) + " version number is too large");
    v = v * 10 + d;
  }
  return v;
}

// Splits on dots, and each identifier must be non-empty: "alpha.1" gives ["alpha", "1"], while
// "alpha..1" or a trailing dot fails. Leading zeros are refused only in numeric pre-release
// identifiers, so a build identifier "007" is accepted.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s,
                                                                                    bool pre) {
  std::vector<std::string> ids;
  const char* what = pre ? "pre-release" : "build metadata";
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::unexpected(std::string("empty identifier in ") + what);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return std::unexpected(std::string("invalid character in ") + what);
    if (pre && id.size() > 1 && id[0] == '0' && is_digits(id))
      return std::unexpected("leading zero in numeric pre-release identifier");
    ids.emplace_back(id);
    if (dot == std::string_view::npos) return ids;
    s.remove_prefix(dot + 1);
  }
}

[[nodiscard]] int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]), bn = is_digits(b[i]);
    if (an && bn) {
      // Without leading zeros a longer numeral is the larger number.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      int c = a[i].compare(b[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
      return an ? -1 : 1;
    } else {
      int c = a[i].compare(b[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the shorter list is lower: ["alpha"] < ["alpha", "1"].
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

[[nodiscard]] std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

[[nodiscard]] std::string text_field(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer v;
  std::string_view core = text;
  // The build part is split off at the first "+" before the pre-release part is split at the first
  // "-". So "1.2.3-rc-1+b-2" gives pre-release "rc-1" and build "b-2", and later hyphens belong to
  // their identifiers.
  size_t plus = core.find('+');
  std::string_view build;
  if (plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  size_t dash = core.find('-');
  std::string_view pre;
  bool has_pre = dash != std::string_view::npos;
  if (has_pre) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected(std::string("unexpected end of input while parsing ") + (i == 0 ? "minor" : "patch") +
                             " version number");
    if (i == 2 && dot != std::string_view::npos) return std::unexpected(std::string("unexpected character '.' after patch version number"));
    parts[i] = core.substr(0, dot);
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  static constexpr std::string_view names[3] = {"major", "minor", "patch"};
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], names[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (plus != std::string_view::npos) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above any pre-release with the same numbers: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view document) {
  nlohmann::json doc;
  try {
    // Exceptions are enabled and comments are not ignored, so a JSON comment or trailing text is a
    // parse error.
    doc = nlohmann::json::parse(document.begin(), document.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("매니페스트 JSON 오류: ") + e.what());
  }

  UpdateManifest m;
  // Fields of the wrong type, or any document that is not an object, read as empty strings. Such
  // documents then fail the version check rather than the JSON one.
  m.version = trimmed(text_field(doc, "version"));
  m.url = trimmed(text_field(doc, "url"));
  m.sha256 = trimmed(text_field(doc, "sha256"));
  // Lowered here so uppercase hex passes the digit check below.
  for (char& c : m.sha256) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const nlohmann::json* sig = nullptr;
  if (doc.is_object()) {
    // A "minisig" that is not a string does not stop a string "signature" from being used.
    if (auto it = doc.find("minisig"); it != doc.end() && it->is_string()) sig = &*it;
    else if (auto it2 = doc.find("signature"); it2 != doc.end() && it2->is_string()) sig = &*it2;
  }
  if (sig != nullptr) m.minisig = sig->get<std::string>();
  auto args = doc.is_object() ? doc.find("args") : doc.end();
  // Non-string elements are skipped, and an empty array leaves no arguments; only a missing or
  // non-array "args" gets the default.
  if (doc.is_object() && args != doc.end() && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) m.args.push_back(a.get<std::string>());
    }
  } else {
    m.args = {"/S", "/R"};
  }
  m.notes = trimmed(text_field(doc, "notes"));

  if (auto v = parse_semver(m.version); !v)
    return std::unexpected("매니페스트 version이 semver가 아닙니다: " + v.error());
  for (const std::string& a : m.args) {
    if (a != "/S" && a != "/R")
      return std::unexpected("허용되지 않은 설치 인자라 업데이트를 거부합니다: " + quote_escaped(a) + "(허용 /S · /R)");
  }
  if (!m.url.starts_with("https://")) return std::unexpected(std::string("매니페스트 url은 https여야 합니다"));
  if (m.sha256.size() != 64 ||
      !std::all_of(m.sha256.begin(), m.sha256.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::unexpected(std::string("매니페스트 sha256은 16진수 64자여야 합니다"));
  // A whitespace-only signature counts as missing, though a present one is kept untrimmed.
  if (trim_white_space(m.minisig).empty()) return std::unexpected(std::string("매니페스트에 minisig(서명)가 없습니다"));
  return m;
}

}  // namespace vorna::app
