#pragma once
// tail's output with its standard error on the same pipe: the followed file's bytes, and
// tail's own lines among them exactly where tail wrote them. tail writes out every byte
// of the file it has read before it writes a line of its own, so its line stands where
// the file stood: at the start of a line, or right after the file's last bytes when these
// do not end in a line feed.
//
// A line of tail's begins with its program name and ": ". At the start of a line of the
// stream every such line is tail's (a line of the file holds an event, which begins with
// "{"). After bytes of the file, only the exact texts that tail writes about the followed
// path while it follows it are tail's (a valid event line ends in "}", never in one of
// them); the path is recognised however tail quotes it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace es::capture {

class TailOutput {
public:
    enum class Kind : unsigned char {
        data,     // bytes of the followed file
        newFile,  // tail reads the followed path again from its first byte: the file was
                  // replaced, has appeared or become accessible again, or was truncated
        gone,     // the followed path no longer names a file: the file was moved away or removed
        other,    // any other line of tail's (a complaint, a warning)
    };
    struct Part {
        Kind kind;
        std::string_view text;  // a line of tail's with its line feed (none at the output's end)
    };

    // program: tail's first argument, as its lines name it; path: the followed path as
    // tail was given it.
    TailOutput(std::string_view program, std::string path);

    // The parts of the next chunk of output, in order; valid until the next call. Bytes
    // that may begin a line of tail's are held until their line ends.
    std::span<const Part> feed(std::string_view chunk);
    // The parts of what is held when the output has ended.
    std::span<const Part> end();

    // What a line of tail's is, given its text after the program name and ": " (no line
    // feed); other when it is none of the texts about the followed path.
    Kind kindOf(std::string_view message) const;

private:
    // The texts tail writes about the followed path while following it: before, the path
    // as tail quotes it, after; then, with rest, an error text of its own.
    struct Form {
        std::string_view before, after;
        bool rest;
        Kind kind;
    };
    static const Form forms[];

    // A form's kind when message is that form, else data.
    Kind formOf(std::string_view message) const;
    void add(Kind kind, std::string_view text);
    // Scans text from its start; the bytes at its end that may begin a line of tail's
    // are kept in held_.
    void scan(std::string_view text);
    // One line of the stream (the part of it not passed on yet), with its line feed when
    // terminated.
    void line(std::string_view text, bool terminated);

    std::string prefix_;  // "PROGRAM: "
    std::string path_;
    std::vector<Part> parts_;
    std::string held_;  // the end of the current line, from where a line of tail's may begin
    bool heldHasPrefix_ = false;  // held_ begins with the prefix: judged when its line ends
    bool lineBegun_ = false;  // bytes of the current line of the stream were passed on as data
    std::string joined_;  // held_ with (part of) the next chunk, as the parts see it
};

// The bytes a shell word stands for, as tail quotes a file name ('a b', "it's",
// 'x'$'\n''y', or a bare a/b): whether text begins with such a word, and its length.
bool unquoteShellWord(std::string_view text, std::string& bytes, std::size_t& length);

}  // namespace es::capture
