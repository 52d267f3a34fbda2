#pragma once
// The application's process set-up, the first thing its main does (and what runs the
// application's code the same way: the benchmarks, the user-interface tests).

namespace qm {

// Best called before QApplication and any other thread (the arena cap holds for the
// threads started after it):
// - caps the C library's memory arenas at two, shared by all threads: each new thread
//   would otherwise get an arena of its own, up to eight per core, each reserving
//   64 MiB of address space, and in a limited address space the GUI could no longer
//   start a thread or draw; two load a file as fast;
// - ignores SIGPIPE, so that a standard output or error whose reader has gone (quillmark
//   f | less, then less quits) fails a write instead of ending the process, windows and
//   saves with it (children start with the default action again);
// - starts every thread of Qt's global thread pool and keeps them for the life of the
//   process: Qt's raster painting splits its fills over that pool and waits for them,
//   and a pool thread that cannot start when it is needed (the address space used up
//   after a failed load) would leave the GUI thread waiting for ever.
// onPoolThread, when given, runs first on each pool thread as it starts.
void setUpProcess(void (*onPoolThread)() = nullptr);

}  // namespace qm
