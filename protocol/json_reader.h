// protocol/json_reader.h: a single-pass JSON reader over one payload, with
// the nesting limit, fault texts and fault positions that request parsing
// reports. It validates as it reads and hands back where each value lies;
// texts are decoded only when the caller asks.
//
// Positions: lines are counted from 1 and split at line feeds only; the
// column is the number of bytes read on that line up to and including the
// offending byte (at the end of the text: every byte of the last line), so an
// empty text fails at line 1 column 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::protocol::json {

enum class Kind : uint8_t { null, boolean, number, string, array, object };

// One well-formed value as found in the text.
struct Value {
  size_t begin = 0, end = 0;  // bytes [begin, end) of the text
  Kind kind = Kind::null;
  bool negative = false;  // number: written with a leading '-' (also -0)
  bool integer = false;   // number: no fraction and no exponent
  bool truth = false;     // boolean: true
  size_t count = 0;       // array: its elements; object: its members
};

// The first fault found: the message and how many bytes had been read.
struct Fault {
  std::string message;
  size_t consumed = 0;
};

class Reader {
 public:
  // Objects and arrays nest at most this many levels, the outermost included.
  static constexpr uint32_t max_depth = 127;

  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // Skips space, tab, line feed and carriage return only.
  void skip_space() noexcept;
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const noexcept { return text_[pos_]; }  // requires !at_end()
  [[nodiscard]] size_t pos() const noexcept { return pos_; }
  void advance() noexcept { ++pos_; }

  // Reads one whole value starting at the current byte (white space already
  // skipped). A container opened here is at nesting level `depth`. Returns
  // false after recording the fault.
  [[nodiscard]] bool read_value(Value& out, uint32_t depth);
  // Reads a string starting at its opening quote; decodes it into `out` when
  // given. Returns false after recording the fault.
  [[nodiscard]] bool read_string(std::string* out);

  // Reads the object whose '{' is the current byte, up to and past its '}'.
  // For each member it reads the key (decoded into `key` when given, which
  // holds that key alone), calls `on_key()`, and once past the ':' and the
  // space after it, `on_value()`, which reads the value. Either returns
  // false after recording a fault, which ends the walk; the other faults
  // are those of read_value.
  template <class OnKey, class OnValue>
  [[nodiscard]] bool read_members(std::string* key, OnKey&& on_key, OnValue&& on_value);
  // Records a fault; always returns false.
  bool fail(std::string message, size_t consumed);
  // A fault at the current byte, or at the end when there is none.
  bool fail_here(std::string message) { return fail(std::move(message), at_end() ? pos_ : pos_ + 1); }
  [[nodiscard]] const Fault& fault() const noexcept { return fault_; }

 private:
  // Reads the list whose opening bracket is the current byte, up to and
  // past `close`: `element()` reads each element and returns false after
  // recording a fault; commas, white space, the end of the text and a
  // trailing comma are checked here.
  template <class Element>
  bool read_list(char close, std::string_view eof_text, Element&& element);
  bool read_number(Value& out);
  bool read_literal(std::string_view word);
  bool read_array(uint32_t depth, size_t& count);
  bool read_object(uint32_t depth, size_t& count);
  // One element or member value of a container at `depth`, counted.
  bool read_counted(uint32_t depth, size_t& count);
  bool read_hex4(uint32_t& unit);

  std::string_view text_;
  size_t pos_ = 0;
  Fault fault_;
};

inline constexpr std::string_view eof_object = "EOF while parsing an object";

template <class Element>
bool Reader::read_list(char close, std::string_view eof_text, Element&& element) {
  advance();  // '[' or '{'
  skip_space();
  if (at_end()) return fail(std::string(eof_text), pos_);
  if (peek() == close) {
    advance();
    return true;
  }
  for (;;) {
    if (!element()) return false;
    skip_space();
    if (at_end()) return fail(std::string(eof_text), pos_);
    if (peek() == close) {
      advance();
      return true;
    }
    if (peek() != ',') return fail_here(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
    advance();
    skip_space();
    if (at_end()) return fail(std::string(eof_text), pos_);
    if (peek() == close) return fail_here("trailing comma");
  }
}

template <class OnKey, class OnValue>
bool Reader::read_members(std::string* key, OnKey&& on_key, OnValue&& on_value) {
  return read_list('}', eof_object, [&] {
    if (peek() != '"') return fail_here("key must be a string");
    if (key) key->clear();
    if (!read_string(key) || !on_key()) return false;
    skip_space();
    if (at_end()) return fail(std::string(eof_object), pos_);
    if (peek() != ':') return fail_here("expected `:`");
    advance();
    skip_space();
    return on_value();
  });
}

// " at line {line} column {column}" for a fault after `consumed` bytes.
[[nodiscard]] std::string position_text(std::string_view text, size_t consumed);

// The decoded text of a string value that the reader accepted.
[[nodiscard]] std::string string_text(std::string_view text, const Value& value);

// The value of a non-negative integer; nullopt when it exceeds u64.
[[nodiscard]] std::optional<uint64_t> integer_u64(std::string_view text, const Value& value) noexcept;

// What was found, in the words of the type faults: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
// Numbers are shown as written.
[[nodiscard]] std::string describe(std::string_view text, const Value& value);

}  // namespace vorna::protocol::json
