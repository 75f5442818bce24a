#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <version>

#include <fmt/format.h>

#include "internal/utils/error.hpp"

namespace vesk::logger {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Clang 14 (the fuzzing build) lacks the builtin that libstdc++'s std::source_location needs;
// this stand-in offers what the logger reads, from the builtins clang does have.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.fileName = file;
        where.lineNumber = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return fileName; }
    constexpr std::uint_least32_t line() const noexcept { return lineNumber; }

    const char* fileName = "";
    std::uint_least32_t lineNumber = 0;
};
#endif

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// "debug", "info", "warn"/"warning", "error" in any letter case; everything else is INFO.
LogLevel ParseLogLevel(std::string_view text);

// Where a line goes. It receives each whole line, line feed included, in one call.
using Sink = std::function<void(std::string_view line)>;

// A format string checked at compile time, together with the place that logs it.
template <class... Args>
struct FormatAt {
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    consteval FormatAt(const S& text, SourceLocation where = SourceLocation::current())
        : format(text), location(where) {}

    fmt::format_string<Args...> format;
    SourceLocation location;
};

// A levelled logger. Each line is "[LEVEL] YYYY/MM/DD HH:MM:SS file.cpp:LINE: message\n",
// written whole in one call of the sink, so lines of concurrent writers never mix.
// A line that the level hides is not formatted at all.
class Logger {
public:
    // An empty sink means standard output.
    Logger(LogLevel level, Sink sink = {});

    void SetLevel(LogLevel newLevel) { level = newLevel; }
    // Replaces where lines go; an empty sink means standard output. For tests and tools.
    void SetSink(Sink newSink);
    LogLevel Level() const { return level; }
    bool Enabled(LogLevel at) const { return at >= level; }

    template <class... Args>
    void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        logf(LogLevel::DEBUG, f.location, fmt::string_view(f.format), args...);
    }
    template <class... Args>
    void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        logf(LogLevel::INFO, f.location, fmt::string_view(f.format), args...);
    }
    template <class... Args>
    void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        logf(LogLevel::WARN, f.location, fmt::string_view(f.format), args...);
    }
    template <class... Args>
    void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
        logf(LogLevel::ERROR, f.location, fmt::string_view(f.format), args...);
    }

    // INFO line of the values one after the other, with a blank between two neighbours
    // only when neither is text.
    template <class... Ts>
    void Info(SourceLocation where, const Ts&... values) {
        if (!Enabled(LogLevel::INFO)) {
            return;
        }
        std::string message;
        bool previousIsText = true;
        bool first = true;
        auto append = [&]<class T>(const T& value) {
            constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;
            if (!first && !isText && !previousIsText) {
                message += ' ';
            }
            fmt::format_to(std::back_inserter(message), "{}", value);
            previousIsText = isText;
            first = false;
        };
        (append(values), ...);
        write(LogLevel::INFO, where, message);
    }

private:
    // The format was checked against the arguments where the caller wrote it.
    template <class... Args>
    void logf(LogLevel at, const SourceLocation& where, fmt::string_view format,
              const Args&... args) {
        if (!Enabled(at) || format.size() == 0) {
            return;
        }
        write(at, where, fmt::vformat(format, fmt::make_format_args(args...)));
    }

    void write(LogLevel at, const SourceLocation& where, std::string_view message);

    LogLevel level;
    Sink sink;
    std::mutex writeLock;
};

}  // namespace vesk::logger
