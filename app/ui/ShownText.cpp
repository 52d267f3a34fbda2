/*
 * Turns UTF-8 text into the drawn QString; longer texts are cut before a character, stepping back
 * over continuation bytes.
 */
#include "ShownText.h"

namespace qm {

QString shownText(std::string_view s) {
    if (s.size() <= shownTextLimit) return QString::fromUtf8(s.data(), qsizetype(s.size()));
    std::size_t cut = shownTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return QString::fromUtf8(s.data(), qsizetype(cut)) + QChar(0x2026);
}

}  // namespace qm
