/*
 * Reads a reply's envelope in one pass. It checks that the whole text is a single JSON value
 * followed only by white space. For a top-level object it also records the checked integer fields
 * and where the logged fields lie. Each key selects, in the on_key callback, at most one checked
 * field and one logged slot, which the on_value callback fills; "generation" lands in both. Faults
 * come back as the reader's message followed by its line and column.
 */
#include "protocol/reply_envelope.h"

#include "protocol/json_reader.h"

namespace vorna::protocol {
namespace {

std::unexpected<std::string> reader_fault(std::string_view text, const json::Reader& reader) {
  return std::unexpected(reader.fault().message + json::position_text(text, reader.fault().consumed));
}

}  // namespace

std::expected<ReplyEnvelope, std::string> read_reply_envelope(std::string_view text) {
  json::Reader reader(text);
  ReplyEnvelope out;
  reader.skip_space();
  if (reader.at_end()) {
    reader.fail("EOF while parsing a value", reader.pos());
    return reader_fault(text, reader);
  }
  if (reader.peek() != '{') {
    json::Value whole;
    // A non-object reply is validated at level 1 but yields an envelope with object false and
    // nothing filled.
    if (!reader.read_value(whole, 1)) return reader_fault(text, reader);
  } else {
    out.object = true;
    // Keys decoded, as the client will read them: an escaped spelling of a
    // key is that key.
    std::string key;
    EnvelopeField* field = nullptr;
    std::optional<json::Value>* logged = nullptr;
    const bool read = reader.read_members(
        &key,
        [&] {
          // Both pointers are reassigned for every key, so a value reaches only the slots its own
          // key selected.
          field = key == "id"                  ? &out.id
                  : key == "generation"        ? &out.generation
                  : key == "global_generation" ? &out.global_generation
                                               : nullptr;
          auto& log = out.logged;
          logged = key == "ok"           ? &log.ok
                   : key == "code"       ? &log.code
                   : key == "generation" ? &log.generation
                   : key == "total"      ? &log.total
                   : key == "offset"     ? &log.offset
                   : key == "view"       ? &log.view
                   : key == "rows"       ? &log.rows
                   : key == "volumes"    ? &log.volumes
                                         : nullptr;
          return true;
        },
        [&] {
          json::Value value;
          // Member values sit at level 2, inside the level-1 object.
          if (!reader.read_value(value, 2)) return false;
          if (field) {
            // A repeat marks duplicate, and the reset keeps only the last value: "id":1,"id":-1
            // ends present, without a value, with duplicate set.
            if (field->present) out.duplicate = true;
            field->present = true;
            field->value.reset();
            if (value.kind == json::Kind::number && value.integer && !value.negative)
              field->value = json::integer_u64(text, value);
          }
          // A later member with the same key replaces the earlier position.
          if (logged) *logged = value;
          return true;
        });
    if (!read) return reader_fault(text, reader);
  }
  reader.skip_space();
  if (!reader.at_end()) {
    // "{} x" fails at the x.
    reader.fail_here("trailing characters");
    return reader_fault(text, reader);
  }
  return out;
}

std::string field_text(std::string_view reply, const std::optional<json::Value>& field) {
  if (!field) return "null";
  // The field's bytes as written, quotes and nesting included.
  return std::string(reply.substr(field->begin, field->end - field->begin));
}

size_t field_count(const std::optional<json::Value>& field) {
  return field && field->kind == json::Kind::array ? field->count : 0;
}

}  // namespace vorna::protocol
