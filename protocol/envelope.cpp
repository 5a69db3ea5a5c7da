/*
 * Parses a request envelope in one pass with json::Reader. The top level must be an object; its id
 * member is decoded as soon as it is met, and every other member is kept as a Value referring into
 * the text. Once the object has closed, the first type member picks the kind by name or by index,
 * and read_fields hands that kind's keys to a decoder built on FieldReader. Keys a kind does not
 * know are ignored, and keys not given keep the request struct's defaults. parse_envelope turns a
 * Fault into the prefixed message with a line and column.
 */
#include "protocol/envelope.h"

#include <array>

#include "protocol/json_reader.h"

namespace vorna::protocol {
namespace {

using json::Kind;
using json::Value;

constexpr std::string_view failure_prefix = "요청 해석 실패: ";
// Position i names variant i of Request and case i of the switch in parse, so all three orders
// must agree.
constexpr std::array<std::string_view, 5> kind_names = {"status", "generation", "duplicates", "search", "size"};

// A fault: its message and where it was found.
struct Fault {
  std::string message;
  // Byte offset of the fault, turned into a line and column by json::position_text.
  size_t consumed = 0;
};

struct Member {
  std::string key;  // unescaped
  Value value;
  // Used only to place the fault for a duplicate id.
  size_t key_end = 0;  // bytes read up to the key's closing quote
};

// Reads the values of one kind's fields from the kept members.
class FieldReader {
 public:
  // close is the offset that every fault built by this reader reports.
  FieldReader(std::string_view text, size_t close) : text_(text), close_(close) {}

  [[nodiscard]] std::optional<Fault> u64(const Value& v, uint64_t& out) const {
    // Only integer numbers pass the type check. A negative integer, or one that integer_u64 does
    // not yield, is an invalid value, while 1.5 or a string is an invalid type; so -1 and 1.5 get
    // different messages.
    if (v.kind == Kind::number && v.integer) {
      const auto n = v.negative ? std::nullopt : json::integer_u64(text_, v);
      if (!n) return invalid_value(v, "u64");
      out = *n;
      return std::nullopt;
    }
    return invalid_type(v, "u64");
  }
  [[nodiscard]] std::optional<Fault> optional_u64(const Value& v, std::optional<uint64_t>& out) const {
    // null clears the optional; any other value must pass u64.
    if (v.kind == Kind::null) {
      out.reset();
      return std::nullopt;
    }
    uint64_t n = 0;
    if (auto f = u64(v, n)) return f;
    out = n;
    return std::nullopt;
  }
  [[nodiscard]] std::optional<Fault> text(const Value& v, std::string& out) const {
    if (v.kind != Kind::string) return invalid_type(v, "a string");
    out = json::string_text(text_, v);
    return std::nullopt;
  }
  [[nodiscard]] std::optional<Fault> optional_text(const Value& v, std::optional<std::string>& out) const {
    if (v.kind == Kind::null) {
      out.reset();
      return std::nullopt;
    }
    std::string s;
    if (auto f = text(v, s)) return f;
    out = std::move(s);
    return std::nullopt;
  }
  [[nodiscard]] std::optional<Fault> boolean(const Value& v, bool& out) const {
    if (v.kind != Kind::boolean) return invalid_type(v, "a boolean");
    out = v.truth;
    return std::nullopt;
  }
  // On a fault from a non-string element, out keeps the elements read before it.
  [[nodiscard]] std::optional<Fault> texts(const Value& v, std::vector<std::string>& out) const {
    if (v.kind != Kind::array) return invalid_type(v, "a sequence");
    out.clear();
    // The array was accepted while reading: walk its elements again.
    json::Reader reader(text_.substr(0, v.end));
    // Advancing v.begin + 1 times puts the reader just past the '['; for example, with the bracket
    // at offset 10, eleven advances reach offset 11.
    for (size_t i = 0; i <= v.begin; ++i) reader.advance();  // past '['
    for (;;) {
      reader.skip_space();
      // The reader's text ends at v.end, so the closing ']' is always met and ends the walk.
      if (reader.peek() == ']') return std::nullopt;
      if (reader.peek() == ',') {
        reader.advance();
        reader.skip_space();
      }
      Value element;
      (void)reader.read_value(element, 2);
      std::string s;
      if (auto f = text(element, s)) return f;
      out.push_back(std::move(s));
    }
  }

  [[nodiscard]] Fault at_close(std::string message) const { return Fault{std::move(message), close_}; }
  [[nodiscard]] Fault invalid_type(const Value& v, std::string_view expected) const {
    return at_close("invalid type: " + json::describe(text_, v) + ", expected " + std::string(expected));
  }
  [[nodiscard]] Fault invalid_value(const Value& v, std::string_view expected) const {
    return at_close("invalid value: " + json::describe(text_, v) + ", expected " + std::string(expected));
  }

 private:
  std::string_view text_;
  size_t close_;  // bytes read up to the envelope's closing brace
};

// The kind named by a `type` value.
[[nodiscard]] std::expected<size_t, Fault> read_kind(const FieldReader& fields, std::string_view text,
                                                     const Value& v) {
  // A string is matched by name; any other name is refused, and the message lists all five names.
  if (v.kind == Kind::string) {
    const std::string name = json::string_text(text, v);
    for (size_t i = 0; i < kind_names.size(); ++i) {
      if (name == kind_names[i]) return i;
    }
    return std::unexpected(fields.at_close("unknown variant `" + name +
                                           "`, expected one of `status`, `generation`, `duplicates`, "
                                           "`search`, `size`"));
  }
  // A number must be a non-negative integer below 5: 7 is an invalid value. -1 falls through to
  // invalid type, and the string "3" is an unknown variant.
  if (v.kind == Kind::number && v.integer && !v.negative) {
    const auto n = json::integer_u64(text, v);
    if (n && *n < kind_names.size()) return static_cast<size_t>(*n);
    return std::unexpected(fields.invalid_value(v, "variant index 0 <= i < 5"));
  }
  return std::unexpected(fields.invalid_type(v, "variant identifier"));
}

// Decodes the kind's fields from the members in order. `fields_of` lists the
// kind's keys; `decode(i, value)` decodes the i-th.
template <size_t N, typename Decode>
[[nodiscard]] std::optional<Fault> read_fields(const std::vector<Member>& members, size_t type_member,
                                               const std::array<std::string_view, N>& keys,
                                               const FieldReader& fields, Decode decode) {
  // Members are visited in text order, so whichever comes first, a duplicate or a bad value, is
  // the fault reported. The type member is skipped, and a key that matches none of the kind's keys
  // is passed over.
  std::array<bool, N> seen{};
  for (size_t m = 0; m < members.size(); ++m) {
    if (m == type_member) continue;
    for (size_t i = 0; i < N; ++i) {
      if (members[m].key != keys[i]) continue;
      if (seen[i]) return fields.at_close("duplicate field `" + std::string(keys[i]) + "`");
      seen[i] = true;
      if (auto f = decode(i, members[m].value)) return f;
      break;
    }
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<Envelope, Fault> parse(std::string_view text) {
  json::Reader reader(text);
  // Copies the fault the reader recorded, for the failures the reader itself detects.
  auto fault = [&]() { return std::unexpected(Fault{reader.fault().message, reader.fault().consumed}); };

  reader.skip_space();
  // Empty or all-blank input.
  if (reader.at_end()) {
    reader.fail("EOF while parsing a value", reader.pos());
    return fault();
  }
  // A non-object top level: an array is refused at its '[', while a scalar is read whole so it can
  // be described, with the fault placed at its end.
  if (reader.peek() != '{') {
    if (reader.peek() == '[') {
      reader.fail_here("invalid type: sequence, expected struct Envelope");
      return fault();
    }
    Value v;
    if (!reader.read_value(v, 1)) return fault();
    return std::unexpected(Fault{"invalid type: " + json::describe(text, v) + ", expected struct Envelope", v.end});
  }

  // The object's members, in text order: `id` is decoded at once, the rest kept.
  Envelope envelope;
  bool id_seen = false;
  std::vector<Member> members;
  // One Member is reused: read_members writes each key into member.key, the first callback runs
  // once the key is read, and the second reads the value. is_id carries the verdict from the first
  // callback to the second.
  Member member;
  bool is_id = false;
  const bool read = reader.read_members(
      &member.key,
      [&] {
        member.key_end = reader.pos();
        is_id = member.key == "id";
        // A second id is refused at the end of its key, before its value is read.
        if (is_id && id_seen) return reader.fail("duplicate field `id`", member.key_end);
        return true;
      },
      [&] {
        // Members other than id keep their whole value for decoding after the object closes.
        if (!is_id) {
          if (!reader.read_value(member.value, 2)) return false;
          members.push_back(std::move(member));
          return true;
        }
        if (reader.at_end()) return reader.fail("EOF while parsing a value", reader.pos());
        // A container is refused at its opening bracket, before its contents.
        if (reader.peek() == '[' || reader.peek() == '{') {
          return reader.fail_here(reader.peek() == '[' ? "invalid type: sequence, expected u64"
                                                       : "invalid type: map, expected u64");
        }
        Value v;
        if (!reader.read_value(v, 2)) return false;
        // A bad id is placed at the end of its own value, not at the closing brace.
        const FieldReader here(text, v.end);
        if (auto f = here.u64(v, envelope.id)) return reader.fail(std::move(f->message), f->consumed);
        id_seen = true;
        return true;
      });
  if (!read) return fault();
  // The reader now stands just past the closing brace, which is where every later fault points.
  const FieldReader fields(text, reader.pos());

  if (!id_seen) return std::unexpected(fields.at_close("missing field `id`"));

  // The kind: the first `type` member; its value is judged when met.
  size_t type_member = members.size();
  size_t kind = 0;
  for (size_t m = 0; m < members.size(); ++m) {
    if (members[m].key != "type") continue;
    // A second type is a duplicate even when the first was valid. A bad value in the first type is
    // reported before a later duplicate is reached.
    if (type_member != members.size()) return std::unexpected(fields.at_close("duplicate field `type`"));
    type_member = m;
    auto k = read_kind(fields, text, members[m].value);
    if (!k) return std::unexpected(k.error());
    kind = *k;
  }
  if (type_member == members.size()) return std::unexpected(fields.at_close("missing field `type`"));

  std::optional<Fault> field_fault;
  switch (kind) {
    // Status and generation requests take no fields, so their other members are ignored.
    case 0: envelope.request = StatusRequest{}; break;
    case 1: envelope.request = GenerationRequest{}; break;
    case 2: {
      DuplicatesRequest r;
      // Key i is decoded by case i below, and the default case takes the last key.
      static constexpr std::array<std::string_view, 5> keys = {"exclude_paths", "scope", "offset", "limit",
                                                               "generation"};
      field_fault = read_fields(members, type_member, keys, fields, [&](size_t i, const Value& v) {
        switch (i) {
          case 0: return fields.texts(v, r.exclude_paths);
          case 1: return fields.optional_text(v, r.scope);
          case 2: return fields.u64(v, r.offset);
          case 3: return fields.u64(v, r.limit);
          default: return fields.optional_u64(v, r.generation);
        }
      });
      envelope.request = std::move(r);
      break;
    }
    case 3: {
      SearchRequest r;
      static constexpr std::array<std::string_view, 8> keys = {"query", "scope",  "sort",       "desc",
                                                               "offset", "limit", "generation", "files_only"};
      field_fault = read_fields(members, type_member, keys, fields, [&](size_t i, const Value& v) {
        switch (i) {
          case 0: return fields.text(v, r.query);
          case 1: return fields.optional_text(v, r.scope);
          case 2: return fields.optional_text(v, r.sort);
          case 3: return fields.boolean(v, r.desc);
          case 4: return fields.u64(v, r.offset);
          case 5: return fields.u64(v, r.limit);
          case 6: return fields.optional_u64(v, r.generation);
          default: return fields.boolean(v, r.files_only);
        }
      });
      envelope.request = std::move(r);
      break;
    }
    default: {
      SizeRequest r;
      static constexpr std::array<std::string_view, 4> keys = {"scope", "view", "limit", "generation"};
      field_fault = read_fields(members, type_member, keys, fields, [&](size_t i, const Value& v) {
        switch (i) {
          case 0: return fields.optional_text(v, r.scope);
          case 1: return fields.text(v, r.view);
          case 2: return fields.u64(v, r.limit);
          default: return fields.optional_u64(v, r.generation);
        }
      });
      envelope.request = std::move(r);
      break;
    }
  }
  // A field fault is returned before trailing text is checked, so it takes precedence over
  // trailing characters.
  if (field_fault) return std::unexpected(*field_fault);

  // Anything other than white space after the object is refused.
  reader.skip_space();
  if (!reader.at_end()) {
    reader.fail_here("trailing characters");
    return fault();
  }
  return envelope;
}

}  // namespace

// On failure the result is the prefix, then the message, then the position derived from the
// fault's offset.
std::expected<Envelope, std::string> parse_envelope(std::string_view payload) {
  auto parsed = parse(payload);
  if (parsed) return std::move(*parsed);
  return std::unexpected(std::string(failure_prefix) + parsed.error().message +
                         json::position_text(payload, parsed.error().consumed));
}

std::expected<Envelope, std::string> parse_envelope(std::span<const std::byte> payload) {
  // The bytes are viewed as characters in place; nothing here checks them as UTF-8.
  return parse_envelope(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace vorna::protocol
