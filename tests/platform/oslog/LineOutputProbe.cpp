// Hands the number of lines its argument names ("line 0" ...) to standard output's
// writer and returns from main: the exit gives what waits its bound.
#include <string>

#include "LineOutput.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (long i = 0, n = std::stol(argv[1]); i < n; ++i)
        oslog::LineOutput::standardOutput().write("line " + std::to_string(i) + "\n");
    return 0;
}
