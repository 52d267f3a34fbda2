// Hands the number of lines its first argument names ("line 0" ...) to standard output's
// writer and returns from main: the exit gives what waits its bound. A second argument
// names lines more that the exit writes after its drain, from a handler registered
// before the first line (as a library's own exit work is).
#include <cstdlib>
#include <string>

#include "LineOutput.h"

namespace {

long first = 0, late = 0;

void write(long from, long to) {
    for (long i = from; i < to; ++i) oslog::LineOutput::standardOutput().write("line " + std::to_string(i) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    first = std::stol(argv[1]);
    late = argc == 3 ? std::stol(argv[2]) : 0;
    if (late > 0) std::atexit([] { write(first, first + late); });
    write(0, first);
    return 0;
}
