// In-process figures: the pure work on the agent's hot paths, each beside a reference that does
// the least any implementation must do with the same bytes.

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/gbench_figures.hpp"
#include "internal/agent/line_splitter.hpp"
#include "internal/agent/protocol.hpp"
#include "internal/plugin/agent/mtr_table.hpp"
#include "internal/validator/validator.hpp"

namespace {

using namespace vesk;

// The snapshot is 1 MiB and the output is 1 MB (decimal). These sizes, and the 10,000 targets and
// 30 hops, match the figure names in main.
constexpr size_t kSnapshotSize = 1 << 20;
constexpr size_t kOutputSize = 1'000'000;
constexpr int kTargets = 10'000;
constexpr int kHops = 30;

// Output as commands print it: ping-like lines, some with characters JSON must escape.
std::string sampleOutput(size_t size) {
    // Lines are generated until the text reaches size and then truncated to exactly size bytes, so
    // the last line is usually partial. Every sixteenth line (i % 16 == 0) carries the suffix with
    // quotes, angle brackets, a tab, an ampersand and non-ASCII bytes.
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += fmt::format("64 bytes from 192.0.2.{}: icmp_seq={} ttl=57 time={}.{} ms{}\n",
                            i % 250, i, 10 + i % 40, i % 10,
                            i % 16 == 0 ? " <\"dup\"> \t& \xC3\xA9t\xC3\xA9" : "");
    }
    text.resize(size);
    return text;
}

// The snapshot is built once on first use and shared, so generating it stays out of every timed
// loop, and both snapshot benchmarks handle identical bytes.
const std::string& snapshot() {
    static const std::string text = sampleOutput(kSnapshotSize);
    return text;
}

const std::string& output() {
    static const std::string text = sampleOutput(kOutputSize);
    return text;
}

void BM_SnapshotJson(benchmark::State& state) {
    // The whole snapshot goes into the response once, before the loop; only EncodeCommandResponse
    // is timed.
    agent::CommandResponse response{.Type = "command_output",
                                    .CommandID = "0b6c5bde-9a3b-4b5e-8f5a-2f7d2a1c9e41",
                                    .Output = snapshot(),
                                    .IsComplete = false,
                                    .IsError = false,
                                    .OutputMode = "replace"};
    for (auto _ : state) {
        auto text = agent::EncodeCommandResponse(response);
        benchmark::DoNotOptimize(text.data());
    }
    // Bytes processed counts the snapshot's size, not the encoded length, so the rate can be
    // compared directly with BM_SnapshotCopy.
    state.SetBytesProcessed(state.iterations() * int64_t(kSnapshotSize));
}
BENCHMARK(BM_SnapshotJson);

// Reference: copying the same bytes into a fresh string.
void BM_SnapshotCopy(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = snapshot();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kSnapshotSize));
}
BENCHMARK(BM_SnapshotCopy);

// The table is built by feeding text lines to processRawLine. Each ttl gets an "h" line, a "d"
// line and ten "x" lines. It also gets a "p" line for every probe except probe 3, the only one in
// 0..9 with probe % 7 == 3, so nine per hop. The value in a "p" line for ttl 2, probe 4 is 1000 *
// 3 + 148 = 3148.
plugin::agent::MTRResult mtrTable() {
    plugin::agent::MTRResult result;
    result.Target = "192.0.2.200";
    for (int ttl = 0; ttl < kHops; ++ttl) {
        auto host = fmt::format("host-{}.backbone.example.net", ttl);
        plugin::agent::processRawLine(result, fmt::format("h {} 198.51.100.{}", ttl, ttl));
        plugin::agent::processRawLine(result, fmt::format("d {} {}", ttl, host));
        for (int probe = 0; probe < 10; ++probe) {
            plugin::agent::processRawLine(result, fmt::format("x {} {}", ttl, probe));
            if (probe % 7 != 3) {
                plugin::agent::processRawLine(
                    result, fmt::format("p {} {} {}", ttl, 1000 * (ttl + 1) + probe * 37, probe));
            }
        }
    }
    return result;
}

void BM_MtrTable(benchmark::State& state) {
    // The table is built outside the loop, so only formatMTRResult is measured.
    auto table = mtrTable();
    for (auto _ : state) {
        auto text = plugin::agent::formatMTRResult(table);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_MtrTable);

std::vector<std::string> targets() {
    std::vector<std::string> list;
    // Each round adds six forms for one index. The loop stops at the first size of 10,000 or more:
    // after 1,667 rounds that is 10,002, and resize drops the last two entries.
    for (int i = 0; list.size() < kTargets; ++i) {
        list.push_back(fmt::format("192.0.2.{}", i % 256));
        list.push_back(fmt::format("2001:db8::{:x}", i));
        list.push_back(fmt::format("host{}.example.com", i));
        list.push_back(fmt::format("[2001:db8::{:x}]:443", i));
        list.push_back(fmt::format("www.example-{}.org:8080", i));
        list.push_back(fmt::format("bad target {}", i));
    }
    list.resize(kTargets);
    return list;
}

void BM_ValidateTargets(benchmark::State& state) {
    auto list = targets();
    for (auto _ : state) {
        int domains = 0;
        for (const auto& target : list) {
            // Counting Domain results gives the loop a result to keep, so the validation calls
            // cannot be optimised away.
            domains += validator::ValidateInput(target) == validator::InputType::Domain;
        }
        benchmark::DoNotOptimize(domains);
    }
}
BENCHMARK(BM_ValidateTargets)->Unit(benchmark::kMicrosecond);

// Reference: the system's address parser over the same texts.
void BM_InetPtonTargets(benchmark::State& state) {
    auto list = targets();
    unsigned char address[16];
    for (auto _ : state) {
        int parsed = 0;
        for (const auto& target : list) {
            // The || evaluates the IPv6 parse only when the IPv4 parse fails. Texts with ports,
            // brackets, names or spaces fail both.
            parsed += inet_pton(AF_INET, target.c_str(), address) == 1 ||
                      inet_pton(AF_INET6, target.c_str(), address) == 1;
        }
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_InetPtonTargets)->Unit(benchmark::kMicrosecond);

// The runner's reading of one stream: 64 KiB chunks cut into lines, kept joined by "\n".
void BM_SplitLines(benchmark::State& state) {
    const auto& text = output();
    for (auto _ : state) {
        // A fresh splitter and output string in every iteration make each iteration do the whole
        // job from empty.
        agent::LineSplitter splitter;
        std::string joined;
        size_t count = 0;
        // The separator goes before every line except the first, so the joined text has no
        // trailing newline.
        auto append = [&](std::string_view line) {
            if (count++ > 0) {
                joined += '\n';
            }
            joined += line;
        };
        // The text is fed in 64 KiB slices, and substr clamps the last one to what remains:
        // 1,000,000 bytes give 15 full slices and one of 16,960 bytes.
        for (size_t at = 0; at < text.size(); at += 65536) {
            splitter.Feed(std::string_view(text).substr(at, 65536), append);
        }
        // When Finish returns a value, it is appended as the final line.
        if (auto last = splitter.Finish()) {
            append(*last);
        }
        benchmark::DoNotOptimize(joined.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kOutputSize));
}
BENCHMARK(BM_SplitLines);

// Reference: finding every line end and copying the bytes once.
void BM_MemchrLines(benchmark::State& state) {
    const auto& text = output();
    for (auto _ : state) {
        std::string copy;
        const char* at = text.data();
        const char* end = text.data() + text.size();
        size_t lines = 0;
        // The line ends are found and counted with memchr, then the text is copied once with
        // assign; both results go through DoNotOptimize so neither step is dropped.
        while (const void* nl = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
            ++lines;
            at = static_cast<const char*>(nl) + 1;
        }
        copy.assign(text);
        benchmark::DoNotOptimize(lines);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kOutputSize));
}
BENCHMARK(BM_MemchrLines);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vesk::bench::MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    using vesk::bench::Target;
    vesk::bench::Figures figures;
    // Seconds gives median CPU time per iteration, scaled here to milliseconds or microseconds.
    auto ms = [&](const char* name) { return collector.Seconds(name) * 1e3; };
    auto us = [&](const char* name) { return collector.Seconds(name) * 1e6; };
    // A figure is added only when its measured benchmark ran, so a filtered run prints a shorter
    // table.
    if (collector.Has("BM_SnapshotJson")) {
        figures.Add({.name = "1 MiB snapshot written as a JSON message",
                     .value = ms("BM_SnapshotJson"),
                     .unit = "ms",
                     .reference = ms("BM_SnapshotCopy"),
                     .referenceName = "copying 1 MiB",
                     .target = 1.0,
                     .kind = Target::AtMost});
    }
    if (collector.Has("BM_MtrTable")) {
        // This figure has no reference; only the 100 us bound decides it.
        figures.Add({.name = "30-hop MTR table rendered",
                     .value = us("BM_MtrTable"),
                     .unit = "us",
                     .target = 100,
                     .kind = Target::AtMost});
    }
    if (collector.Has("BM_ValidateTargets")) {
        figures.Add({.name = "10,000 targets validated",
                     .value = ms("BM_ValidateTargets"),
                     .unit = "ms",
                     .reference = ms("BM_InetPtonTargets"),
                     .referenceName = "inet_pton on the same texts",
                     .target = 10,
                     .kind = Target::AtMost});
    }
    if (collector.Has("BM_SplitLines")) {
        figures.Add({.name = "1 MB of output split into lines",
                     .value = ms("BM_SplitLines"),
                     .unit = "ms",
                     .reference = ms("BM_MemchrLines"),
                     .referenceName = "memchr for line ends, one copy",
                     .target = 1.0,
                     .kind = Target::AtMost});
    }
    // Any missed target makes the exit status 1.
    return figures.Print() > 0 ? 1 : 0;
}
