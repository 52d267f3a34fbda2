#pragma once
// The one way a text of an event (or any text of unbounded length) becomes what the
// window draws: table cells, tool tips, program names, window titles, alerts. Drawing,
// measuring and eliding cost time and memory in the length of the text, at every
// repaint, and no screen shows more than a few thousand characters of one line; the
// details window and saving keep the whole event.

#include <QString>

#include <cstddef>
#include <string_view>

namespace qm {

// Texts longer than this many bytes are cut there, before a character, and end in "…".
inline constexpr std::size_t shownTextLimit = 4096;

// The UTF-8 text s as it is drawn: whole up to shownTextLimit bytes, else cut.
QString shownText(std::string_view s);

}  // namespace qm
