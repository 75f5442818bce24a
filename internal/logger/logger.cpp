/*
 * Formats each log line with a level prefix, local time and source file and line, then passes the
 * whole line to the sink under one lock. Standard output is the default sink.
 */
#include "internal/logger/logger.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

namespace vesk::logger {
namespace {

// Indexed by the LogLevel value, so the order must match the enum from DEBUG to ERROR; the padding
// gives every prefix eight characters, so messages line up.
constexpr std::string_view kPrefixes[] = {"[DEBUG] ", "[INFO]  ", "[WARN]  ", "[ERROR] "};

// Loops because write may take only part of the line; an interrupted call is retried, and any
// other error drops the rest of the line.
void writeStdout(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        line.remove_prefix(static_cast<size_t>(n));
    }
}

// "internal/dns/doh_answer.cpp" gives "doh_answer.cpp"; a path without a slash is returned as it
// is.
std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

LogLevel ParseLogLevel(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "debug") {
        return LogLevel::DEBUG;
    }
    if (lower == "warn" || lower == "warning") {
        return LogLevel::WARN;
    }
    if (lower == "error") {
        return LogLevel::ERROR;
    }
    return LogLevel::INFO;
}

Logger::Logger(LogLevel level, Sink sink)
    : level(level), sink(sink ? std::move(sink) : Sink(writeStdout)) {}

void Logger::SetSink(Sink newSink) {
    std::lock_guard guard(writeLock);
    sink = newSink ? std::move(newSink) : Sink(writeStdout);
}

// The time, prefix and message are formatted before the lock is taken, so only the sink call is
// serialized.
void Logger::write(LogLevel at, const SourceLocation& where, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line;
    line.reserve(48 + message.size());
    line += kPrefixes[static_cast<int>(at)];
    fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec, baseName(where.file_name()), where.line());
    line += message;
    if (message.empty() || message.back() != '\n') {
        line += '\n';
    }
    std::lock_guard guard(writeLock);
    sink(line);
}

}  // namespace vesk::logger
