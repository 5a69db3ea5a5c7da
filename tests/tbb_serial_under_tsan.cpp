// Linked into every test program. TBB's own synchronisation is not
// instrumented, so under the thread sanitizer every parallel loop would be
// reported as racing with its caller; there, TBB runs its loops on one thread
// and the sanitizer checks the project's own threads.
#if defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>

namespace {
const tbb::global_control serial_tbb(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace
#endif
