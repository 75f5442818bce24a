// GeekBench 6 console output.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/plugin/agent/geekbench6_result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    // A fixed default time point keeps each run repeatable for the same input; formatting runs
    // only on output that parsed.
    auto result =
        vesk::plugin::agent::parseGeekBench6Output(output, std::chrono::system_clock::time_point{});
    if (result) {
        (void)vesk::plugin::agent::formatLatestResult(*result);
    }
    return 0;
}
