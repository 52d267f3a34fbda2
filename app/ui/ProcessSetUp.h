#pragma once
// The application's process set-up, the first thing its main does (and what runs the
// application's code the same way: the benchmarks, the user-interface tests).

class QThreadPool;

namespace qm {

// Best called before QApplication and any other thread (the arena cap holds for the
// threads started after it):
// - under an address-space limit (RLIMIT_AS), caps the C library's memory arenas: each
//   thread that allocates would otherwise get an arena of its own, up to eight per core,
//   each reserving 64 MiB of address space, and the GUI could no longer start a thread
//   or draw; the arenas' reservations are kept within a sixteenth of the limit, two
//   arenas at least. Without a limit nothing is capped: threads that share an arena wait
//   on each other's allocations, and decoding a file would take almost twice as long;
// - ignores SIGPIPE, so that a standard output or error whose reader has gone (quillmark
//   f | less, then less quits) fails a write instead of ending the process, windows and
//   saves with it (children start with the default action again);
// - starts every thread of Qt's global thread pool and keeps them for the life of the
//   process (startEveryThread).
// onPoolThread, when given, runs first on each pool thread as it starts.
void setUpProcess(void (*onPoolThread)() = nullptr);

// Starts every thread of pool and keeps it: Qt's raster painting splits its fills over
// the global pool and waits for them, and a pool thread that cannot start when it is
// needed (the address space used up after a failed load) would leave the GUI thread
// waiting for ever. When a thread cannot be made (a limit of processes or of address
// space), the process ends at once with status 1 and a line on standard error that
// gives the reason: Qt never runs the task of a thread it could not start and, counting
// it as busy, would wait for it when the pool or the application object goes.
void startEveryThread(QThreadPool& pool, void (*onPoolThread)() = nullptr);

}  // namespace qm
