/*
 * Tests the mtr raw-output parser and table formatter. Raw lines go one at a time through
 * processRawLine into an MTRResult keyed by hop number, updateHopStats derives each hop's average,
 * spread and loss, and formatMTRResult renders the fixed-width table. The tests cover which line
 * shapes create a hop, how address and name lines combine, the statistics formulas, column widths
 * and name cutting, numeric hop order, and where the table stops once an address repeats.
 */
#include "internal/plugin/agent/mtr_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::plugin::agent {
namespace {

// The 80 visible columns plus the newline; every expected row below is aligned to these column
// starts.
constexpr std::string_view kHeader =
    "Hop  Host                        Loss%  Snt    Last   Avg    Best   Wrst   StDev\n";

// Lines are fed in order because later lines update hops that earlier lines created; the target is
// fixed and the hop map starts empty.
MTRResult parse(const std::vector<std::string_view>& lines) {
    MTRResult result{.Target = "192.0.2.9", .Hops = {}};
    for (auto line : lines) {
        processRawLine(result, line);
    }
    return result;
}

// Guards the header width that every expected row depends on: 80 characters plus the trailing
// newline give 81 bytes.
TEST(FormatMTRResult, HeaderIsEightyColumns) {
    EXPECT_EQ(kHeader.size(), 81u);
}

TEST(FormatMTRResult, SaysNoRouteDataUntilAHopExists) {
    EXPECT_EQ(formatMTRResult(parse({})), "No route data available");
    // Blank lines, missing fields, a non-numeric time, a two-letter tag and an unknown tag all
    // create no hop, so the placeholder text is returned instead of a header-only table.
    EXPECT_EQ(formatMTRResult(parse({"", "   ", "h 3", "p 3 abc", "hx 3 192.0.2.1", "q 1 x"})),
              "No route data available");
}

// Raw output recorded from `mtr --raw -c 10` towards a host four hops away, cut short, with
// the destination answering again at hops 5 and 6 as it does in real runs.
TEST(FormatMTRResult, RendersRecordedRun) {
    auto result = parse({
        "x 0 33000",
        "h 0 192.168.1.1",
        "p 0 1000 33000",
        "d 0 router.lan",
        "x 1 33001",
        "x 1 33002",
        "x 2 33003",
        "h 2 203.0.113.1",
        "p 2 11000 33003",
        "x 2 33004",
        "p 2 13000 33004",
        "x 3 33005",
        "d 3 a-very-long-host-name.example.net",
        "x 3 33006",
        "p 3 20500 33005",
        "p 3 20700 33006",
        "x 3 33007",
        "x 5 33008",
        "h 5 198.51.100.7",
        "p 5 30000 33008",
        "x 6 33009",
        "h 6 198.51.100.7",
        "p 6 31000 33009",
    });
    // Hop 2 traced: replies 11.0 and 13.0 give an average of 12.0 and a sample deviation of
    // sqrt((1+1)/1) ≈ 1.4. Hop 0 shows its address rather than "router.lan".
    std::string want(kHeader);
    want +=
        "0    192.168.1.1                  0.0%   1     1.0    1.0    1.0    1.0    0.0\n"
        "1    (waiting for reply)        100.0%   2     ???    ???    ???    ???    ???\n"
        "2    203.0.113.1                  0.0%   2    13.0   12.0   11.0   13.0    1.4\n"
        "3    a-very-long-host-name.e...  33.3%   3    20.7   20.6   20.5   20.7    0.1\n"
        "5    198.51.100.7                 0.0%   1    30.0   30.0   30.0   30.0    0.0\n";
    EXPECT_EQ(formatMTRResult(result), want);
}

// A reply with no earlier "x" line counts as received while Sent stays 0; 500 µs gives 0.5 ms, and
// one sample has deviation 0.
TEST(ProcessRawLine, ParsesReplyTimes) {
    auto result = parse({"p 3 500 0"});
    ASSERT_EQ(result.Hops.count(3), 1u);
    const auto& hop = result.Hops.at(3);
    EXPECT_EQ(hop.TTL, 3);
    EXPECT_EQ(hop.Received, 1);
    EXPECT_EQ(hop.Sent, 0);
    EXPECT_DOUBLE_EQ(hop.Last, 0.5);
    EXPECT_DOUBLE_EQ(hop.Avg, 0.5);
    EXPECT_DOUBLE_EQ(hop.Best, 0.5);
    EXPECT_DOUBLE_EQ(hop.Worst, 0.5);
    EXPECT_DOUBLE_EQ(hop.StdDev, 0.0);
    // A hop that has replies but no counted probe shows its name only.
    EXPECT_EQ(formatMTRResult(result), std::string(kHeader) + "3    (waiting for reply)        \n");
}

// A case is accepted if it puts hop 3 in the map; every line here names TTL 3 or fails to give
// one.
TEST(ProcessRawLine, AcceptsAndIgnoresLinesByShape) {
    struct Case {
        std::string_view line;
        bool createsHop;
    };
    // The tag must be one letter followed by whitespace and an integer TTL ("+3" is accepted,
    // "3.0" is not). The h, d and p tags need a value. A p time must be an integer, so "5e" and
    // "nan" fail. Extra fields after an h address do not cause rejection.
    const Case cases[] = {
        {"x 3", true},
        {"  x\t3  ", true},
        {"x +3 7", true},
        {"h 3", false},
        {"d 3", false},
        {"p 3", false},
        {"p 3 abc", false},
        {"p 3 5e", false},
        {"p 3 nan", false},
        {"hx 3 192.0.2.1", false},
        {"x three", false},
        {"x 3.0", false},
        {"x", false},
        {"z 3 192.0.2.1", false},
        {"h 3 192.0.2.1 extra", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each line is parsed alone, so no earlier line can have created hop 3.
        auto result = parse({c.line});
        EXPECT_EQ(result.Hops.count(3), c.createsHop ? 1u : 0u);
    }
}

TEST(ProcessRawLine, NameDoesNotReplaceKnownAddress) {
    // The address sets both IP and Hostname, and a later name line leaves both as they are.
    auto result = parse({"h 1 192.0.2.1", "d 1 gw.example.net"});
    EXPECT_EQ(result.Hops.at(1).IP, "192.0.2.1");
    EXPECT_EQ(result.Hops.at(1).Hostname, "192.0.2.1");

    // In the reverse order the address still wins: the "h" line overwrites the name given first.
    result = parse({"d 1 gw.example.net", "h 1 192.0.2.1"});
    EXPECT_EQ(result.Hops.at(1).Hostname, "192.0.2.1");
}

// The deviation divides by n-1: for samples {1, 3} the mean is 2, the variance is (1+1)/(2-1) = 2,
// and StdDev is sqrt(2), not the population value 1. Loss is (10-7)/10·100 = 30.
TEST(UpdateHopStats, UsesSampleStandardDeviation) {
    MTRHop hop;
    hop.Sent = 10;
    hop.Received = 7;
    hop.Times = {1.0, 3.0};
    updateHopStats(hop);
    EXPECT_DOUBLE_EQ(hop.Avg, 2.0);
    EXPECT_DOUBLE_EQ(hop.StdDev, std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(hop.LossRate, 30.0);

    // Loss is not clamped: (10-12)/10·100 gives -20.
    hop.Received = 12;  // late replies counted before their probes
    updateHopStats(hop);
    EXPECT_DOUBLE_EQ(hop.LossRate, -20.0);
}

// Last is set by hand because this hop was built without raw lines; Best and Worst (1.0 and 3.0)
// come from Times through updateHopStats.
TEST(FormatMTRResult, FormatsColumns) {
    MTRResult result;
    auto& hop = result.Hops[1];
    hop.TTL = 1;
    hop.IP = "192.0.2.1";
    hop.Hostname = "192.0.2.1";
    hop.Sent = 10;
    hop.Received = 7;
    hop.Times = {1.0, 3.0};
    hop.Last = 3.0;
    updateHopStats(hop);
    EXPECT_EQ(
        formatMTRResult(result),
        std::string(kHeader) +
            "1    192.0.2.1                   30.0%  10     3.0    2.0    1.0    3.0    1.4\n");
}

// The host column is 26 bytes wide: a name of up to 26 bytes is shown whole, and a longer one
// keeps 23 bytes plus "...". A hop with only a name line has Sent 0, so its row is the name
// followed by one space.
TEST(FormatMTRResult, CutsLongNamesAtTwentyThreeBytes) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {std::string(26, 'a'), std::string(26, 'a')},
        {std::string(27, 'b'), std::string(23, 'b') + "..."},
        {std::string(40, 'c'), std::string(23, 'c') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse({"d 1 " + c.name});
        EXPECT_EQ(formatMTRResult(result), std::string(kHeader) + "1    " + c.shown + " \n");
    }
}

TEST(FormatMTRResult, OrdersHopsNumerically) {
    // Hops are inserted out of order so that a string-keyed order (where "10" sorts before "2")
    // would fail.
    auto result = parse({"h 10 192.0.2.10", "h 2 192.0.2.2", "h 1 192.0.2.1"});
    auto text = formatMTRResult(result);
    auto one = text.find("\n1 ");
    auto two = text.find("\n2 ");
    auto ten = text.find("\n10 ");
    // The other two positions are only compared, so the presence check on hop 10 is what keeps a
    // missing row from passing.
    ASSERT_NE(ten, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_LT(two, ten);
}

TEST(FormatMTRResult, StopsAtFirstRepeatedAddress) {
    struct Case {
        std::string_view name;
        std::vector<std::string_view> lines;
        std::vector<int> rows;
    };
    // The second case shows a hop with no address being skipped when looking for a repeat, and hop
    // 7 being dropped, so the table ends at the repeat. The third shows that matching an older,
    // non-adjacent address does not end the table.
    const Case cases[] = {
        {"same address at 5 and 6",
         {"h 1 192.0.2.1", "h 2 192.0.2.2", "h 3 192.0.2.3", "h 4 192.0.2.4", "h 5 192.0.2.5",
          "h 6 192.0.2.5"},
         {1, 2, 3, 4, 5}},
        {"hop without address between repeats",
         {"h 1 192.0.2.1", "h 2 192.0.2.2", "h 3 192.0.2.3", "h 4 192.0.2.9", "x 5",
          "h 6 192.0.2.9", "h 7 192.0.2.7"},
         {1, 2, 3, 4, 5}},
        {"repeat of an earlier, not the nearest, address",
         {"h 1 192.0.2.1", "h 2 192.0.2.2", "h 3 192.0.2.1"},
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = formatMTRResult(parse(c.lines));
        std::vector<int> rows;
        // Rows are read from just after the header; each row's first four bytes hold its hop
        // number.
        std::size_t pos = kHeader.size();
        while (pos < text.size()) {
            rows.push_back(std::stoi(text.substr(pos, 4)));
            pos = text.find('\n', pos) + 1;
        }
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(FormatMTRResult, HopWithoutRepliesShowsItsLoss) {
    // Ten "x" lines share one probe id, yet each is counted as sent, giving Snt 10 right-aligned
    // in its column.
    std::vector<std::string_view> lines(10, "x 4 33000");
    auto text = formatMTRResult(parse(lines));
    EXPECT_EQ(text, std::string(kHeader) +
                        "4    (waiting for reply)        100.0%  10     ???    ???    ???    ???"
                        "    ???\n");
}

}  // namespace
}  // namespace vesk::plugin::agent
