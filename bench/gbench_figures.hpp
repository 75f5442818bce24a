#pragma once

// Runs the registered Google Benchmarks with the usual console output and keeps the median
// of each one's repetitions, so that a program can end with its figures table.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vesk::bench {

class MedianCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const auto& run : reports) {
            // Without repetitions there is no aggregate: the single run is its own median.
            if (run.run_type == Run::RT_Iteration ? run.repetitions <= 1
                                                  : run.aggregate_name == "median") {
                medians[run.run_name.str()] = run;
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    bool Has(const std::string& name) const { return medians.contains(name); }

    // Median CPU time of one iteration, in seconds: on a shared machine the wall-clock time also
    // counts the time other processes had the core.
    double Seconds(const std::string& name) const {
        const auto& run = medians.at(name);
        return run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }

    double Counter(const std::string& name, const std::string& counter) const {
        return medians.at(name).counters.at(counter).value;
    }

private:
    std::map<std::string, Run> medians;
};

}  // namespace vesk::bench
