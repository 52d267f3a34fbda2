/*
 * Reads a command's output as JSON or as a property list and checks the type of its root. execJSON
 * and execPropertyList run the command through Shell::exec, parse the bytes, and throw a
 * SubprocessError when the root's type is not the expected one; that error carries the actual
 * type's name from describe. A parse failure throws from the parser instead.
 */
#include "ShellFormats.h"

#include <array>

namespace subprocess {

std::string_view describe(JSONType type) {
    static constexpr std::array<std::string_view, 6> names = {"object", "array",   "string",
                                                              "number", "boolean", "null"};
    // The enumerator's value is the index, so this array must follow JSONType's declaration order.
    return names[static_cast<std::size_t>(type)];
}

std::string_view describe(plist::Type type) {
    static constexpr std::array<std::string_view, 10> names = {
        "none", "boolean", "integer", "real", "string", "array", "dictionary", "data", "date", "other"};
    return names[static_cast<std::size_t>(type)];
}

// The parser is kept on the heap because root_ refers into the parser's storage, so root_ stays
// valid when a JSONOutput is moved; value() throws simdjson_error on bytes that do not parse.
JSONOutput::JSONOutput(const Bytes& bytes)
    : parser_(std::make_unique<simdjson::dom::parser>()),
      root_(parser_->parse(simdjson::padded_string(bytes)).value()) {}

JSONType JSONOutput::type() const {
    using simdjson::dom::element_type;
    switch (root_.type()) {
        case element_type::OBJECT: return JSONType::object;
        case element_type::ARRAY: return JSONType::array;
        case element_type::STRING: return JSONType::string;
        // Signed, unsigned and floating numbers all report as number.
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE: return JSONType::number;
        case element_type::BOOL: return JSONType::boolean;
        case element_type::NULL_VALUE: break;
    }
    return JSONType::null;
}

JSONOutput execJSON(Shell& shell, JSONType expected, std::optional<Subprocess::Input> input,
                    Shell::OutputOptions options) {
    JSONOutput output(shell.exec(std::move(input), options));
    if (output.type() != expected)
        throw SubprocessError::unexpectedJSONObject(std::string(describe(output.type())));
    return output;
}

plist::Plist parsePropertyList(const Bytes& bytes) {
    std::string why;
    // why is left empty unless parse refuses the list before reading it; an empty why gives the
    // generic message.
    auto list = plist::Plist::parse(bytes, &why);
    if (!list) throw PropertyListParseError(why);
    return std::move(*list);
}

plist::Plist execPropertyList(Shell& shell, plist::Type expected, std::optional<Subprocess::Input> input,
                              Shell::OutputOptions options) {
    auto list = parsePropertyList(shell.exec(std::move(input), options));
    if (const auto actual = list.root().type(); actual != expected)
        throw SubprocessError::unexpectedPropertyListObject(std::string(describe(actual)));
    return list;
}

}  // namespace subprocess
