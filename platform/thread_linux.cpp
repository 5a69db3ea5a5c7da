/*
 * Copies at most 15 bytes of the name into a NUL-terminated 16-byte buffer, the size the system
 * allows.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace vorna::platform {

void set_thread_name(std::string_view name) noexcept {
  char buf[16];
  const size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  (void)pthread_setname_np(pthread_self(), buf);
}

}  // namespace vorna::platform
