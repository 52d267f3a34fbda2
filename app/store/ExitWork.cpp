/*
 * Waits for source work, then saves, then queued frees, and reports save failures that no alert
 * told.
 */
#include "ExitWork.h"

#include "EventArena.h"
#include "SaveEvents.h"
#include "SourceControl.h"

namespace qm {

bool waitForWorkAtExit() {
    SourceControl::waitForSourceWork();
    waitForSaves();
    waitForReleases();
    return tellUntoldSaveFailures();
}

}  // namespace qm
