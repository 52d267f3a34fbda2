// Shell's JSON and property-list results: the expected type, another type, output that
// does not parse, a failed command, and values decoded from the parsed root.
#include <gtest/gtest.h>

#include <functional>

#include "ShellFormats.h"

using namespace subprocess;
using Kind = SubprocessError::Kind;

namespace {

// Runs the script through /bin/sh -c, so the cases can use printf quoting, pipes and a trailing
// exit status.
Shell sh(const std::string& script) {
    return Shell({"/bin/sh", "-c", script});
}

// Wraps the body in an XML property list and prints it with printf '%s', so any percent sign in
// the body is printed as it is rather than read as a format. The body must not contain a single
// quote, because it sits inside the single-quoted argument.
std::string xmlPlist(const std::string& body) {
    return "printf '%s' '<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body +
           "</plist>'";
}

// What a call threw: a SubprocessError's kind and text, "parse error" for the parser's
// own error, "ok" for none.
std::string outcome(const std::function<void()>& call) {
    // The result is a single string, so one table of cases can compare success, each error kind
    // and parse failures alike.
    try {
        call();
        return "ok";
    } catch (const SubprocessError& e) {
        // Indexed by the kind's integer value, so this order must follow the order of
        // SubprocessError::Kind.
        const char* names[] = {"exitedWithNonZeroStatus", "unexpectedPropertyListObject",
                               "unexpectedJSONObject", "inputStringEncodingError",
                               "outputStringEncodingError"};
        // For example, a kind of unexpectedJSONObject with the text "array" gives
        // "unexpectedJSONObject array".
        return std::string(names[static_cast<int>(e.kind())]) + " " + e.text();
    } catch (const simdjson::simdjson_error&) {
        // Both parsers' errors map to the same string, so a case does not depend on which parser
        // read the output.
        return "parse error";
    } catch (const PropertyListParseError&) {
        return "parse error";
    }
}

TEST(ShellFormats, JSONOfTheExpectedType) {
    struct Case {
        const char* script;
        JSONType expected;
        const char* outcome;
    };
    // 18446744073709551615 is the largest unsigned 64-bit value and must still count as a number.
    // Empty output and two top-level values ('{} {}') both fail to parse. After exit 4, the
    // error's text is the command's output, "{}".
    const Case cases[] = {
        {"printf '{\"a\":[1,2]}'", JSONType::object, "ok"},
        {"printf ' [1] \\n'", JSONType::array, "ok"},
        {"printf 2.5", JSONType::number, "ok"},
        {"printf 18446744073709551615", JSONType::number, "ok"},
        {"printf null", JSONType::null, "ok"},
        {"printf '[1]'", JSONType::object, "unexpectedJSONObject array"},
        {"printf '\"x\"'", JSONType::array, "unexpectedJSONObject string"},
        {"printf true", JSONType::object, "unexpectedJSONObject boolean"},
        {"printf '{\"a\":'", JSONType::object, "parse error"},
        {"printf ''", JSONType::object, "parse error"},
        {"printf '{} {}'", JSONType::object, "parse error"},
        {"printf '{}'; exit 4", JSONType::object, "exitedWithNonZeroStatus {}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] {
                      auto shell = sh(c.script);
                      execJSON(shell, c.expected);
                  }),
                  c.outcome)
            << c.script;

    // The returned output keeps the parsed root, so "a" can still be read as the two-element array
    // from the printed JSON.
    auto shell = sh("printf '{\"a\":[1,2]}'");
    const auto output = execJSON(shell, JSONType::object);
    EXPECT_EQ(simdjson::dom::array(output.root()["a"]).size(), 2u);
    // The description is fixed: it stays the same whatever type name the error was made with.
    EXPECT_EQ(SubprocessError::unexpectedJSONObject("array").errorDescription(),
              "The JSON object could not be cast to expected type");
}

TEST(ShellFormats, PropertyListOfTheExpectedType) {
    struct Case {
        std::string script;
        plist::Type expected;
        const char* outcome;
    };
    // The trailing space in "exitedWithNonZeroStatus " separates the kind from the command's
    // output, which follows it.
    const Case cases[] = {
        {xmlPlist("<dict><key>k</key><string>v</string></dict>"), plist::Type::dictionary, "ok"},
        {xmlPlist("<array><integer>1</integer></array>"), plist::Type::array, "ok"},
        {xmlPlist("<array/>"), plist::Type::dictionary, "unexpectedPropertyListObject array"},
        {xmlPlist("<string>x</string>"), plist::Type::dictionary, "unexpectedPropertyListObject string"},
        {"printf 'no property list'", plist::Type::dictionary, "parse error"},
        {"printf ''", plist::Type::dictionary, "parse error"},
        {xmlPlist("<dict/>") + "; exit 3", plist::Type::dictionary, "exitedWithNonZeroStatus "},
    };
    for (const auto& c : cases) {
        const std::string result = outcome([&] {
            auto shell = sh(c.script);
            execPropertyList(shell, c.expected);
        });
        // A failed command's text is its output, the whole XML.
        EXPECT_EQ(result.substr(0, std::string_view(c.outcome).size()), c.outcome) << c.script;
    }

    auto shell = sh(xmlPlist("<dict><key>k</key><string>v</string></dict>"));
    EXPECT_EQ(execPropertyList(shell, plist::Type::dictionary).root()["k"].string(), "v");
    EXPECT_EQ(SubprocessError::unexpectedPropertyListObject("array").errorDescription(),
              "The property list object could not be cast to expected type");
}

// A command's output of any size reaches the parser: a list nested too deep is refused,
// with the reason, before it is read.
TEST(ShellFormats, PropertyListNestedTooDeepIsRefusedWithTheReason) {
    // Prints "<plist>" followed by one million "<array>" tags with the newlines removed. That is
    // several megabytes of output, nesting far past the 512-level limit.
    auto shell = sh("printf '<plist>'; yes '<array>' | head -n 1000000 | tr -d '\\n'");
    try {
        execPropertyList(shell, plist::Type::array);
        // Reached only if the parse succeeded instead of throwing.
        ADD_FAILURE() << "read";
    } catch (const PropertyListParseError& e) {
        EXPECT_STREQ(e.what(),
                     "The property list is not read: it is a property list whose arrays and dictionaries nest "
                     "more than 512 deep");
    }
}

TEST(ShellFormats, DecodedValues) {
    struct Version {
        std::string name;
        std::int64_t number;
    };
    const auto fromJSON = [](simdjson::dom::element root) {
        // A missing key makes the conversion throw simdjson_error, which outcome reports as "parse
        // error" in the first failing case below.
        return Version{std::string(std::string_view(root["name"])), std::int64_t(root["number"])};
    };
    auto json = sh("printf '{\"number\":7,\"name\":\"seven\"}'");
    const Version v = execDecodingJSON(json, fromJSON);
    EXPECT_EQ(v.name, "seven");
    EXPECT_EQ(v.number, 7);
    // The decoder's own error, the parser's and the exit status pass through.
    EXPECT_EQ(outcome([&] {
                  auto shell = sh("printf '{\"name\":\"x\"}'");
                  execDecodingJSON(shell, fromJSON);
              }),
              "parse error");
    EXPECT_EQ(outcome([&] {
                  auto shell = sh("printf '{'; exit 0");
                  execDecodingJSON(shell, fromJSON);
              }),
              "parse error");
    EXPECT_EQ(outcome([&] {
                  // The output would also fail to decode, yet the exit status is what gets
                  // reported: a non-zero status wins over the decoder.
                  auto shell = sh("printf '{}'; exit 1");
                  execDecodingJSON(shell, fromJSON);
              }),
              "exitedWithNonZeroStatus {}");

    auto list = sh(xmlPlist("<dict><key>name</key><string>eight</string></dict>"));
    EXPECT_EQ(execDecodingPropertyList(list, [](plist::PlistNode root) { return root["name"].string(); }),
              "eight");
    EXPECT_EQ(outcome([&] {
                  auto shell = sh("printf 'x'");
                  // This decoder cannot throw, so the error comes from parsing the output "x".
                  execDecodingPropertyList(shell, [](plist::PlistNode) { return 0; });
              }),
              "parse error");
}

}  // namespace
