/*
 * Implements the validating single-pass JSON reader. read_value dispatches on the first byte to
 * the readers for containers, strings, literals and numbers. Each reader advances pos_ over the
 * bytes it accepts, or records a fault (message and bytes consumed) in fault_ and returns false.
 * Containers only count their elements, and strings are decoded only when given a destination.
 * Afterwards the free helpers reuse an accepted Value's byte range: string_text re-reads a string
 * to decode it, integer_u64 converts its digits, describe renders it for type-fault messages, and
 * position_text turns a consumed count into a line and column.
 */
#include "protocol/json_reader.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace vorna::protocol::json {
namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_list = "EOF while parsing a list";

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte, so read_hex4 can report that byte.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in 1 to 4 bytes: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
// read_string passes only non-surrogate units or combined pairs, which never exceed 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void Reader::skip_space() noexcept {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Overwrites any earlier fault, so fault_ holds the one recorded last.
bool Reader::fail(std::string message, size_t consumed) {
  fault_.message = std::move(message);
  fault_.consumed = consumed;
  return false;
}

bool Reader::read_value(Value& out, uint32_t depth) {
  if (at_end()) return fail(std::string(eof_value), pos_);
  // The reset clears fields left from an earlier use of `out`; begin marks the value's first byte.
  out = Value{};
  out.begin = pos_;
  switch (peek()) {
    case '{':
      out.kind = Kind::object;
      if (!read_object(depth, out.count)) return false;
      break;
    case '[':
      out.kind = Kind::array;
      if (!read_array(depth, out.count)) return false;
      break;
    case '"':
      out.kind = Kind::string;
      // nullptr: the string is validated and stepped over, not decoded.
      if (!read_string(nullptr)) return false;
      break;
    case 't':
      out.kind = Kind::boolean;
      // Set before the literal is checked; on a fault the caller discards the value anyway.
      out.truth = true;
      if (!read_literal("true")) return false;
      break;
    case 'f':
      out.kind = Kind::boolean;
      if (!read_literal("false")) return false;
      break;
    case 'n':
      out.kind = Kind::null;
      if (!read_literal("null")) return false;
      break;
    default:
      if (peek() == '-' || is_digit(peek())) {
        out.kind = Kind::number;
        if (!read_number(out)) return false;
        break;
      }
      return fail_here("expected value");
  }
  out.end = pos_;
  return true;
}

bool Reader::read_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return fail(std::string(eof_value), pos_);
    if (peek() != c) return fail_here("expected `" + std::string(word) + "`");
    advance();
  }
  return true;
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// The bytes after it are the caller's to judge.
bool Reader::read_number(Value& out) {
  // A number starts out as an integer and stops being one on a fraction or an exponent.
  out.integer = true;
  if (peek() == '-') {
    out.negative = true;
    advance();
    // A lone "-" or "-a" fails here.
    if (at_end() || !is_digit(peek())) return fail_here("invalid number");
  }
  if (peek() == '0') {
    advance();
    // A leading zero may not be followed by a digit: "01" fails at the '1', while "0" and "0.5"
    // pass.
    if (!at_end() && is_digit(peek())) return fail_here("invalid number");
  } else {
    while (!at_end() && is_digit(peek())) advance();
  }
  if (!at_end() && peek() == '.') {
    out.integer = false;
    advance();
    // "1." fails, because the point needs at least one digit after it.
    if (at_end() || !is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) advance();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    out.integer = false;
    advance();
    if (!at_end() && (peek() == '+' || peek() == '-')) advance();
    // "1e" and "1e+" fail here; "1e5" is accepted as a non-integer.
    if (at_end() || !is_digit(peek())) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) advance();
  }
  // A trailing byte such as the x in "1x" is left for the enclosing list or the envelope to
  // refuse.
  return true;
}

bool Reader::read_hex4(uint32_t& unit) {
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail(std::string(eof_string), pos_);
    const int d = hex_digit(peek());
    if (d < 0) return fail_here("invalid unicode escape");
    // Four digits "00e9" build 0xE9, most significant digit first.
    unit = unit << 4 | static_cast<uint32_t>(d);
    advance();
  }
  return true;
}

bool Reader::read_string(std::string* out) {
  // The caller guarantees that the current byte is the opening quote.
  advance();  // the opening quote
  for (;;) {
    // Copy the run of plain ASCII bytes in one step.
    const size_t run_begin = pos_;
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      // Stops at a quote, a backslash, a control byte or any non-ASCII byte, since each needs its
      // own handling.
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    if (out && pos_ > run_begin) out->append(text_.substr(run_begin, pos_ - run_begin));
    if (at_end()) return fail(std::string(eof_string), pos_);

    const auto b = static_cast<unsigned char>(peek());
    if (b == '"') {
      advance();
      return true;
    }
    // Raw control bytes must be written as escapes.
    if (b < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (b >= 0x80) {
      // One UTF-8 sequence (no overlong forms, no surrogates, nothing past
      // U+10FFFF). A fault is reported at the first byte that does not fit:
      // the lead byte itself, or the one after the bytes that did fit, or the
      // end of the text when the sequence is cut short.
      if (utf8_sequence_bytes(b) == 0) return fail_here("invalid UTF-8 in string");
      const size_t start = pos_;
      const DecodedChar c = decode_utf8_lossy(text_, start);
      pos_ += c.len;
      // When the decoded length reached the end of the text, the sequence counts as cut short and
      // the EOF message is used.
      if (!c.valid) {
        if (at_end()) return fail(std::string(eof_string), pos_);
        return fail_here("invalid UTF-8 in string");
      }
      // A valid sequence is copied as written, not re-encoded.
      if (out) out->append(text_.substr(start, pos_ - start));
      continue;
    }

    // An escape.
    advance();
    // A backslash as the last byte of the text.
    if (at_end()) return fail(std::string(eof_string), pos_);
    const char e = peek();
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      // For 'u' no plain byte is set; the four hex digits are read after the advance below.
      case 'u': break;
      default: return fail_here("invalid escape");
    }
    advance();
    if (e != 'u') {
      if (out) out->push_back(plain);
      continue;
    }
    uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    // Position is after the four digits, not the byte after them.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(std::string("lone trailing surrogate in hex escape"), pos_);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A leading surrogate must be followed at once by an escaped trailing one.
      if (at_end() || peek() != '\\') {
        if (at_end()) return fail(std::string(eof_string), pos_);
        return fail_here("lone leading surrogate in hex escape");
      }
      advance();
      if (at_end()) return fail(std::string(eof_string), pos_);
      if (peek() != 'u') return fail_here("lone leading surrogate in hex escape");
      advance();
      uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(std::string("lone leading surrogate in hex escape"), pos_);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, unit);
  }
}

bool Reader::read_array(uint32_t depth, size_t& count) {
  // `depth` is this array's own level, so with max_depth 127 an array at level 128 fails at its
  // '['.
  if (depth > max_depth) return fail_here("recursion limit exceeded");
  return read_list(']', eof_list, [&] { return read_counted(depth, count); });
}

bool Reader::read_object(uint32_t depth, size_t& count) {
  if (depth > max_depth) return fail_here("recursion limit exceeded");
  // Keys are validated but not decoded, and no key needs checking; only the member values are
  // counted.
  return read_members(nullptr, [] { return true; }, [&] { return read_counted(depth, count); });
}

bool Reader::read_counted(uint32_t depth, size_t& count) {
  Value element;
  // Each element is one level deeper than its container.
  if (!read_value(element, depth + 1)) return false;
  ++count;
  return true;
}

std::string position_text(std::string_view text, size_t consumed) {
  consumed = std::min(consumed, text.size());
  const std::string_view read = text.substr(0, consumed);
  const size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  const size_t last_newline = read.rfind('\n');
  const size_t column = last_newline == std::string_view::npos ? consumed : consumed - last_newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string string_text(std::string_view text, const Value& value) {
  std::string out;
  // Ending the text at value.end keeps the re-read inside this string. The advances put pos_ on
  // its opening quote.
  Reader reader(text.substr(0, value.end));
  for (size_t i = 0; i < value.begin; ++i) reader.advance();
  (void)reader.read_string(&out);  // accepted once already: cannot fail
  return out;
}

// Precondition: the value is a non-negative integer, so every byte is a digit. The check keeps n *
// 10 + digit within range: ...1615 fits, while ...1616 gives nullopt.
std::optional<uint64_t> integer_u64(std::string_view text, const Value& value) noexcept {
  uint64_t n = 0;
  for (size_t i = value.begin; i < value.end; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string describe(std::string_view text, const Value& value) {
  // The value's bytes exactly as the text wrote them.
  const std::string_view written = text.substr(value.begin, value.end - value.begin);
  switch (value.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return value.truth ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      // Numbers are not reformatted: "1e2" shows as floating point `1e2`.
      return (value.integer ? "integer `" : "floating point `") + std::string(written) + "`";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    case Kind::string: break;
  }
  // The decoded text, quoted, with quotes, backslashes and control characters
  // escaped so that the message stays on one line.
  std::string out = "string \"";
  for (char c : string_text(text, value)) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\u{";
      if (b >= 0x10) out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
      out.push_back('}');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vorna::protocol::json
