/*
 * Tests the GeekBench 6 plugin: parsing the tool's text output, formatting a stored result in UTC,
 * registration with the plugin manager, and whole runs against a shell script in place of the
 * tool. The fixture writes the script into a temporary directory and gives a fresh plugin its
 * path. Each test chooses the script's behaviour by writing the "mode" file next to it before
 * starting a run. StartRun records every callback of a run, so tests inspect the initial message,
 * the "Progress:" lines, the final report, and the returned result. StopPluginCommand and
 * CheckQueueLimit show how a run in progress blocks further runs.
 */
#include "internal/plugin/agent/geekbench6.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "internal/plugin/agent/geekbench6_result.hpp"
#include "internal/plugin/manager.hpp"
#include "tests/plugin/agent/plugin_run.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace std::chrono_literals;
using test::StartRun;

// The parser receives this instant and must return it unchanged in Timestamp.
const auto kJan31 = std::chrono::system_clock::from_time_t(1738328645);  // 2025-01-31 13:04:05Z

TEST(ParseGeekBench6Output, ReadsTheFivePatternsAnywhereInALineLastMatchWinning) {
    struct Case {
        const char* name;
        const char* output;
        bool parsed;
        GeekBench6Result want;
    };
    // A result exists only when at least one field was set. A later matching line overwrites an
    // earlier one, so "OS Name   Second" replaces "First". Score values need digits, and a label
    // with no value sets nothing. The name pattern is tried before the score patterns, so "Name
    // Single-Core Score 5" becomes a CPU name. Tabs separate like spaces, and a trailing "\r" is
    // dropped.
    const Case cases[] = {
        {"full summary",
         "CPU Information\n  Name                          Example CPU 8C  \n"
         "  Base Frequency                2.45 GHz\nBenchmark Summary\n"
         "  Single-Core Score             1734\n    Integer Score               1602\n"
         "    Floating Point Score        2011\n",
         true,
         {.CPUName = "Example CPU 8C",
          .BaseFrequency = "2.45 GHz",
          .SingleCoreScore = "1734",
          .IntegerScore = "1602",
          .FloatingPointScore = "2011"}},
        {"score without name", "Single-Core Score 812\r\n", true, {.SingleCoreScore = "812"}},
        {"name without scores", "Name\tSome CPU", true, {.CPUName = "Some CPU"}},
        {"name alone sets nothing", "Name\n   Name   \nBase Frequency 3 GHz\n", false, {}},
        {"anywhere in a line, last one wins",
         "Processor Name   First\nSingle-Core Score 1\nOS Name   Second\nSingle-Core Score 2\n",
         true,
         {.CPUName = "Second", .SingleCoreScore = "2"}},
        {"first pattern in table order takes the line",
         "Name Single-Core Score 5",
         true,
         {.CPUName = "Single-Core Score 5"}},
        {"scores need digits", "Single-Core Score n/a\nInteger Score  x\n", false, {}},
        {"nothing", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseGeekBench6Output(c.output, kJan31);
        ASSERT_EQ(got.has_value(), c.parsed);
        if (!got) {
            continue;
        }
        // Timestamp is the instant passed in, not a time read from the output.
        EXPECT_EQ(got->Timestamp, kJan31);
        EXPECT_EQ(got->CPUName, c.want.CPUName);
        EXPECT_EQ(got->BaseFrequency, c.want.BaseFrequency);
        EXPECT_EQ(got->SingleCoreScore, c.want.SingleCoreScore);
        EXPECT_EQ(got->IntegerScore, c.want.IntegerScore);
        EXPECT_EQ(got->FloatingPointScore, c.want.FloatingPointScore);
    }
}

TEST(FormatResult, AlignsValuesAtColumn31AndSkipsEmptyFields) {
    GeekBench6Result full{.Timestamp = kJan31,
                          .CPUName = "Example CPU 8C",
                          .BaseFrequency = "2.45 GHz",
                          .SingleCoreScore = "1734",
                          .IntegerScore = "1602",
                          .FloatingPointScore = "2011"};
    // Labels are padded to 30 characters, so values start at column 31. "Benchmark Summary" is
    // always printed after name and frequency, even with no scores, and empty fields are left out.
    // formatLatestResult and formatLastResult differ only in their heading line.
    EXPECT_EQ(formatLatestResult(full),
              "The latest execution result was completed on 2025/01/31 at 13:04:05 UTC:\n"
              "Name                          Example CPU 8C\n"
              "Base Frequency                2.45 GHz\n"
              "Benchmark Summary\n"
              "Single-Core Score             1734\n"
              "Integer Score                 1602\n"
              "Floating Point Score          2011\n");
    EXPECT_EQ(formatResult({.SingleCoreScore = "812"}),
              "Benchmark Summary\nSingle-Core Score             812\n");
    EXPECT_EQ(formatResult({.CPUName = "Some CPU"}),
              "Name                          Some CPU\nBenchmark Summary\n");
    EXPECT_EQ(formatLastResult({.Timestamp = kJan31, .CPUName = "C"}),
              "FYI, the last execution result was completed on 2025/01/31 at 13:04:05 UTC:\n"
              "Name                          C\nBenchmark Summary\n");
}

TEST(FormatResultDate, IsUTCWhateverTheLocalZone) {
    // TZ is saved and restored afterwards, and set to a zone with a non-zero offset, so using
    // local time would change the printed date and time.
    const char* old = std::getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    // The 999 ms fraction is dropped, not rounded up to the next second.
    EXPECT_EQ(formatResultDate(kJan31 + 999ms), "2025/01/31 at 13:04:05 UTC");
    EXPECT_EQ(formatResultDate(std::chrono::system_clock::from_time_t(946684799)),
              "1999/12/31 at 23:59:59 UTC");
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(GeekBench6Plugin, IsRegisteredAsOneSharedInstanceWithQueueControl) {
    // Looks the plugin up by name in the global manager; the casts confirm it implements both the
    // ID and the queue-control interfaces.
    auto plugin = GetManager().GetPlugin("geekbench6");
    ASSERT_NE(plugin, nullptr);
    EXPECT_NE(dynamic_cast<PluginWithID*>(plugin.get()), nullptr);
    EXPECT_NE(dynamic_cast<PluginWithQueueControl*>(plugin.get()), nullptr);
    EXPECT_EQ(plugin->GetName(), "geekbench6");
}

constexpr std::string_view kInitial =
    "We are processing your request, please wait for about 3 minutes...\n";
constexpr std::string_view kBusy =
    "This command has reached its execution limit. Please try again later.\n";
constexpr std::string_view kCompleted =
    "Your request has completed, thank you for using our service.\n";
// The table the good mode must produce: the tool's indented lines are realigned to column 31.
constexpr std::string_view kTable =
    "Name                          Example CPU 8C\n"
    "Base Frequency                2.45 GHz\n"
    "Benchmark Summary\n"
    "Single-Core Score             1734\n"
    "Integer Score                 1602\n"
    "Floating Point Score          2011\n";

// A stand-in for the benchmark whose behaviour the test picks by writing its "mode" file.
const char* kFakeTool = R"sh(
[ "$*" = "--single-core --no-upload" ] || { echo "bad arguments: $*"; exit 9; }
case "$(cat "$(dirname "$0")/mode")" in
good)
    cat <<'OUT'
Geekbench 6.3.0 : https://www.geekbench.com/

System Information
  Operating System              Ubuntu 22.04
  Model                         Example Box

CPU Information
  Name                          Example CPU 8C
  Base Frequency                2.45 GHz

Single-Core
  Running File Compression
OUT
    printf '  Running Clang\r\n'
    cat <<'OUT'
  Done

Benchmark Summary
  Single-Core Score             1734
    Integer Score               1602
    Floating Point Score        2011
OUT
    ;;
slow)
    echo "Running Slow"
    sleep 30  # a child of ours holding the output pipe open
    ;;
garbage)
    printf 'hello\nName\nScore: none'
    ;;
fail)
    echo "Running File Compression"
    echo "something broke" >&2
    exit 3
    ;;
long)
    echo "  Name                          Example CPU 8C"
    head -c 102400 /dev/zero | tr '\0' x
    echo
    echo "  Single-Core Score             1734"
    head -c 1048576 /dev/zero | tr '\0' '\n'
    head -c 1048576 /dev/zero >&2
    ;;
esac
)sh";

struct GeekBench6PluginTest : testing::Test {
    // Members are initialised in declaration order: dir exists before tool is written into it, and
    // plugin receives the finished path.
    GeekBench6PluginTest()
        : tool(dir.Script("geekbench6", kFakeTool)),
          plugin(std::make_shared<GeekBench6Plugin>(tool)) {}

    // The temporary stream is flushed and closed at the end of the statement, so the mode is on
    // disk before the next run starts.
    void mode(const char* m) { std::ofstream(dir.Path("mode")) << m; }

    asio::io_context io;
    test::TempDir dir;
    std::string tool;
    std::shared_ptr<GeekBench6Plugin> plugin;
};

TEST_F(GeekBench6PluginTest, StreamsProgressAndCompletesWithTheSummary) {
    mode("good");
    test::RunUntilDone(
        io,
        [](asio::io_context& io,
           std::shared_ptr<GeekBench6Plugin> plugin) -> asio::awaitable<void> {
            auto run = StartRun(io.get_executor(), plugin, "gb-good");
            co_await run->WaitDone();
            EXPECT_TRUE(run->result->has_value());
            // A finished command is no longer registered, so stopping it reports false.
            EXPECT_FALSE(StopPluginCommand("gb-good"));  // unregistered
            // Only these lines of the tool's output are forwarded, each prefixed with "Progress: "
            // and keeping its leading spaces. The CRLF line arrives without its carriage return.
            const std::vector<std::string> progress = {
                "Progress:   Running File Compression",
                "Progress:   Running Clang",
                "Progress: Benchmark Summary",
                "Progress:   Single-Core Score             1734",
                "Progress:     Integer Score               1602",
                "Progress:     Floating Point Score        2011",
            };
            // One initial message, one callback per progress line, and one final report.
            CO_ASSERT_TRUE(run->calls.size() == progress.size() + 2);
            EXPECT_EQ(run->calls.front().output, kInitial);
            for (size_t i = 0; i < progress.size(); ++i) {
                EXPECT_EQ(run->calls[i + 1].output, progress[i]);
            }
            for (size_t i = 0; i + 1 < run->calls.size(); ++i) {
                EXPECT_FALSE(run->calls[i].isError);
                EXPECT_FALSE(run->calls[i].isComplete);
            }
            const auto& last = run->Last();
            EXPECT_FALSE(last.isError);
            EXPECT_TRUE(last.isComplete);
            auto head = std::string(kCompleted) + "The latest execution result was completed on ";
            EXPECT_TRUE(last.output.starts_with(head)) << last.output;
            EXPECT_TRUE(last.output.ends_with(" UTC:\n" + std::string(kTable))) << last.output;
            // Pins the date part to 26 characters plus ":\n", as in "2025/01/31 at 13:04:05 UTC".
            EXPECT_EQ(last.output.size(), head.size() + 26 + 2 + kTable.size()) << last.output;
        }(io, plugin));
}

TEST_F(GeekBench6PluginTest, RequestsDuringARunGetTheBusyNoticeWithTheLastResult) {
    test::RunUntilDone(io, [](GeekBench6PluginTest* t) -> asio::awaitable<void> {
        auto ex = t->io.get_executor();
        auto plugin = t->plugin;
        // No result yet: the bare notice.
        t->mode("slow");
        auto slow = StartRun(ex, plugin, "gb-slow-1");
        // Waiting for the tool's first line ensures the run is under way before the queue is
        // checked.
        co_await slow->WaitForCalls(2);  // the initial message and "Running Slow"
        EXPECT_EQ(slow->calls[1].output, "Progress: Running Slow");
        // While a run is active, a new request is refused with the busy notice. A run started
        // anyway gets just that notice as one completed, non-error call, and its result is still a
        // success.
        auto decision = plugin->CheckQueueLimit();
        EXPECT_FALSE(decision.canExecute);
        EXPECT_EQ(decision.message, kBusy);
        auto busy = StartRun(ex, plugin, "gb-busy-1");
        co_await busy->WaitDone();
        CO_ASSERT_TRUE(busy->calls.size() == 1);
        EXPECT_EQ(busy->calls[0].output, kBusy);
        EXPECT_FALSE(busy->calls[0].isError);
        EXPECT_TRUE(busy->calls[0].isComplete);
        EXPECT_TRUE(busy->result->has_value());
        EXPECT_FALSE(StopPluginCommand("gb-busy-1"));

        // A stop kills the tool and the child it started.
        EXPECT_TRUE(StopPluginCommand("gb-slow-1"));
        co_await slow->WaitDone();
        // The killed run ends as an error with the signal in the message and an error result,
        // after which new runs are allowed again.
        EXPECT_EQ(slow->Last().output, "GeekBench 6 execution failed: signal: killed");
        EXPECT_TRUE(slow->Last().isError);
        EXPECT_TRUE(slow->Last().isComplete);
        EXPECT_FALSE(slow->result->has_value());
        EXPECT_TRUE(plugin->CheckQueueLimit().canExecute);

        t->mode("good");
        auto good = StartRun(ex, plugin, "gb-good");
        // This successful run stores the result that the later notices carry.
        co_await good->WaitDone();

        // With a result: the notice and the "FYI" report, also in the next initial message.
        t->mode("slow");
        slow = StartRun(ex, plugin, "gb-slow-2");
        co_await slow->WaitForCalls(1);
        auto fyiHead = std::string("FYI, the last execution result was completed on ");
        auto fyiTail = " UTC:\n" + std::string(kTable);
        auto initial = slow->calls[0].output;
        EXPECT_TRUE(initial.starts_with(std::string(kInitial) + fyiHead)) << initial;
        EXPECT_TRUE(initial.ends_with(fyiTail)) << initial;
        busy = StartRun(ex, plugin, "gb-busy-2");
        co_await busy->WaitDone();
        auto notice = busy->calls.at(0).output;
        EXPECT_TRUE(notice.starts_with(std::string(kBusy) + fyiHead)) << notice;
        EXPECT_TRUE(notice.ends_with(fyiTail)) << notice;
        // The refusal text from CheckQueueLimit matches what the busy run received.
        EXPECT_EQ(plugin->CheckQueueLimit().message, notice);
        EXPECT_TRUE(StopPluginCommand("gb-slow-2"));
        // Waiting for the stopped run lets it finish inside RunUntilDone.
        co_await slow->WaitDone();
    }(this));
}

TEST_F(GeekBench6PluginTest, UnparsableOutputCompletesAndKeepsNoResult) {
    mode("garbage");
    test::RunUntilDone(
        io,
        [](asio::io_context& io,
           std::shared_ptr<GeekBench6Plugin> plugin) -> asio::awaitable<void> {
            // Two rounds, so the second initial message shows whether the first round stored
            // anything.
            for (int i = 0; i < 2; ++i) {
                auto run = StartRun(io.get_executor(), plugin, "gb-garbage");
                co_await run->WaitDone();
                EXPECT_TRUE(run->result->has_value());
                CO_ASSERT_TRUE(run->calls.size() == 3);
                EXPECT_EQ(run->calls[0].output, kInitial);  // no "FYI": nothing was kept
                // The last line is forwarded even though it has no line feed at the end.
                EXPECT_EQ(run->calls[1].output, "Progress: Score: none");
                EXPECT_EQ(run->Last().output,
                          std::string(kCompleted) +
                              "GeekBench 6 execution completed but failed to parse results");
                // Unparsable output is not treated as an error: the run completes normally and
                // returns a success result.
                EXPECT_FALSE(run->Last().isError);
                EXPECT_TRUE(run->Last().isComplete);
            }
        }(io, plugin));
}

TEST_F(GeekBench6PluginTest, FailingToolEndsWithItsExitStatus) {
    mode("fail");
    test::RunUntilDone(io,
                       [](asio::io_context& io,
                          std::shared_ptr<GeekBench6Plugin> plugin) -> asio::awaitable<void> {
                           auto run = StartRun(io.get_executor(), plugin, "gb-fail");
                           co_await run->WaitDone();
                           EXPECT_EQ(run->Last().output,
                                     "GeekBench 6 execution failed: exit status 3");
                           EXPECT_TRUE(run->Last().isError);
                           EXPECT_TRUE(run->Last().isComplete);
                           CO_ASSERT_FALSE(run->result->has_value());
                           EXPECT_EQ(run->result->error().Message(), "exit status 3");
                           EXPECT_FALSE(StopPluginCommand("gb-fail"));
                           EXPECT_TRUE(plugin->CheckQueueLimit().canExecute);
                       }(io, plugin));
}

TEST_F(GeekBench6PluginTest, MissingToolIsReportedWithItsPath) {
    auto missing = std::make_shared<GeekBench6Plugin>(dir.Path("no-such-geekbench6"));
    test::RunUntilDone(io,
                       [](asio::io_context& io, std::shared_ptr<GeekBench6Plugin> plugin,
                          std::string path) -> asio::awaitable<void> {
                           auto run = StartRun(io.get_executor(), plugin, "gb-missing");
                           co_await run->WaitDone();
                           // A missing tool produces a single error call, with no initial message
                           // first.
                           CO_ASSERT_TRUE(run->calls.size() == 1);
                           EXPECT_EQ(run->calls[0].output, "geekbench6 not found at " + path);
                           EXPECT_TRUE(run->calls[0].isError);
                           EXPECT_TRUE(run->calls[0].isComplete);
                           CO_ASSERT_FALSE(run->result->has_value());
                           EXPECT_EQ(run->result->error().Message(),
                                     "geekbench6 not found at " + path);
                           EXPECT_TRUE(plugin->CheckQueueLimit().canExecute);
                       }(io, missing, dir.Path("no-such-geekbench6")));
}

TEST_F(GeekBench6PluginTest, OverLongLineEndsCollectionWithoutHoldingTheToolUp) {
    mode("long");
    test::RunUntilDone(
        io,
        [](asio::io_context& io,
           std::shared_ptr<GeekBench6Plugin> plugin) -> asio::awaitable<void> {
            auto run = StartRun(io.get_executor(), plugin, "gb-long");
            co_await run->WaitDone();
            // The run still succeeds even though the tool keeps writing after the over-long line.
            EXPECT_TRUE(run->result->has_value());
            // Only what came before the long line counts: the name, not the score after it.
            EXPECT_TRUE(
                run->Last().output.ends_with(" UTC:\n"
                                             "Name                          Example CPU 8C\n"
                                             "Benchmark Summary\n"))
                << run->Last().output;
            // Just two calls, the initial message and the final report, were made.
            EXPECT_EQ(run->calls.size(), 2u);  // no progress from after the long line
        }(io, plugin));
}

TEST_F(GeekBench6PluginTest, ExecuteWithoutCallbackReturnsTheSummary) {
    mode("good");
    test::RunUntilDone(io, [](std::shared_ptr<GeekBench6Plugin> plugin) -> asio::awaitable<void> {
        // Without a callback, Execute returns only the formatted table, with no heading and no
        // completion text.
        auto text = co_await plugin->Execute("");
        CO_ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text.value(), kTable);
    }(plugin));
}

}  // namespace
}  // namespace vesk::plugin::agent
