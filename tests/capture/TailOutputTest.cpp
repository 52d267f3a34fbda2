// tail's output with its standard error in it: its lines are taken out where they stand,
// whole lines at a line's start, its notices about the followed path also after the old
// file's last bytes, however the stream is cut; an event that holds such a text stays
// an event; file names quoted as tail quotes them are read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TailOutput.h"

using es::capture::TailOutput;
using Kind = TailOutput::Kind;

namespace {

// The followed path: only notices that name it are taken out, so the same notice about another
// path stays data.
const std::string path = "/tmp/d/capture.jsonl";
const std::string tail = "/usr/bin/tail: ";
// tail quotes the path in its notices, but its truncation message names the path unquoted.
const std::string named = tail + "'" + path + "'";

// One classified piece of output; the defaulted == lets EXPECT_EQ compare whole vectors of parts,
// and the text is held as an owned string.
struct Part {
    Kind kind;
    std::string text;
    friend bool operator==(const Part&, const Part&) = default;
};

// gtest uses this to print parts in failure messages, with the kind shown as its integer value.
std::ostream& operator<<(std::ostream& out, const Part& part) {
    return out << int(part.kind) << ":" << part.text;
}

// The parts of text fed in the given chunks, adjacent data joined.
std::vector<Part> split(const std::vector<std::string>& chunks) {
    // feed hands back the parts it can decide for each chunk, and end gives what is still held
    // back, such as a notice at the output's end with no line feed.
    TailOutput output("/usr/bin/tail", path);
    std::vector<Part> parts;
    // Data may come back in several pieces depending on where the chunks were cut, so neighbouring
    // data parts are merged; this makes the expected parts the same for every cutting, while two
    // notices in a row stay two parts.
    const auto take = [&](auto taken) {
        for (const auto& part : taken) {
            if (part.kind == Kind::data && !parts.empty() && parts.back().kind == Kind::data)
                parts.back().text += part.text;
            else
                parts.push_back({part.kind, std::string(part.text)});
        }
    };
    for (const auto& chunk : chunks) take(output.feed(chunk));
    // Without end, text still held back at the output's end, such as the unterminated "accessible"
    // notice, would never appear.
    take(output.end());
    return parts;
}

TEST(TailOutput, TailsLinesAreTakenOutWhereTheyStandHoweverTheStreamIsCut) {
    const std::string event = R"({"global_seq_num":1,"path":"/usr/bin/true"})";
    const std::string half = R"({"global_seq_num":2,"pa)";
    const std::string replaced = named + " has been replaced;  following new file\n";
    const std::string appeared = named + " has appeared;  following new file\n";
    const std::string gone = named + " has become inaccessible: No such file or directory\n";
    const std::string denied = named + " has become inaccessible: Permission denied\n";
    const std::string truncated = tail + path + ": file truncated\n";
    // With no line feed after it, this notice is only recognised once end is called.
    const std::string accessible = named + " has become accessible";  // the output ends in it
    const std::string complaint = tail + "cannot open '" + path + "' for reading: No such file or directory\n";
    // An event whose arguments hold a notice's text: inside the event the text follows a quote,
    // not a line start or a whole message, so it stays data.
    const std::string holdsNotice = R"({"args":[")" + named + R"( has been replaced;  following new file"]})";
    struct Case {
        const char* name;
        std::string stream;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {"events only", event + "\n" + event + "\n", {{Kind::data, event + "\n" + event + "\n"}}},
        {"a notice between lines",
         event + "\n" + replaced + event + "\n",
         {{Kind::data, event + "\n"}, {Kind::newFile, replaced}, {Kind::data, event + "\n"}}},
        {"after a whole message without its line feed",
         event + replaced + event + "\n",
         {{Kind::data, event}, {Kind::newFile, replaced}, {Kind::data, event + "\n"}}},
        {"after half a line: gone, then appeared",
         half + gone + appeared + event + "\n",
         {{Kind::data, half}, {Kind::gone, gone}, {Kind::newFile, appeared}, {Kind::data, event + "\n"}}},
        {"truncated, the name unquoted", half + truncated, {{Kind::data, half}, {Kind::newFile, truncated}}},
        {"a failure after half a line, which goes on after it",
         half + denied + "th\":1}\n",
         {{Kind::data, half}, {Kind::other, denied}, {Kind::data, "th\":1}\n"}}},
        {"complaints at a line's start", complaint + tail + "no files remaining\n",
         {{Kind::other, complaint}, {Kind::other, tail + "no files remaining\n"}}},
        {"a notice at the output's end", event + "\n" + accessible,
         {{Kind::data, event + "\n"}, {Kind::newFile, accessible}}},
        {"an event that holds a notice's text", holdsNotice + "\n" + holdsNotice + replaced,
         {{Kind::data, holdsNotice + "\n" + holdsNotice}, {Kind::newFile, replaced}}},
        {"another path's notice after bytes of the file",
         event + tail + "'/tmp/d/other' has been replaced;  following new file\n",
         {{Kind::data, event + tail + "'/tmp/d/other' has been replaced;  following new file\n"}}},
        {"half the program's name at the end", event + "\n/usr/bi", {{Kind::data, event + "\n/usr/bi"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split({c.stream}), c.parts);
        // Every two-part cut is tried; for a stream of n bytes that is n - 1 splits, and ASSERT
        // stops at the first failing cut and reports where it was.
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut)
            ASSERT_EQ(split({c.stream.substr(0, cut), c.stream.substr(cut)}), c.parts) << "cut at " << cut;
        std::vector<std::string> bytes;
        // Feeding one byte per chunk checks that each decision survives the finest possible
        // cutting.
        for (char b : c.stream) bytes.emplace_back(1, b);
        EXPECT_EQ(split(bytes), c.parts);
    }
}

// Names quoted as tail quotes them in the C locale (seen from tail itself).
TEST(TailOutput, QuotedNamesReadBackAsTheirBytes) {
    // Each pair is tail's quoted form and the bytes it stands for. For example,
    // 'd/qu'\''o'$'\t''te' joins 'd/qu', an escaped quote, 'o', an ANSI-C tab and 'te' into
    // d/qu'o, a tab, and te.
    const std::pair<std::string, std::string> cases[] = {
        {"'d/plain'", "d/plain"},
        {"d/plain", "d/plain"},
        {"'d/sp ace'", "d/sp ace"},
        {"\"d/qu'ote\"", "d/qu'ote"},
        {"'d/qu'\\''o'$'\\t''te'", "d/qu'o\tte"},
        {"'d/a'\\''b\"c'", "d/a'b\"c"},
        {"'d/nl'$'\\n''x'", "d/nl\nx"},
        {"'d/caf'$'\\303\\251'", "d/caf\xC3\xA9"},
        {"'d/bad'$'\\377'", "d/bad\xFF"},
        {"'d/dol$lar'", "d/dol$lar"},
        {"'d/back\\slash'", "d/back\\slash"},
        {"'d/col:on'", "d/col:on"},
    };
    for (const auto& [quoted, name] : cases) {
        SCOPED_TRACE(quoted);
        std::string bytes;
        std::size_t length = 0;
        // The word is read from the start of the text; length must equal the quoted form's size,
        // so the ": file truncated" after it is not consumed.
        ASSERT_TRUE(es::capture::unquoteShellWord(quoted + ": file truncated", bytes, length));
        EXPECT_EQ(bytes, name);
        EXPECT_EQ(length, quoted.size());
        // The source is built with the raw name; kindOf must still match a notice that names it in
        // quoted form.
        TailOutput output("/usr/bin/tail", name);
        EXPECT_EQ(output.kindOf(quoted + " has been replaced;  following new file"), Kind::newFile);
        // A notice one character short is not recognised, so the whole notice text must match.
        EXPECT_EQ(output.kindOf(quoted + " has been replaced;  following new fil"), Kind::other);
    }
}

}  // namespace
