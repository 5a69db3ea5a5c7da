/*
 * Returns the process's current working folder, retrying getcwd with a doubled buffer whenever the
 * path does not fit.
 */
#include "platform/current_folder.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vorna::platform {

std::expected<std::string, SysError> current_folder() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd NUL-terminates within the buffer, so trimming there drops the unused tail.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(SysError{errno, "getcwd"});
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vorna::platform
