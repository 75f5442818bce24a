/*
 * Tests level parsing, the exact line format, filtering by level, and the global logging wrappers.
 * Captured builds a Logger whose sink appends each written line to a vector, so tests compare
 * output text directly. A formatter for Expensive counts its own calls, which lets a test prove
 * that lines below the level are never formatted at all. The global tests capture output through
 * test::LogCapture and change the global level with strings.
 */
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logger/global.hpp"
#include "internal/logger/logger.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// Shared by every test in this file, so a test must reset it before it counts.
int formatCount = 0;

// Counts how often it is formatted.
struct Expensive {};

}  // namespace

// Delegates to the string_view formatter to print "expensive", and bumps formatCount on every
// call.
template <>
struct fmt::formatter<Expensive> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const Expensive&, Context& ctx) const {
        ++formatCount;
        return fmt::formatter<std::string_view>::format("expensive", ctx);
    }
};

namespace vesk::logger {
namespace {

// lines is declared before logger, so the vector already exists when logger is constructed around
// a sink that appends to it through this.
struct Captured {
    std::vector<std::string> lines;
    Logger logger;
    explicit Captured(LogLevel level)
        : logger(level, [this](std::string_view line) { lines.emplace_back(line); }) {}
};

TEST(ParseLogLevel, IsCaseInsensitiveAndDefaultsToInfo) {
    struct Case {
        std::string_view text;
        LogLevel want;
    };
    // Exact names match in any letter case, and "Warning" also maps to WARN. Anything else falls
    // back to INFO, including empty text, unknown names, and names with surrounding spaces.
    const Case cases[] = {
        {"debug", LogLevel::DEBUG}, {"DEBUG", LogLevel::DEBUG},  {"Warning", LogLevel::WARN},
        {"WARN", LogLevel::WARN},   {"eRRoR", LogLevel::ERROR},  {"info", LogLevel::INFO},
        {"", LogLevel::INFO},       {"fatal", LogLevel::INFO},   {"trace", LogLevel::INFO},
        {" info", LogLevel::INFO},  {"debug ", LogLevel::INFO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseLogLevel(c.text), c.want);
    }
}

TEST(Logger, WritesTheLineFormat) {
    Captured c(LogLevel::DEBUG);
    std::time_t before = std::time(nullptr);
    // Taken from the line of the Infof call, so the source location printed in the line can be
    // checked.
    int line = __LINE__ + 1;
    c.logger.Infof("Loaded {} allowed commands", 3);
    c.logger.Debugf("d");
    c.logger.Warnf("w");
    c.logger.Errorf("e");
    ASSERT_EQ(c.lines.size(), 4u);

    const std::string& info = c.lines[0];
    // The level tag is padded to 8 characters: "[INFO]  " and "[WARN]  " get two spaces, "[DEBUG]
    // " and "[ERROR] " get one.
    EXPECT_EQ(info.substr(0, 8), "[INFO]  ");
    // "YYYY/MM/DD HH:MM:SS " with the local time of the call.
    std::tm local{};
    localtime_r(&before, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y/%m/%d ", &local);
    // Characters 8 to 18 hold "YYYY/MM/DD ", then "HH:MM:SS " fills 19 to 27, with colons at 21
    // and 24 and a space at 27.
    EXPECT_EQ(info.substr(8, 11), date);
    EXPECT_EQ(info[21], ':');
    EXPECT_EQ(info[24], ':');
    EXPECT_EQ(info[27], ' ');
    // After the time come the bare file name (no directory), the line number, the message, and
    // exactly one line feed.
    EXPECT_EQ(info.substr(28),
              "logger_test.cpp:" + std::to_string(line) + ": Loaded 3 allowed commands\n");

    EXPECT_EQ(c.lines[1].substr(0, 8), "[DEBUG] ");
    EXPECT_EQ(c.lines[2].substr(0, 8), "[WARN]  ");
    EXPECT_EQ(c.lines[3].substr(0, 8), "[ERROR] ");
}

TEST(Logger, FiltersByLevelWithoutFormattingHiddenLines) {
    Captured c(LogLevel::WARN);
    formatCount = 0;
    c.logger.Debugf("{}", Expensive{});
    c.logger.Infof("{}", Expensive{});
    // The argument-list Info path must skip formatting too.
    c.logger.Info(std::source_location::current(), Expensive{});
    EXPECT_EQ(formatCount, 0);
    EXPECT_TRUE(c.lines.empty());
    c.logger.Warnf("{}", Expensive{});
    c.logger.Errorf("x");
    // Only the Warnf argument was formatted; Errorf("x") carries no Expensive.
    EXPECT_EQ(formatCount, 1);
    EXPECT_EQ(c.lines.size(), 2u);

    // A logger at ERROR drops WARN lines, just as WARN dropped DEBUG and INFO.
    Captured errorsOnly(LogLevel::ERROR);
    errorsOnly.logger.Warnf("w");
    errorsOnly.logger.Errorf("e");
    EXPECT_EQ(errorsOnly.lines.size(), 1u);
}

TEST(Logger, EmptyFormatWritesNothingAndLineFeedsAreNotDoubled) {
    Captured c(LogLevel::DEBUG);
    // An empty message produces no line at all.
    c.logger.Infof("");
    EXPECT_TRUE(c.lines.empty());
    c.logger.Infof("ends with a line feed\n");
    // A line feed is added only when the message lacks one at the end; interior line feeds are
    // kept as they are.
    c.logger.Infof("two\nlines");
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_TRUE(c.lines[0].ends_with(": ends with a line feed\n"));
    EXPECT_FALSE(c.lines[0].ends_with("\n\n"));
    EXPECT_TRUE(c.lines[1].ends_with(": two\nlines\n"));
}

TEST(Logger, InfoSpacesOnlyBetweenNonTextNeighbours) {
    Captured c(LogLevel::INFO);
    // A space goes only between two non-text neighbours: "a",1 gives "a1"; 1,2 gives "1 2"; 2,"b"
    // gives "2b"; "b","c" gives "bc"; "c",3.5 gives "c3.5"; 3.5,true gives "3.5 true".
    c.logger.Info(std::source_location::current(), "a", 1, 2, "b", "c", 3.5, true);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_TRUE(c.lines[0].ends_with(": a1 2bc3.5 true\n")) << c.lines[0];
}

TEST(GlobalLogger, ForwardsToTheGlobalInstanceAtItsLevel) {
    test::LogCapture capture(LogLevel::INFO);
    // At ERROR the next Infof is hidden; "nonsense" then parses to INFO, so Info shows and Debugf
    // stays hidden.
    SetGlobalLevelFromString("ERROR");
    Infof("hidden");
    int line = __LINE__ + 1;
    Errorf("shown {}", "error");
    SetGlobalLevelFromString("nonsense");
    // "count: " is text, so no space is added before 2, giving "count: 2".
    Info("count: ", 2);
    Debugf("hidden too");
    ASSERT_EQ(capture.Lines().size(), 2u);
    EXPECT_TRUE(capture.Lines()[0].starts_with("[ERROR] "));
    EXPECT_TRUE(capture.Lines()[0].ends_with("logger_test.cpp:" + std::to_string(line) +
                                             ": shown error\n"));
    EXPECT_TRUE(capture.Lines()[1].ends_with(": count: 2\n"));
}

}  // namespace
}  // namespace vesk::logger
