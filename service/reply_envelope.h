// service/reply_envelope.h: the top-level fields of a worker's reply that the
// broker checks, read in one pass over the reply's bytes without building a
// tree, so a reply of 64 MiB costs the broker no more than its own bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::service {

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
  bool duplicate = false;  // one of the three keys appears twice
};

// Validates the whole reply as one JSON value (white space may follow it)
// and reads `id`, `generation` and `global_generation` of the top-level
// object; nested values are only stepped over. The failure is the JSON
// reader's message with its position.
[[nodiscard]] std::expected<ReplyEnvelope, std::string> read_reply_envelope(std::string_view reply);

}  // namespace vorna::service
