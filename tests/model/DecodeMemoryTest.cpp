// Decoding a line when memory runs out at any one allocation: the decode either gives
// the message or throws std::bad_alloc (never a false "not valid JSON"), and the same
// thread then decodes the line again in full.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>

#include "ESMessage.h"
#include "FailingAllocation.h"
#include "FixtureGenerator.h"

namespace {

struct Outcome {
    bool failed = false;  // the armed allocation was reached
    std::string wrong;    // what went wrong, empty when nothing did
};

// On a thread of its own, so that its parsers start with no memory, as a reader's do.
Outcome decodeFailingAt(const std::string& line, std::int64_t seq, long succeeding) {
    Outcome outcome;
    std::thread([&] {
        {
            const failalloc::OnThisThread failing(succeeding);
            try {
                const es::Decoded<es::ESMessage> decoded = es::decodeMessage(line);
                if (!decoded) outcome.wrong = "failed as " + decoded.failure().description;
                else if (decoded->global_seq_num != seq) outcome.wrong = "decoded the wrong number";
            } catch (const std::bad_alloc&) {
            }
            outcome.failed = failing.failed();
        }
        const es::Decoded<es::ESMessage> again = es::decodeMessage(line);
        if (!again || again->global_seq_num != seq) outcome.wrong += " / not decoded again";
    }).join();
    return outcome;
}

TEST(DecodeMemory, EveryAllocationOfADecodeFailsCleanly) {
    fixtures::FixtureGenerator generator(5);
    const es::ESMessage message = generator.next();
    const std::string compact = es::encodeMessage(message);
    struct Case {
        const char* shape;
        std::string line;
    };
    // An escaped key is left to the tree parser; the rest is read straight from the text,
    // an escaped string unescaped into room of the decoder's own.
    auto escape = [&](std::string_view from, std::string_view to) {
        std::string line = compact;
        const std::size_t at = line.find(from);
        if (at == std::string::npos) ADD_FAILURE() << "no " << from;
        else line.replace(at, from.size(), to);
        return line;
    };
    const Case cases[] = {
        {"read from the text", generator.shapeLine(compact, {.shuffledKeys = true, .unknownKeys = true})},
        {"an escaped string read from the text", escape("\"time\":\"2", "\"time\":\"\\u0032")},
        {"parsed as a tree", escape("\"seq_num\"", "\"seq_n\\u0075m\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        long succeeding = 0;
        for (Outcome outcome; (outcome = decodeFailingAt(c.line, message.global_seq_num, succeeding)).failed; ++succeeding)
            ASSERT_EQ(outcome.wrong, "") << "allocation " << succeeding;
        EXPECT_GT(succeeding, 2);  // the sweep reached the parsers' own buffers
    }
}

}  // namespace
