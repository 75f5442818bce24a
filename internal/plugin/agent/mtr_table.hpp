#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::plugin::agent {

// The statistics of one hop, built from mtr's raw output. Times are in milliseconds.
struct MTRHop {
    int TTL = 0;           // the hop number, equal to its key in MTRResult::Hops
    std::string IP;        // as mtr prints it; empty until known
    std::string Hostname;  // the name shown in the table; empty until known
    int Sent = 0;
    int Received = 0;
    int Lost = 0;  // kept for the record's shape; the loss is LossRate
    double LossRate = 0;
    std::vector<double> Times;  // every reply time, in arrival order
    double Last = 0;
    double Avg = 0;
    double Best = 0;
    double Worst = 0;
    double StdDev = 0;  // sample standard deviation of Times
};

// The table of one mtr run. A run lives on one coroutine strand (its reader and its caller
// never run at the same time), so the table needs no lock of its own.
struct MTRResult {
    std::string Target;
    std::map<int, MTRHop> Hops;  // ordered by hop number, which is the table's row order
};

// Applies one line of `mtr --raw` output ("h", "d", "p" or "x" records) to the table.
// Lines that do not parse are ignored and create no hop.
void processRawLine(MTRResult& result, std::string_view line);

// Recomputes the loss and the reply-time statistics of a hop from its counters and times.
void updateHopStats(MTRHop& hop);

// Renders the table as fixed-width text, one row per hop up to the first repeated address;
// "No route data available" while there is no hop.
std::string formatMTRResult(const MTRResult& result);

}  // namespace vesk::plugin::agent
