// Measures the download endpoint on loopback: the random source alone, one client, and two
// clients at once. The server runs as in the agent, on one io_context thread; the clients are
// plain blocking sockets on threads of the benchmark.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/figures.hpp"
#include "bench/gbench_figures.hpp"
#include "internal/plugin/agent/download_server.hpp"

namespace {

using namespace vesk;
using namespace vesk::plugin::agent;

// Bytes of random payload in one whole download: chunk count times chunk size, both widened to
// int64_t before multiplying so the product cannot overflow int. download() rejects any body
// shorter than this, and every rate below divides this figure by a time.
constexpr int64_t kDownloadBytes = int64_t{kDownloadChunks} * int64_t(kDownloadChunkSize);

// The endpoint on an ephemeral port, served by a thread of its own, without a download limit.
class Server {
public:
    // The work guard keeps io.run() from returning while no handler is pending, so the server
    // thread stays up between benchmark iterations; io is declared before work, so it exists when
    // the guard takes its executor.
    Server() : work(io.get_executor()) {
        auto limiter =
            std::make_shared<RateLimiter>(RateLimiter::Clock::now, kDownloadWindow, INT_MAX);
        // Port 0 lets the kernel choose a free ephemeral port, which Port() later reads back from
        // the started server.
        auto started = DownloadServer::Start(io.get_executor(), limiter, {.port = 0});
        // A failed start throws out of the constructor, so the first caller of server() gets the
        // error instead of a port.
        if (!started) {
            throw std::runtime_error(started.error().Message());
        }
        server = std::move(started).value();
        // The thread starts only after server is set, and it is the only thread that ever calls
        // io.run().
        thread = std::thread([this] { io.run(); });
    }
    // io.stop() is what makes run() return despite the work guard; the join must come before the
    // members are destroyed, or the thread could still be using io.
    ~Server() {
        io.stop();
        thread.join();
    }
    uint16_t Port() const { return server->Port(); }

private:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::shared_ptr<DownloadServer> server;
    std::thread thread;
};

// A function-local static is built once, on first use, and lives until exit. All BM_Download runs
// therefore share one endpoint, and BM_RandomSource alone never starts it.
Server& server() {
    static Server instance;
    return instance;
}

// One whole download; returns the bytes received after the response header.
int64_t download(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    // With Connection: close, the end of the response is the end of the connection, which is how
    // the loop below stops: recv returns 0.
    const char request[] = "GET /download HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (::send(fd, request, sizeof request - 1, 0) != static_cast<ssize_t>(sizeof request - 1)) {
        ::close(fd);
        throw std::runtime_error("send failed");
    }
    // A 1 MiB buffer lets each recv take whatever the socket holds.
    std::vector<char> buffer(1 << 20);
    int64_t total = 0;
    int64_t header = -1;
    std::string start;
    while (true) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        // Until the blank line ending the header is found, the first bytes of each block (at most
        // 4096 per recv) are appended to start. For example, a header whose "\r\n\r\n" begins at
        // offset 146 gives header = 150, the offset of the first body byte.
        if (header < 0) {
            start.append(buffer.data(), static_cast<size_t>(std::min<ssize_t>(n, 4096)));
            if (auto end = start.find("\r\n\r\n"); end != std::string::npos) {
                header = static_cast<int64_t>(end + 4);
            }
        }
        // total counts every byte, header included; the header length is subtracted once at the
        // end.
        total += n;
    }
    ::close(fd);
    // A status other than 200, or a body shorter than the payload, throws, so a refused or cut-off
    // download fails the benchmark rather than reporting a fast rate.
    if (!start.starts_with("HTTP/1.1 200") || total - header < kDownloadBytes) {
        throw std::runtime_error("incomplete download");
    }
    return total - header;  // includes the chunk framing, about 1.3 KiB
}

// This is the reference rate: RAND_bytes fills one chunk-sized buffer per iteration, with no
// network involved.
void BM_RandomSource(benchmark::State& state) {
    std::vector<unsigned char> chunk(kDownloadChunkSize);
    for (auto _ : state) {
        if (RAND_bytes(chunk.data(), static_cast<int>(chunk.size())) != 1) {
            state.SkipWithError("RAND_bytes failed");
        }
        benchmark::DoNotOptimize(chunk.data());
    }
    // Setting bytes processed yields Google Benchmark's bytes_per_second counter, which main reads
    // as the reference for the one-client figure.
    state.SetBytesProcessed(state.iterations() * int64_t(kDownloadChunkSize));
}
BENCHMARK(BM_RandomSource);

// Whole downloads by `clients` clients at once. bytes_per_second is the total over all
// clients; slowest_client and fastest_client are the rates single clients saw, over all
// iterations; worst_time_ratio shows whether one of two simultaneous clients was held up.
void BM_Download(benchmark::State& state) {
    const auto clients = static_cast<int>(state.range(0));
    const auto port = server().Port();
    // These start values are replaced by the first measured rate: slowest starts huge so the first
    // min takes it, and fastest starts at zero so the first max does.
    double slowest = 1e300;
    double fastest = 0;
    double worstSpread = 1;  // the slower client's time over the faster one's, worst iteration
    for (auto _ : state) {
        std::vector<double> seconds(static_cast<size_t>(clients));
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            // Each thread writes only its own slot of seconds, so no lock is needed; the joins
            // below order those writes before the reads.
            threads.emplace_back([&seconds, i, port] {
                auto t0 = std::chrono::steady_clock::now();
                download(port);
                seconds[static_cast<size_t>(i)] =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (double s : seconds) {
            // A client's rate is payload divided by its own time; for example, 2e9 bytes in 1.6 s
            // gives 1.25e9 B/s, reported as 1.25 GB/s.
            slowest = std::min(slowest, double(kDownloadBytes) / s);
            fastest = std::max(fastest, double(kDownloadBytes) / s);
        }
        // With one client, shortest and longest are the same element, so the ratio is 1 and
        // worstSpread stays 1.
        auto [shortest, longest] = std::minmax_element(seconds.begin(), seconds.end());
        worstSpread = std::max(worstSpread, *longest / *shortest);
    }
    // This is the total over all clients. Because UseRealTime is set, bytes_per_second divides it
    // by wall-clock time, not by the main thread's CPU time, which would miss the client and
    // server threads.
    state.SetBytesProcessed(state.iterations() * clients * kDownloadBytes);
    state.counters["slowest_client_GBps"] = slowest / 1e9;
    state.counters["fastest_client_GBps"] = fastest / 1e9;
    state.counters["worst_time_ratio"] = worstSpread;
}
// The argument name, MinTime(3.0) and UseRealTime together form the run names that main looks up,
// such as "BM_Download/clients:1/min_time:3.000/real_time".
BENCHMARK(BM_Download)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The collector prints the usual console output and keeps each benchmark's median run under
    // its name.
    bench::MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    bench::Figures figures;
    auto gbps = [&](const char* name) { return collector.Counter(name, "bytes_per_second") / 1e9; };
    const char* one = "BM_Download/clients:1/min_time:3.000/real_time";
    const char* two = "BM_Download/clients:2/min_time:3.000/real_time";
    // If any of the three runs is absent (for example, filtered out on the command line), the
    // empty table is printed and the program exits with 0.
    if (!collector.Has("BM_RandomSource") || !collector.Has(one) || !collector.Has(two)) {
        return figures.Print();
    }
    double source = gbps("BM_RandomSource");
    // One client must reach 1.5 GB/s; the random source's fill rate is shown beside it for
    // comparison.
    figures.Add({.name = "download, one client",
                 .value = gbps(one),
                 .unit = "GB/s",
                 .reference = source,
                 .referenceName = "the random source's fill rate",
                 .target = 1.5,
                 .kind = bench::Target::AtLeast});
    // The target is the one-client rate itself, so two simultaneous clients pass only if together
    // they move at least as much as one client alone.
    figures.Add({.name = "download, two clients at once, in sum",
                 .value = gbps(two),
                 .unit = "GB/s",
                 .reference = gbps(one),
                 .referenceName = "one client",
                 .target = gbps(one),
                 .kind = bench::Target::AtLeast});
    // Any missed target makes the exit status 1.
    return figures.Print() > 0 ? 1 : 0;
}
