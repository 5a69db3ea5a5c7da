// Linked into every test program. TBB's own synchronisation is not
// instrumented, so under the thread sanitizer a TBB loop would be reported
// as racing with its caller. The project's loops go through
// engine/parallel.h, which uses plain threads there; only the snapshot
// build still calls TBB directly, and under the sanitizer its loops run on
// one thread. Delete this file once snapshot.cpp uses engine/parallel.h.
#if defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>

namespace {
const tbb::global_control serial_tbb(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace
#endif
