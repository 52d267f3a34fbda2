// Whole messages: the envelope's keys, the event object's coding, and a round trip
// of every event kind made by the fixture generator.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ESMessage.h"
#include "EventCoding.h"
#include "FixtureGenerator.h"
#include "ModelFixtures.h"

using namespace es;
using Kind = DecodeFailure::Kind;

namespace {

// A message in declaration order; the parts are replaced by the cases below.
struct Parts {
    // Only head lacks a leading comma, and every later part begins with its own. Setting any later
    // part to "" therefore drops that member and still leaves a well-formed object. Cases that add
    // members before head must end them with a comma of their own, as the unknown-keys case does.
    std::string head = R"("schema_version":1,"version":7,"time":"2023-05-01T10:00:00.123456Z","mach_time":99)";
    std::string thread = R"(,"thread":{"thread_id":5})";
    std::string seq = R"(,"seq_num":3,"global_seq_num":10)";
    std::string action = R"(,"action_type":1,"action":{"result":{"result_type":0,"result":{"auth":0}}})";
    std::string deadline = R"(,"deadline":7)";
    std::string type = R"(,"event_type":15)";
    std::string event = R"(,"event":{"exit":{"stat":0}})";
    std::string process = R"(,"process":)" + fixtures::process();

    // With the default parts this is the exact text encodeMessage writes back. The defaults must
    // therefore keep the encoder's key order and spelling, or every round trip below fails.
    std::string text() const { return "{" + head + thread + seq + action + deadline + type + event + process + "}"; }
};

// Takes a plain function pointer, so only captureless lambdas fit. Each call edits a fresh default
// Parts, so no case can leak an edit into another.
Parts with(void (*edit)(Parts&)) {
    Parts p;
    edit(p);
    return p;
}

}  // namespace

// The byte-for-byte comparison proves the decoder kept every member the encoder writes, in the
// same order. The key and number checks come straight from the defaults: the exit event and
// global_seq_num 10.
TEST(Message, RoundTripsTheFullForm) {
    std::string text = Parts{}.text();
    auto d = decodeMessage(text);
    // The assert stops the test before value() is read on a failed decode.
    ASSERT_TRUE(d.ok()) << d.failure().pathText() << ": " << d.failure().description;
    EXPECT_EQ(encodeMessage(d.value()), text);
    EXPECT_EQ(d.value().event.key(), "exit");
    EXPECT_EQ(d.value().global_seq_num, 10);
}

TEST(Message, Decodes) {
    struct Case {
        const char* name;
        std::string text;
        // Cases the decoder normalises give their expected form here. A null thread or deadline is
        // dropped, unread action keys vanish, and settime given null or a number is written as {}.
        std::string encoded;  // empty: same as text
    } cases[] = {
        {"without thread and deadline", with([](Parts& p) { p.thread = p.deadline = ""; }).text(), ""},
        {"thread and deadline null",
         with([](Parts& p) { p.thread = R"(,"thread":null)"; p.deadline = R"(,"deadline":null)"; }).text(),
         with([](Parts& p) { p.thread = p.deadline = ""; }).text()},
        {"empty action", with([](Parts& p) { p.action = R"(,"action_type":0,"action":{})"; }).text(), ""},
        {"action with other keys only", with([](Parts& p) { p.action = R"(,"action_type":0,"action":{"x":1})"; }).text(),
         with([](Parts& p) { p.action = R"(,"action_type":0,"action":{})"; }).text()},
        {"event type and event disagree", with([](Parts& p) { p.type = R"(,"event_type":9)"; }).text(), ""},
        {"last event type", with([](Parts& p) { p.type = R"(,"event_type":146)"; }).text(), ""},
        {"unknown keys at top and in event",
         with([](Parts& p) { p.head = R"("zzz":[1,{"a":null}],)" + p.head; p.event = R"(,"event":{"x":1,"exit":{"stat":0}})"; }).text(),
         Parts{}.text()},
        {"settime takes null", with([](Parts& p) { p.event = R"(,"event":{"settime":null})"; }).text(),
         with([](Parts& p) { p.event = R"(,"event":{"settime":{}})"; }).text()},
        {"settime takes a number", with([](Parts& p) { p.event = R"(,"event":{"settime":5})"; }).text(),
         with([](Parts& p) { p.event = R"(,"event":{"settime":{}})"; }).text()},
        {"cs_invalidated takes an object", with([](Parts& p) { p.event = R"(,"event":{"cs_invalidated":{"x":1}})"; }).text(),
         with([](Parts& p) { p.event = R"(,"event":{"cs_invalidated":{}})"; }).text()},
        {"flow message",
         with([](Parts& p) {
             // An event_type of 90210 decodes and re-encodes unchanged here, while Failures below
             // refuses 147 at event_type.
             p.thread = p.deadline = "";
             p.type = R"(,"event_type":90210)";
             p.process = R"(,"process":)" + fixtures::process(9, "/usr/bin/curl", R"(,"signing_id":"com.apple.curl")");
         }).text(),
         ""},
    };
    // Each case must decode, then encode either to its own text or, when encoded is set, to that
    // normalised form.
    for (const auto& c : cases) {
        auto d = decodeMessage(c.text);
        ASSERT_TRUE(d.ok()) << c.name << ": " << d.failure().pathText() << " " << d.failure().description;
        EXPECT_EQ(encodeMessage(d.value()), c.encoded.empty() ? c.text : c.encoded) << c.name;
    }
}

// The decoder keeps event_type and the event as they come, without checking one against the other.
// Here event_type 9 reads as NOTIFY_EXEC while the event stays exit with its own tag, 7.
TEST(Message, EventTypeIsNotComparedWithTheEvent) {
    auto d = decodeMessage(with([](Parts& p) { p.type = R"(,"event_type":9)"; }).text());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value().event_type, EventType::ES_EVENT_TYPE_NOTIFY_EXEC);
    EXPECT_EQ(d.value().event.key(), "exit");
    EXPECT_EQ(d.value().event.tag(), 7u);
}

// Each case gives the failure kind and the dotted path pathText reports for it. A path of "-"
// stands for the document as a whole: null, an array, or text cut off at 200 bytes.
TEST(Message, Failures) {
    struct Case {
        std::string text;
        Kind kind;
        std::string path;
    } cases[] = {
        {with([](Parts& p) { p.action = R"(,"action_type":1)"; }).text(), Kind::missingKey, "action"},
        {with([](Parts& p) { p.action = R"(,"action_type":1,"action":null)"; }).text(), Kind::missingValue, "action"},
        {with([](Parts& p) { p.action = R"(,"action_type":2,"action":{})"; }).text(), Kind::corruptedData, "action_type"},
        {with([](Parts& p) { p.type = R"(,"event_type":147)"; }).text(), Kind::corruptedData, "event_type"},
        // a bad event type stops the decode before the event is read
        {with([](Parts& p) { p.type = R"(,"event_type":-1)"; p.event = R"(,"event":{})"; }).text(), Kind::corruptedData, "event_type"},
        {with([](Parts& p) { p.head = R"("schema_version":1,"version":7,"mach_time":99)"; p.process = ""; }).text(),
         Kind::missingKey, "time"},
        {with([](Parts& p) { p.thread = R"(,"thread":{})"; p.seq = R"(,"global_seq_num":10)"; }).text(), Kind::missingKey,
         "thread.thread_id"},
        {with([](Parts& p) { p.event = ""; }).text(), Kind::missingKey, "event"},
        {with([](Parts& p) { p.event = R"(,"event":{})"; }).text(), Kind::missingKey, "event"},
        {with([](Parts& p) { p.event = R"(,"event":{"x":{}})"; }).text(), Kind::missingKey, "event"},
        {with([](Parts& p) { p.event = R"(,"event":{"EXIT":{"stat":0}})"; }).text(), Kind::missingKey, "event"},
        {with([](Parts& p) { p.event = R"(,"event":[])"; }).text(), Kind::wrongType, "event"},
        {with([](Parts& p) { p.event = R"(,"event":{"exec":null})"; }).text(), Kind::missingValue, "event.exec"},
        {with([](Parts& p) { p.event = R"(,"event":{"exit":{}})"; }).text(), Kind::missingKey, "event.exit.stat"},
        {with([](Parts& p) { p.process = R"(,"process":{"audit_token":{"asid":1}})"; }).text(), Kind::missingKey,
         "process.audit_token.pidversion"},
        {"null", Kind::missingValue, "-"},
        {"[]", Kind::wrongType, "-"},
        {Parts{}.text().substr(0, 200), Kind::corruptedData, "-"},
    };
    // The ASSERT_FALSE keeps failure() from being read on a message that decoded.
    for (const auto& c : cases) {
        auto d = decodeMessage(c.text);
        ASSERT_FALSE(d.ok()) << c.text;
        EXPECT_EQ(d.failure().kind, c.kind) << c.text << "\n" << d.failure().description;
        EXPECT_EQ(d.failure().pathText(), c.path) << c.text;
    }
}

// Seed 11 makes the 2000 lines the same on every run. Each line must decode and re-encode to
// exactly itself.
TEST(Message, EveryEventKindFromTheGeneratorRoundTrips) {
    fixtures::FixtureGenerator gen(11);
    std::set<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
        std::string line = gen.nextLine();
        auto d = decodeMessage(line);
        ASSERT_TRUE(d.ok()) << line << "\n" << d.failure().pathText() << ": " << d.failure().description;
        ASSERT_EQ(encodeMessage(d.value()), line);
        keys.insert(std::string(d.value().event.key()));
        // the generator writes the type that belongs to the event
        EXPECT_EQ(shortName(d.value().event_type), d.value().event.key());
    }
    // This holds only if the generator produces every event kind within 2000 lines. Otherwise the
    // set of keys seen falls short of caseCount.
    EXPECT_EQ(keys.size(), ESEvent::caseCount);
}

// Lines are first read straight from their text; whatever that read accepts must
// decode to what the full parse gives, and whatever it refuses must still decode.
namespace {
// Compares decodeMessage, which reads straight from the text, with decodeParsedJSON, which builds
// the full tree. On success the two encodings must match. On failure the kind and path must match,
// but the description text need not.
void expectSameAsFullParse(const std::string& text) {
    auto quick = decodeMessage(text);
    auto full = decodeParsedJSON<ESMessage>(text);
    ASSERT_EQ(quick.ok(), full.ok()) << text;
    if (quick.ok()) {
        EXPECT_EQ(encodeMessage(quick.value()), encodeMessage(full.value())) << text;
    } else {
        EXPECT_EQ(quick.failure().kind, full.failure().kind) << text;
        EXPECT_EQ(quick.failure().pathText(), full.failure().pathText()) << text;
    }
}
}  // namespace

TEST(Message, ReadingStraightFromTheTextAgreesWithTheFullParse) {
    // Replaces only the first occurrence of from in the default text; EXPECT_NE records a case
    // whose anchor text is missing.
    auto edit = [](std::string from, std::string to) {
        std::string text = Parts{}.text();
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The number cases (-0, 99.0, 1e2, a value past 64 bits, a quoted "99") and the 40- and
    // 5000-deep nestings need not decode. Both readers must only agree on whether they do and, if
    // not, on the kind and path.
    const std::string cases[] = {
        Parts{}.text(),
        encodeMessage(decodeMessage(Parts{}.text()).value(), true),  // indented
        edit(R"("thread_id":5)", R"("thread\u005fid":5)"),          // escaped spelling of a key
        edit(R"("exit":)", R"("ex\u0069t":)"),                      // ... and of the event key
        edit(R"("seq_num":3)", R"("seq_num":3,"seq_num":4)"),        // repeated key: the first counts
        edit(R"("exit":{"stat":0})", R"("exit":{"stat":0},"exec":{})"),
        edit(R"("mach_time":99)", R"("mach_time":99,"mach_timer":1,"mach":2)"),
        edit(R"("mach_time":99)", R"("mach_time":-0)"),
        edit(R"("mach_time":99)", R"("mach_time":99.0)"),
        edit(R"("mach_time":99)", R"("mach_time":1e2)"),
        edit(R"("mach_time":99)", R"("mach_time":99999999999999999999)"),
        edit(R"("mach_time":99)", R"("mach_time":"99")"),
        edit(R"("deadline":7)", R"("deadline":null)"),
        edit(R"("event_type":15)", R"("event_type":null)"),
        edit(R"("event_type":15)", R"("event_type":200)"),
        edit(R"("2023-05-01T10:00:00.123456Z")", R"("2023\"05\u00e9\ud800")"),
        // strings read straight from the text up to their quote, or unescaped: empty, long,
        // an escape past the first words, an escape just before the quote
        edit(R"("ABCDE12345")", R"("")"),
        edit(R"("com.example.zsh")", R"("com.example.zsh.with.a.name.longer.than.a.few.words.of.eight.bytes")"),
        edit(R"("3f2a9c0e1b7d44f6a8e2c5b9d0f1e3a7c6b5d4e2")", R"("3f2a9c0e1b7d44f6a8e2c5b9\u00e9/\"")"),
        edit(R"("com.example.zsh")", R"("com.example.zsh\\")"),
        edit(R"({"exit":{"stat":0}})", R"({"settime":null})"),
        edit(R"({"exit":{"stat":0}})", R"({"settime":{"a":1}})"),
        // members the model does not read, at every level and of every kind
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":[1,{"a":[null,true,false,"x\u00e9",-1.5e3]}])"),
        edit(R"("thread_id":5)", R"("zz":{},"thread_id":5,"zz":[])"),
        edit(R"({"exit":{"stat":0}})", R"({"x":1,"exit":{"zz":"a","stat":0},"exec":null})"),
        edit(R"({"exit":{"stat":0}})", R"({"settime":[1,{"a":2}]})"),
        edit(R"({"exit":{"stat":0}})", R"({"cs_invalidated":"x"})"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":)" + std::string(40, '[') + std::string(40, ']')),
        // ... and malformed ones, which the full parse refuses
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":[1,,2])"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":[1,2,])"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":{"a":1,})"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":{"a"})"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":{"a":1 "b":2})"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":tru)"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":nul)"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":falsey)"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":"\x")"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":{"\q":1})"),
        edit(R"("mach_time":99)", "\"mach_time\":99,\"zz\":\"a\x01\""),
        edit(R"("mach_time":99)", "\"mach_time\":99,\"z\x01\":1"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":01)"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":-)"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":1e400)"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":18446744073709551616)"),
        edit(R"("mach_time":99)", R"("mach_time":99,"zz":)" + std::string(5000, '[') + std::string(5000, ']')),
        edit(R"({"exit":{"stat":0}})", R"({"settime":[1,]})"),
        edit(R"({"exit":{"stat":0}})", R"({"exit":{"stat":0,"zz":[}})"),
        // audit tokens as arrays, well-formed or not
        edit(fixtures::token(42), "[501,501,20,501,20,42,100001,1234]"),
        edit(fixtures::token(42), "[501,501,20,501,20,42,100001]"),
        edit(fixtures::token(42), "[501,501,20,501,20,42,100001,1234,5]"),
        edit(fixtures::token(42), "[501,501,20,501,20,42,100001,null]"),
        edit(fixtures::token(42), "[501,501,20,501,20,42,100001,1.0]"),
        edit(fixtures::token(42), "[501,501,20,501,20,42,100001,]"),
        Parts{}.text() + " x",
        Parts{}.text() + "}",
        Parts{}.text() + " \n ",
        " " + Parts{}.text(),
    };
    // Each fixed case goes through both readers in turn.
    for (const auto& text : cases) expectSameAsFullParse(text);

    // Lines of every shape, and damaged copies of them, one of every event kind.
    const fixtures::LineShape shapes[] = {
        {},
        {.shuffledKeys = true},
        {.reversedKeys = true},
        {.unknownKeys = true},
        {.shuffledKeys = true, .unknownKeys = true, .version10 = true},
    };
    // The fixed seed makes every damaged copy the same on each run, so a disagreement can be
    // reproduced.
    std::mt19937 random(5);
    // The bytes inserted are JSON's structural characters, a quote, a backslash, a space, the
    // starts of numbers and literals, a control byte and a lone UTF-8 lead byte.
    const std::string inserts = "{}[],:\"\\ 0-.etn\x01\xc3";
    // Each shape gets its own seed, 5 + shape, and caseCount lines.
    for (std::size_t shape = 0; shape < std::size(shapes); ++shape) {
        fixtures::FixtureGenerator gen(5 + shape);
        for (std::size_t tag = 0; tag < ESEvent::caseCount; ++tag) {
            const std::string line = gen.nextLine(shapes[shape]);
            expectSameAsFullParse(line);
            for (int i = 0; i < 40; ++i) {
                std::string text = line;
                // The position is drawn over the whole line. i % 4 cycles through delete, insert,
                // replace and swap, so each line gets ten of each kind of damage. A swap at the
                // last byte does nothing.
                std::size_t at = random() % text.size();
                switch (i % 4) {
                    case 0: text.erase(at, 1); break;
                    case 1: text.insert(at, 1, inserts[random() % inserts.size()]); break;
                    case 2: text[at] = inserts[random() % inserts.size()]; break;
                    case 3: if (at + 1 < text.size()) std::swap(text[at], text[at + 1]); break;
                }
                expectSameAsFullParse(text);
            }
        }
    }
}

// Lines as eslogger writes them: keys in orders of their own, keys the model does
// not read, and (version 10) audit tokens as arrays. Each decodes to what its twin
// in declaration order decodes to, and encodes as that twin.
TEST(Message, LinesOfEveryShapeDecodeAsTheirDeclarationOrderTwin) {
    // There is no plain shape here, because the twin is always the plain line.
    const fixtures::LineShape shapes[] = {
        {.shuffledKeys = true},
        {.reversedKeys = true},
        {.unknownKeys = true},
        {.version10 = true},
        {.shuffledKeys = true, .unknownKeys = true, .version10 = true},
    };
    for (const auto& shape : shapes) {
        // Both generators start from seed 21. The test relies on the i-th line of each being the
        // same message, differing only in shape.
        fixtures::FixtureGenerator plain(21), shaped(21);
        for (int i = 0; i < 300; ++i) {  // every event kind, then common ones
            const std::string twin = plain.nextLine();
            const std::string line = shaped.nextLine(shape);
            auto d = decodeMessage(line);
            ASSERT_TRUE(d.ok()) << line << "\n" << d.failure().pathText() << ": " << d.failure().description;
            // A version-10 line must carry its audit token as an array. Setting version back to 7,
            // the version of the plain twin, lets the encodings be compared.
            if (shape.version10) {
                EXPECT_EQ(d.value().version, 10);
                EXPECT_NE(line.find(R"("audit_token":[)"), std::string::npos);
                d.value().version = 7;
            }
            ASSERT_EQ(encodeMessage(d.value()), twin) << line;
        }
    }
}

// Tags follow the order of eventKeys. exec is tag 0, get_task_name 52, networkflow 100, and
// cs_invalidated is last at 102 of 103.
TEST(EventSumType, TagsAndKeys) {
    EXPECT_EQ(ESEvent::caseCount, 103u);
    EXPECT_EQ(eventKeys.front(), "exec");
    EXPECT_EQ(eventKeys[52], "get_task_name");
    EXPECT_EQ(eventKeys[100], "networkflow");
    EXPECT_EQ(eventKeys.back(), "cs_invalidated");
    EXPECT_EQ(eventTagOfKey("get_task"), 8u);
    // Key lookup is case-sensitive, so "Exec" finds no tag.
    EXPECT_FALSE(eventTagOfKey("Exec").has_value());
    // same shape, different case
    ESEvent named{ESEvent_get_task_name{}};
    EXPECT_EQ(named.tag(), 52u);
    EXPECT_EQ(named.get<ESEvent_get_task>(), nullptr);
    ESEvent invalidated{ESEvent_cs_invalidated{}};
    // A copy keeps the case of its source, and so its key.
    ESEvent copy = invalidated;
    EXPECT_EQ(copy.key(), "cs_invalidated");
    // every event key is the short name of at least one event type
    std::set<std::string> shortNames;
    // Collects the short name of every event type. Each event key must be among them, or no
    // event_type could ever name that event.
    for (const auto& c : allEventTypeCases) shortNames.insert(shortName(EventType(c.raw)));
    for (auto key : eventKeys) EXPECT_TRUE(shortNames.count(std::string(key))) << key;
}
