#pragma once
// The end of the process. Closing a window lets the work it started run on: its
// sources' work, its saves and the freeing of its items.

namespace qm {

// Blocks until that work has ended: the sources' work and the saves begun, then the
// items handed to be freed (the ends of sources and saves free items too). For main,
// once the windows have closed, so that no such work runs while the statics that it
// uses are destroyed and no save begun is lost. Then writes on standard error each
// failed save that no alert told (SaveFailure); false when there was one, for main to
// end with a failed status.
bool waitForWorkAtExit();

}  // namespace qm
