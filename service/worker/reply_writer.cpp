#include "service/worker/reply_writer.h"

#include <cmath>
#include <cstdio>

#include <utf8proc.h>

#include "base/utf8.h"

namespace vorna::service {

namespace {

// Characters the debug form writes out as \u{..}: controls, format and
// private-use characters, unassigned code points, and separators other than
// the plain space. A combining mark is escaped when it opens the text, where
// it would otherwise join the opening quote.
bool needs_unicode_escape(utf8proc_int32_t cp, bool first) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return cp != ' ';
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return first;
    default:
      return false;
  }
}

// The escaped length of one string value, its quotes included. In a text
// that is not UTF-8 every byte from 0x80 counts as a whole U+FFFD.
uint64_t string_text_bound(std::string_view text) {
  const bool utf8 = is_valid_utf8(text);
  uint64_t n = 2;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
      n += 2;
    } else if (b < 0x20) {
      n += 6;  // \u00XX
    } else if (b >= 0x80 && !utf8) {
      n += 3;
    } else {
      n += 1;
    }
  }
  return n;
}

}  // namespace

uint64_t reply_text_bound(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      uint64_t n = value.empty() ? 2 : 1;  // the braces and a comma between members
      for (auto it = value.begin(); it != value.end(); ++it) {
        n += string_text_bound(it.key()) + 1 + reply_text_bound(it.value()) + 1;
      }
      return n;
    }
    case Json::value_t::array: {
      uint64_t n = value.empty() ? 2 : 1;
      for (const Json& element : value) n += reply_text_bound(element) + 1;
      return n;
    }
    case Json::value_t::string:
      return string_text_bound(value.get_ref<const std::string&>());
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>()).size();
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>()).size();
    default:  // doubles (shortest form), binary: rare enough to write out
      return serialize_reply(value).size();
  }
}

uint64_t reply_text_ceiling(const Json& value) {
  // \u00XX is the longest a byte becomes.
  constexpr uint64_t longest_escape = 6;
  switch (value.type()) {
    case Json::value_t::object: {
      uint64_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) {
        n += longest_escape * it.key().size() + 4 + reply_text_ceiling(it.value());
      }
      return n;
    }
    case Json::value_t::array: {
      uint64_t n = 2;
      for (const Json& element : value) n += reply_text_ceiling(element) + 1;
      return n;
    }
    case Json::value_t::string:
      return longest_escape * value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return 20;
    case Json::value_t::null:
    case Json::value_t::boolean:
      return 5;
    default:
      return reply_text_bound(value);
  }
}

std::string serialize_reply(const Json& reply) {
  // The writer prints NaN and infinities as null itself.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json error_reply(std::optional<uint64_t> id, uint64_t generation, std::string_view code,
                 std::string_view message) {
  Json reply = Json::object();
  reply["id"] = id ? Json(*id) : Json(nullptr);
  reply["ok"] = false;
  reply["generation"] = generation;
  reply["code"] = code;
  reply["message"] = message;
  return reply;
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto span = std::chrono::steady_clock::now() - start;
  const double ms = std::chrono::duration<double, std::milli>(span).count();
  return finite_or_null(ms < 0 ? 0.0 : ms);
}

std::string debug_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  bool first = true;
  for (size_t at = 0; at < text->size();) {
    const DecodedChar c = decode_utf8_lossy(*text, at);
    // Not UTF-8: each byte shows as one replacement.
    const size_t n = c.valid ? c.len : 1;
    const auto cp = static_cast<utf8proc_int32_t>(c.cp);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp, first)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else if (!c.valid) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(*text, at, n);
        }
    }
    at += n;
    first = false;
  }
  out += "\")";
  return out;
}

}  // namespace vorna::service
