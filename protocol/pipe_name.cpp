/*
 * Builds the pipe name from an optional suffix, refusing any suffix that fails
 * is_valid_pipe_suffix. It can also take the suffix from the environment variable.
 */
#include "protocol/pipe_name.h"

#include <cstdlib>

#include "base/utf8.h"

namespace vorna::protocol {

std::expected<std::string, PipeNameError> pipe_name(std::optional<std::string_view> suffix) {
  if (!suffix) return std::string(pipe_base_name);
  if (!is_valid_pipe_suffix(*suffix)) {
    return std::unexpected(PipeNameError{"파이프 접미사는 영문 · 숫자 · - · _ 1~32자: " + std::string(*suffix)});
  }
  std::string name(pipe_base_name);
  name.push_back('-');
  name += *suffix;
  return name;
}

std::expected<std::string, PipeNameError> pipe_name_from_env() {
  // getenv: the environment is set up before any thread starts.
  const char* value = std::getenv(pipe_suffix_env);
  // An unset, empty or non-UTF-8 value falls back to the base name. A set value that is not a
  // valid suffix still fails in pipe_name.
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return pipe_name(std::nullopt);
  return pipe_name(std::string_view(value));
}

}  // namespace vorna::protocol
