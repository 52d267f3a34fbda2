// Qt copies a buffer of ours while one of our threads writes it, with nothing between
// them: a data race inside a Qt call, which a ThreadSanitizer build must report whatever
// its suppressions leave out of Qt's own code. The argument picks Qt's copy: "bytes",
// QByteArray from bytes (Qt Core); "image", QImage over a pixel buffer and copy() (Qt
// Gui, on this, the GUI thread).
#include <QByteArray>
#include <QImage>

#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    const bool image = argc > 1 && std::strcmp(argv[1], "image") == 0;
    constexpr int side = 32;
    static uchar buffer[side * side * 4];
    std::thread writer([] {
        for (int round = 0; round < 200; ++round)
            for (uchar& byte : buffer) byte = uchar(round);
    });
    qsizetype zeros = 0;
    for (int round = 0; round < 200; ++round) {
        if (image) {
            zeros += QImage(buffer, side, side, QImage::Format_ARGB32).copy().pixel(0, 0) == 0;
        } else {
            zeros += QByteArray(reinterpret_cast<const char*>(buffer), sizeof buffer).count('\0');
        }
    }
    writer.join();
    return zeros < 0;
}
