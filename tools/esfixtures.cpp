// esfixtures [--shuffled-keys] [--unknown-keys] [--version10] SEED COUNT: writes COUNT
// eslogger-shaped JSON lines to standard output. By default keys stand in
// declaration order; the flags give the shapes of real captures (see LineShape).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FixtureGenerator.h"

int main(int argc, char** argv) {
    fixtures::LineShape shape;
    int arg = 1;
    // Arguments starting with "--" are read as flags up to the first one that does not start that
    // way; after that, exactly SEED and COUNT must remain.
    for (; arg < argc && std::string_view(argv[arg]).starts_with("--"); ++arg) {
        std::string_view flag = argv[arg];
        if (flag == "--shuffled-keys") shape.shuffledKeys = true;
        else if (flag == "--unknown-keys") shape.unknownKeys = true;
        else if (flag == "--version10") shape.version10 = true;
        else return std::fprintf(stderr, "esfixtures: unknown flag %s\n", argv[arg]), 2;
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: esfixtures [--shuffled-keys] [--unknown-keys] [--version10] SEED COUNT\n");
        return 2;
    }
    char* end = nullptr;
    unsigned long long seed = std::strtoull(argv[arg], &end, 10);
    // Any character after the digits makes strtoull stop early, so end does not point at the
    // terminator and the seed is rejected.
    if (*end) return std::fprintf(stderr, "esfixtures: bad seed %s\n", argv[arg]), 2;
    long long count = std::strtoll(argv[arg + 1], &end, 10);
    if (*end || count < 0) return std::fprintf(stderr, "esfixtures: bad count %s\n", argv[arg + 1]), 2;
    fixtures::FixtureGenerator gen(seed);
    std::string out;
    for (long long i = 0; i < count; ++i) {
        // With the default shape the message is encoded straight into the buffer, without the
        // separate line string that nextLine builds.
        if (shape.any()) out += gen.nextLine(shape);
        else es::appendMessage(out, gen.next());
        out += '\n';
        // Output is gathered in memory and written in blocks of a little over 1 MiB.
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // A failed final flush exits with 1, which keeps it apart from the usage errors that exit with
    // 2.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
