#pragma once
// Saving events as JSON Lines: each event's message in list order, one line each. The
// lines go to a new file beside the target, which replaces the target only once all of
// it is on disk, so a failed save leaves the earlier file as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class EventItem;
using EventItemPtr = std::shared_ptr<EventItem>;

// How a save ended: saved, or failed by a file operation ("opening": no file could be
// made beside the target, or it could not replace the target; "writing"), with the
// system's reason ("No space left on device"), or by something else, named by its
// cause alone ("out of memory", or the failure's text: dispatch::exceptionText).
struct SaveResult {
    std::string_view failedOperation;
    std::string failedCause;
    bool saved() const { return failedOperation.empty() && failedCause.empty(); }
    // What the user is told: "writing: No space left on device", "out of memory".
    std::string text() const;
};

// Writes the events' messages to url, on the calling thread; throws nothing. A target
// that is a symbolic link is written where it leads (the file it names is made when
// there is none), so the link stays; links that lead round in a loop fail the save
// ("opening", "Too many levels of symbolic links"). A target that exists lends its
// mode. An event whose message cannot be encoded is left out, and encodingFailed is
// called for it; running out of memory fails the save. A failed save leaves no file of
// its own and no descriptor open. The file being written is locked while it exists, so
// that a save also removes what a save to the same target left when its process was
// killed, and nothing that a running save still writes.
SaveResult writeEvents(const std::filesystem::path& url, const std::vector<EventItemPtr>& events,
                       const std::function<void()>& encodingFailed);

// Runs save (one that calls writeEvents) on a global queue of user-initiated quality of
// service, as a save that the end of the process waits for; what save holds goes
// before it counts as ended. Throws, and runs nothing, when it cannot be queued.
void startSave(std::function<void()> save);

// Blocks until every save started so far has ended (written and in place, or failed).
// For the end of the process, once the windows have closed (ExitWork.h).
void waitForSaves();

// A failed save that the user is still to be told of: what the end of the process says
// on standard error, one line each (tellUntoldSaveFailures), unless told() came first,
// once its alert has been shown. A failure whose window has gone, or whose alert never
// opened because the process ended first, is told there.
class SaveFailure {
public:
    // text: what the line says, as "Saving events to "/x.json" failed: writing: No
    // space left on device"; kept until told().
    explicit SaveFailure(std::string text);
    void told();

private:
    std::uint64_t id_;
};

// The texts of the failures not yet told, in the order they happened.
std::vector<std::string> untoldSaveFailures();
// Writes them on standard error and forgets them; true when there was none. For the end
// of the process, once every save has ended.
bool tellUntoldSaveFailures();

}  // namespace qm
