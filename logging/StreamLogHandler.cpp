/*
 * Turns log messages into single text lines and writes them to a C stream or, for standard output
 * and standard error, to the process's LineOutput. StdioOutputStream picks its LineOutput once,
 * when it is built, by comparing the FILE pointer. StreamLogHandler keeps its own metadata
 * together with a rendering of it, which is redone on every change. A log call with no provided
 * metadata and no metadata of its own reuses that rendering; any other call merges the three
 * sources and renders the result.
 */
#include "StreamLogHandler.h"

#include <ctime>

#include "LineOutput.h"
#include "LoggingSystem.h"

namespace logging {

namespace {

// Entries sorted by key as key=value, joined by one blank; nothing for no entries.
std::optional<std::string> prettify(const Logger::Metadata& metadata) {
    // No entries gives nullopt rather than an empty string, so log leaves out the blank before the
    // metadata.
    if (metadata.empty()) return std::nullopt;
    std::string out;
    for (const auto& [key, value] : metadata) {  // std::map: already in key order
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        out += value.description();
    }
    return out;
}

// Current local time in whole seconds, e.g. 2026-12-08T07:15:02+0100.
std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a tm of its own, so threads that log at the same time never share one
    // result.
    localtime_r(&now, &local);
    char buffer[255] = {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local);
    return buffer;
}

}  // namespace

const StdioOutputStream& StdioOutputStream::standardOutput() {
    static const StdioOutputStream stream(stdout, FlushMode::always);
    return stream;
}

const StdioOutputStream& StdioOutputStream::standardError() {
    static const StdioOutputStream stream(stderr, FlushMode::always);
    return stream;
}

// Any FILE other than stdout or stderr gets a null lines_ and is written directly.
StdioOutputStream::StdioOutputStream(std::FILE* file, FlushMode flushMode)
    : file_(file),
      flushMode_(flushMode),
      lines_(file == stdout   ? &oslog::LineOutput::standardOutput()
             : file == stderr ? &oslog::LineOutput::standardError()
                              : nullptr) {}

void StdioOutputStream::write(std::string_view text) const {
    // LineOutput does its own ordering, so for these streams flushMode_ and the FILE lock play no
    // part.
    if (lines_) return lines_->write(text);
    // The lock covers both the fwrite and the fflush, so no other thread's text can land between
    // them.
    flockfile(file_);
    std::fwrite(text.data(), 1, text.size(), file_);
    if (flushMode_ == FlushMode::always) std::fflush(file_);
    funlockfile(file_);
}

StreamLogHandler::StreamLogHandler(StdioOutputStream stream, std::string label,
                                   std::optional<MetadataProvider> provider)
    : stream_(stream), label_(std::move(label)), metadataProvider_(std::move(provider)) {}

StreamLogHandler StreamLogHandler::standardOutput(std::string label) {
    return standardOutput(std::move(label), LoggingSystem::metadataProvider());
}

StreamLogHandler StreamLogHandler::standardOutput(std::string label,
                                                  std::optional<MetadataProvider> provider) {
    return {StdioOutputStream::standardOutput(), std::move(label), std::move(provider)};
}

StreamLogHandler StreamLogHandler::standardError(std::string label) {
    return standardError(std::move(label), LoggingSystem::metadataProvider());
}

StreamLogHandler StreamLogHandler::standardError(std::string label,
                                                 std::optional<MetadataProvider> provider) {
    return {StdioOutputStream::standardError(), std::move(label), std::move(provider)};
}

std::unique_ptr<LogHandler> StreamLogHandler::clone() const {
    return std::make_unique<StreamLogHandler>(*this);
}

std::optional<Logger::MetadataValue> StreamLogHandler::metadataValue(const std::string& key) const {
    auto found = metadata_.find(key);
    if (found == metadata_.end()) return std::nullopt;
    return found->second;
}

void StreamLogHandler::setMetadataValue(const std::string& key,
                                        std::optional<MetadataValue> value) {
    if (value)
        metadata_.insert_or_assign(key, std::move(*value));
    else
        metadata_.erase(key);
    // Rendering here, once per change, spares every log call the work of sorting and joining
    // entries.
    prettyMetadata_ = prettify(metadata_);
}

void StreamLogHandler::setMetadata(Metadata metadata) {
    metadata_ = std::move(metadata);
    prettyMetadata_ = prettify(metadata_);
}

void StreamLogHandler::log(Level level, const Message& message,
                           const std::optional<Metadata>& metadata, std::string_view source,
                           std::string_view, std::string_view, unsigned) const {
    // The provider runs on every log call, so its values can differ from one message to the next.
    Metadata provided = metadataProvider_ ? (*metadataProvider_)() : Metadata{};
    const bool callHasMetadata = metadata && !metadata->empty();

    std::optional<std::string> rendered;
    if (provided.empty() && !callHasMetadata) {
        rendered = prettyMetadata_;
    } else {
        // Handler metadata, then provided, then the call's: later ones win on a key.
        Metadata merged = metadata_;
        // For example, handler {a=1}, provider {a=2,b=3} and call {b=4} merge to "a=2 b=4".
        for (auto& [key, value] : provided) merged.insert_or_assign(key, std::move(value));
        if (callHasMetadata)
            for (const auto& [key, value] : *metadata) merged.insert_or_assign(key, value);
        rendered = prettify(merged);
    }

    std::string line = timestamp();
    line += ' ';
    line += toString(level);
    line += ' ';
    line += label_;
    // " :" is always written; with no metadata the line reads "label : [source] message".
    line += " :";
    if (rendered) {
        line += ' ';
        line += *rendered;
    }
    line += " [";
    line += source;
    line += "] ";
    line += message.value;
    line += '\n';
    stream_.write(line);
}

}  // namespace logging
