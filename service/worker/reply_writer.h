// service/worker/reply_writer.h: how every reply of the worker is built and written.
//
// A reply is a generic JSON object (nlohmann::json, whose objects are maps
// ordered by key, so keys come out in ascending byte order at every level),
// written compactly. Integers for ids, counts, sizes, generations and Unix
// milliseconds; doubles for durations, megabytes and ratios, in the shortest
// form that reads back; a double that is not finite is written as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorna::service {

using Json = nlohmann::json;

// The worker's error codes.
inline constexpr std::string_view code_bad_request = "bad_request";
inline constexpr std::string_view code_not_found = "not_found";
inline constexpr std::string_view code_restart_required = "restart_required";
// The reply would pass the frame's 64 MiB: ask again with a smaller limit.
inline constexpr std::string_view code_reply_too_large = "reply_too_large";

inline constexpr std::string_view reply_too_large_message =
    "응답이 64 MiB를 넘습니다. 더 작은 limit으로 다시 요청하세요.";
inline constexpr std::string_view restart_required_message =
    "세대가 바뀌었습니다. 첫 페이지부터 다시 요청하세요.";

// Compact UTF-8 text of `reply`.
// A text holding bytes that are not UTF-8 is written with U+FFFD in their
// place rather than losing the whole reply. Non-finite doubles read null.
[[nodiscard]] std::string serialize_reply(const Json& reply);

// The length of serialize_reply(value) without writing it: equal for texts
// that are UTF-8, at least as long for texts that are not (each byte that
// is not counts as one U+FFFD).
[[nodiscard]] uint64_t reply_text_bound(const Json& value);

// A quick ceiling of reply_text_bound from the lengths of the texts alone
// (every byte counted as its longest escape): never less, and not worth a
// pass over the bytes while a page is far from its bound.
[[nodiscard]] uint64_t reply_text_ceiling(const Json& value);

// {code, generation, id, message, ok: false}; `id` absent writes null (a
// request that could not be parsed).
[[nodiscard]] Json error_reply(std::optional<uint64_t> id, uint64_t generation,
                               std::string_view code, std::string_view message);

// A double for the reply: the value itself, or null when it is not finite.
[[nodiscard]] Json finite_or_null(double value);

// Milliseconds on the monotonic clock since `start`, as the replies'
// `elapsed_ms` (null when not finite, which a steady clock never gives).
[[nodiscard]] Json elapsed_ms_since(std::chrono::steady_clock::time_point start);

// The debug form of an optional text, as the "unknown sort" message shows
// it: Some("...") with \\ \" \t \r \n \0 escaped and every other
// non-printable character as \u{hex}; None for no text.
//   "Size"      => Some("Size")
//   "a\"b\n"    => Some("a\"b\n")   (backslash escapes written out)
//   "\x01"      => Some("\u{1}")
[[nodiscard]] std::string debug_form(const std::optional<std::string>& text);

}  // namespace vorna::service
