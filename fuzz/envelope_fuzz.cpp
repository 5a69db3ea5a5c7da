// Feeds arbitrary bytes to parse_envelope. Besides the sanitizers, checks
// that every refusal has the one shape the service sends back, and runs the
// excluded paths of a parsed duplicates request through their normaliser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/exclusions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna::protocol;
  using vorna::PathStyle;
  auto parsed = parse_envelope(std::span(reinterpret_cast<const std::byte*>(data), size));
  if (!parsed) {
    const std::string_view text = parsed.error();
    if (!text.starts_with("요청 해석 실패: ") || text.find(" at line ") == std::string_view::npos ||
        text.find(" column ") == std::string_view::npos) {
      __builtin_trap();
    }
    return 0;
  }
  if (const auto* dups = std::get_if<DuplicatesRequest>(&parsed->request)) {
    (void)normalize_exclusion_list(dups->exclude_paths, PathStyle::posix);
    (void)normalize_exclusion_list(dups->exclude_paths, PathStyle::windows);
  }
  return 0;
}
