// protocol/reply_envelope.h: the top-level fields of a service reply that the
// programs between the service and the pages check or log, read in one pass
// over the reply's bytes without building a tree, so a reply of 64 MiB costs
// a hop no more than its own bytes. The broker checks `id` and the
// generations; the desktop program logs `ok`, `code`, the counts and where a
// page of rows starts. Both forward the bytes as they came.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json_reader.h"

namespace vorna::protocol {

// What a broker's "collection_waiting" reply waits for, in its own field
// beside the message: the owner's desktop session, or its worker (started,
// restarted or failing to start). A reply without it waits for the worker.
inline constexpr std::string_view waiting_for_key = "waiting_for";
inline constexpr std::string_view waiting_for_owner_login = "owner_login";
inline constexpr std::string_view waiting_for_worker = "worker";

// One checked field: absent, or present with its value when that is an
// unsigned integer that fits 64 bits (a negative, fractional or other value
// is present without a value).
struct EnvelopeField {
  bool present = false;
  std::optional<uint64_t> value;
};

struct ReplyEnvelope {
  bool object = false;  // the reply is a JSON object
  EnvelopeField id, generation, global_generation;
  bool duplicate = false;  // one of the three keys above appears twice
  // Where the logged fields lie in the reply's text (the last one of a
  // repeated key, as a client reading the reply keeps).
  struct Logged {
    std::optional<json::Value> ok, code, generation, total, offset, view, rows, volumes;
  } logged;

  // `ok` is the literal true.
  [[nodiscard]] bool succeeded() const {
    return logged.ok && logged.ok->kind == json::Kind::boolean && logged.ok->truth;
  }
};

// Validates the whole reply as one JSON value (white space may follow it)
// and reads the fields above of the top-level object; nested values are only
// stepped over. The failure is the JSON reader's message with its position.
[[nodiscard]] std::expected<ReplyEnvelope, std::string> read_reply_envelope(std::string_view reply);

// A field as the reply wrote it, "null" when absent.
[[nodiscard]] std::string field_text(std::string_view reply, const std::optional<json::Value>& field);

// The elements of an array field; 0 when absent or not an array.
[[nodiscard]] size_t field_count(const std::optional<json::Value>& field);

}  // namespace vorna::protocol
