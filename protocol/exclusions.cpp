#include "protocol/exclusions.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/path.h"
#include "base/utf8.h"

namespace vorna::protocol {
namespace {

struct Messages {
  std::string_view too_many;
  std::string_view control;
  std::string_view empty;
  std::string_view not_absolute;
  std::string_view unc_names;
  std::string_view unc_root;
  std::string_view forbidden;
  std::string_view climbs;
  std::string_view too_long;
};

constexpr Messages windows_messages = {
    "중복 제외 경로는 최대 64개, 경로 문자열 합계 UTF-16 32768자까지입니다",
    "제외 경로에 제어 문자를 사용할 수 없습니다",
    "중복 제외 경로는 비어 있지 않은 Windows 절대 경로여야 합니다",
    "드라이브 절대 경로 또는 \\\\서버\\공유 경로만 사용할 수 있습니다",
    "UNC 서버/공유 이름이 필요합니다",
    "잘못된 UNC 루트입니다",
    "제외 경로에 Windows 경로로 사용할 수 없는 문자가 있습니다",
    "제외 경로가 드라이브/공유 루트를 벗어납니다",
    "정규화된 제외 경로가 너무 깁니다",
};

// The same texts where they name no Windows path form; those that do name
// absolute paths, the root and Linux paths instead. The UNC texts cannot
// occur here.
constexpr Messages posix_messages = {
    windows_messages.too_many,
    windows_messages.control,
    "중복 제외 경로는 비어 있지 않은 절대 경로여야 합니다",
    "/로 시작하는 절대 경로만 사용할 수 있습니다",
    windows_messages.unc_names,
    windows_messages.unc_root,
    "제외 경로에 Linux 경로로 사용할 수 없는 문자가 있습니다",
    "제외 경로가 루트(/)를 벗어납니다",
    windows_messages.too_long,
};

const Messages& messages(PathStyle dialect) {
  return dialect == PathStyle::windows ? windows_messages : posix_messages;
}

// Decodes the character at s[i]. Every byte that is not part of a valid
// sequence reads as one U+FFFD (and counts one UTF-16 unit), so that no text
// can trip the checks.
DecodedChar decode_at(std::string_view s, size_t i) {
  DecodedChar d = decode_utf8_lossy(s, i);
  if (!d.valid) d.len = 1;
  return d;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_at(s, i);
    if (is_control(d.cp)) return true;
    i += d.len;
  }
  return false;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Full Unicode lower-casing: the simple mapping of every character, plus the
// one unconditional mapping to two characters (U+0130 to i and a combining
// dot above). Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_at(s, i);
    if (!d.valid) {
      out.push_back(s[i]);
    } else if (d.cp < 0x80) {
      out.push_back(static_cast<char>(d.cp >= 'A' && d.cp <= 'Z' ? d.cp + 32 : d.cp));
    } else if (d.cp == 0x130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    }
    i += d.len;
  }
  return out;
}

uint64_t utf16_len(std::string_view s) {
  uint64_t units = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_at(s, i);
    units += d.cp > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return units;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The windows root of an entry: its normalised prefix and the rest below it.
struct Root {
  std::string prefix;
  std::string_view rest;
};

std::expected<Root, ExclusionFailure> windows_root(std::string_view t) {
  const Messages& m = windows_messages;
  if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && t[2] == '\\') {
    std::string prefix = {static_cast<char>(t[0] | 0x20), ':', '\\'};
    return Root{std::move(prefix), t.substr(3)};
  }
  if (t.size() < 2 || t[0] != '\\' || t[1] != '\\') return std::unexpected(m.not_absolute);

  // Server and share: the first two non-empty pieces after the two backslashes.
  std::string_view names[2];
  size_t found = 0, pos = 2, rest_begin = t.size();
  while (found < 2) {
    const std::string_view piece = next_component(t, pos, PathStyle::windows);
    if (piece.empty()) break;
    names[found++] = piece;
    rest_begin = static_cast<size_t>(piece.data() + piece.size() - t.data());
  }
  if (found < 2) return std::unexpected(m.unc_names);
  for (std::string_view name : names) {
    if (auto ok = check_exclusion_chars(name, PathStyle::windows); !ok) return std::unexpected(ok.error());
    if (name == "." || name == "..") return std::unexpected(m.unc_root);
  }
  std::string prefix = "\\\\" + to_lower(names[0]) + "\\" + to_lower(names[1]);
  return Root{std::move(prefix), t.substr(rest_begin)};
}

}  // namespace

std::expected<void, ExclusionFailure> check_exclusion_chars(std::string_view name, PathStyle dialect) {
  const Messages& m = messages(dialect);
  for (size_t i = 0; i < name.size();) {
    const DecodedChar d = decode_at(name, i);
    if (is_control(d.cp)) return std::unexpected(m.forbidden);
    if (dialect == PathStyle::posix) {
      if (d.cp == '/') return std::unexpected(m.forbidden);
    } else if (d.cp < 0x80 && std::string_view("<>:\"|?*").find(static_cast<char>(d.cp)) != std::string_view::npos) {
      return std::unexpected(m.forbidden);
    }
    i += d.len;
  }
  if (dialect == PathStyle::windows && !name.empty() && (name.back() == '.' || name.back() == ' ') &&
      name != "." && name != "..") {
    return std::unexpected(m.forbidden);
  }
  return {};
}

std::expected<std::string, ExclusionFailure> normalize_exclusion_path(std::string_view prefix,
                                                                      std::string_view rest,
                                                                      PathStyle dialect) {
  const char sep = joining_separator(dialect);
  std::vector<std::string_view> kept;
  size_t pos = 0;
  for (std::string_view piece; !(piece = next_component(rest, pos, dialect)).empty();) {
    if (auto ok = check_exclusion_chars(piece, dialect); !ok) return std::unexpected(ok.error());
    if (piece == ".") continue;
    if (piece == "..") {
      if (kept.empty()) return std::unexpected(messages(dialect).climbs);
      kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  if (kept.empty()) return std::string(prefix);

  std::string out(prefix);
  while (!out.empty() && out.back() == sep) out.pop_back();
  for (std::string_view component : kept) {
    out.push_back(sep);
    if (dialect == PathStyle::windows) {
      out += to_lower(component);
    } else {
      out += component;
    }
  }
  return out;
}

uint64_t exclusions_utf16_len(std::span<const std::string> entries) noexcept {
  uint64_t units = 0;
  for (const std::string& entry : entries) units += utf16_len(entry);
  return units;
}

std::expected<std::vector<std::string>, ExclusionFailure> normalize_exclusion_list(
    std::span<const std::string> entries, PathStyle dialect) {
  const Messages& m = messages(dialect);
  if (entries.size() > max_exclusion_entries) return std::unexpected(m.too_many);
  if (exclusions_utf16_len(entries) > max_exclusion_utf16_units) return std::unexpected(m.too_many);

  std::vector<std::string> normalised;
  for (const std::string& entry : entries) {
    if (has_control(entry)) return std::unexpected(m.control);
    const std::string_view trimmed = trim_white_space(entry);
    if (trimmed.empty()) return std::unexpected(m.empty);

    std::expected<std::string, ExclusionFailure> path;
    if (dialect == PathStyle::windows) {
      // A Windows name cannot end in white space, so trimming loses nothing.
      // Trimming comes before the trailing separators go, so a text such as
      // "C:\\a<U+00A0>\\" ends in white space once normalised: trim and
      // normalise again until nothing changes, so that a normalised list
      // stays as it is when it is normalised anew.
      std::string text(trimmed);
      for (;;) {
        std::replace(text.begin(), text.end(), '/', '\\');
        auto root = windows_root(text);
        if (!root) return std::unexpected(root.error());
        path = normalize_exclusion_path(root->prefix, root->rest, dialect);
        if (!path) break;
        const std::string_view again = trim_white_space(*path);
        if (again.size() == path->size()) break;
        text.assign(again);
      }
    } else {
      // A Linux name may begin or end with white space: the entry is taken
      // untrimmed, which also keeps a normalised list unchanged when it is
      // normalised again (the desktop program stores it and checks it anew).
      if (entry.front() != '/') return std::unexpected(m.not_absolute);
      path = normalize_exclusion_path("/", std::string_view(entry).substr(1), dialect);
    }
    if (!path) return std::unexpected(path.error());
    if (std::find(normalised.begin(), normalised.end(), *path) == normalised.end()) {
      normalised.push_back(std::move(*path));
    }
  }
  if (exclusions_utf16_len(normalised) > max_exclusion_utf16_units) return std::unexpected(m.too_long);
  return normalised;
}

}  // namespace vorna::protocol
