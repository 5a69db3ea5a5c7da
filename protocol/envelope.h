// protocol/envelope.h: the request envelope, one JSON object holding the
// request's `id`, its kind under `type` and the kind's own keys side by side,
// and parse_envelope, which turns a request frame's payload into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorna::protocol {

// The parser checks types only; ranges, accepted texts and generations are
// the worker's to judge.
struct StatusRequest {
  friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
struct GenerationRequest {
  friend bool operator==(const GenerationRequest&, const GenerationRequest&) = default;
};
struct DuplicatesRequest {
  std::vector<std::string> exclude_paths;
  std::optional<std::string> scope;
  uint64_t offset = 0;
  uint64_t limit = 100;
  std::optional<uint64_t> generation;  // of the result set's first page
  friend bool operator==(const DuplicatesRequest&, const DuplicatesRequest&) = default;
};
struct SearchRequest {
  std::string query;
  std::optional<std::string> scope;
  std::optional<std::string> sort;  // none reads as name order
  bool desc = false;
  uint64_t offset = 0;
  uint64_t limit = 100;
  std::optional<uint64_t> generation;
  bool files_only = false;
  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};
struct SizeRequest {
  std::optional<std::string> scope;
  std::string view = "map";
  uint64_t limit = 100;
  std::optional<uint64_t> generation;
  friend bool operator==(const SizeRequest&, const SizeRequest&) = default;
};

// The variant index is the kind's index on the wire (`type` may be given as
// the number 0 to 4).
using Request = std::variant<StatusRequest, GenerationRequest, DuplicatesRequest, SearchRequest, SizeRequest>;

struct Envelope {
  uint64_t id = 0;
  Request request;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Parses one request payload in a single pass. On failure returns
// "요청 해석 실패: " + the first fault's message + " at line L column C";
// faults found after the object was read (missing `id`, `type`, the kind's
// fields) carry the position of its closing brace. Pure: no state, no lock;
// memory only for the members it keeps, stack bounded by the nesting limit.
[[nodiscard]] std::expected<Envelope, std::string> parse_envelope(std::span<const std::byte> payload);
[[nodiscard]] std::expected<Envelope, std::string> parse_envelope(std::string_view payload);

}  // namespace vorna::protocol
