#include "ExitWork.h"

#include "EventArena.h"
#include "SaveEvents.h"
#include "SourceControl.h"

namespace qm {

void waitForWorkAtExit() {
    SourceControl::waitForSourceWork();
    waitForSaves();
    waitForReleases();
}

}  // namespace qm
