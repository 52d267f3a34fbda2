// Races between Qt and our threads with nothing between them, which a ThreadSanitizer
// build must report whatever its suppressions leave out of Qt's own code. The argument
// picks one. Qt copies a buffer of ours while one of our threads writes it: "bytes",
// QByteArray from bytes (Qt Core); "image", QImage over a pixel buffer and copy() (Qt
// Gui, on this, the GUI thread). "handover": one of our threads makes a QByteArray and
// hands its bytes over through a relaxed atomic, and this thread reads them (the access
// the sanitizer sees on the other side is the allocation inside Qt).
#include <QByteArray>
#include <QImage>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

int handover() {
    std::unique_ptr<QByteArray> made;
    std::atomic<const char*> handed{nullptr};
    std::thread maker([&] {
        made = std::make_unique<QByteArray>(64, 'x');
        handed.store(made->constData(), std::memory_order_relaxed);
    });
    const char* bytes;
    while (!(bytes = handed.load(std::memory_order_relaxed))) std::this_thread::yield();
    int xs = 0;
    for (int i = 0; i < 64; ++i) xs += bytes[i] == 'x';
    maker.join();
    return xs == 64 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "handover") == 0) return handover();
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
