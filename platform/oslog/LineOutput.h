#pragma once
// The lines the process writes on its standard output and standard error (the logging
// facade's lines, the events view's error reports, the unified log, Qt's messages). A
// writer of a line never waits for the output: a pipe that nobody reads or a paused
// terminal holds up no source, no stop and no end of the process.
//
// Each output has a thread of its own, started with its first line, that writes the
// lines handed over in the order they came. While the output takes nothing, they wait in
// memory up to a bound (1 MiB); lines that do not fit are left out and counted, and one
// line "(N lines left out: standard output was not read in time)" stands in their place,
// written once a line fits again or, when none comes, once the output has drained. What
// cannot be written at all (its reader has gone) is dropped. When the process exits,
// what still waits has at most a second to be written, then goes with it; a line written
// during that second (by what the exit runs after the drain) is written before its
// writer goes on, within what is left of the second. While no thread
// can be started, each line is written at once as far as the output takes it without
// waiting, and the rest waits for a later line.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace oslog {

class LineOutput {
public:
    static constexpr std::size_t defaultLimit = std::size_t(1) << 20;
    static constexpr std::chrono::milliseconds exitBound{1000};

    // Writes to fd, which must stay open while its thread may write; name names the
    // output in the line about left-out lines; at most limit bytes wait.
    LineOutput(int fd, std::string name, std::size_t limit = defaultLimit);
    // Waits until its thread has ended: it has written what waits, or a write failed.
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // The process's own: file descriptors 1 and 2, never destroyed. Their threads lose
    // what waits at a fork (the parent writes it), and the child starts its own.
    static LineOutput& standardOutput();
    static LineOutput& standardError();

    // Hands over a line (with its line feed), from any thread; never waits for the output.
    // A line that does not fit, also for want of memory, is counted as left out.
    void write(std::string_view line) noexcept;

    // Waits until nothing waits any more (the count of left-out lines included) or
    // bound has passed; true when nothing waits. For the end of the process, and for
    // tests that read the output.
    bool drain(std::chrono::milliseconds bound);
    // Both standard outputs, within one bound: what exit does, and what a process that
    // ends with _exit does first. From then on, lines written wait for the output within
    // the same bound.
    static void drainStandardOutputs(std::chrono::milliseconds bound = exitBound);

private:
    struct State;
    struct Standard;
    std::shared_ptr<State> state_;
};

}  // namespace oslog
