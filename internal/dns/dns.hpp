#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/dns/ip_address.hpp"
#include "internal/dns/result_queue.hpp"
#include "internal/utils/error.hpp"

namespace vesk::dns {

// "ipv4" (A records only), "ipv6" (AAAA records only) or "auto" (both, IPv4 preferred),
// compared exactly.
using IPVersion = std::string;

// A resolution's whole budget when the caller brings no deadline.
inline constexpr auto kResolveTimeout = std::chrono::seconds(5);
// One DoH exchange, from connecting to the last byte of the answer.
inline constexpr auto kDoHExchangeTimeout = std::chrono::seconds(3);
// One latency probe of one server.
inline constexpr auto kProbeTimeout = std::chrono::seconds(3);
// Period of the latency test cycles.
inline constexpr auto kTestInterval = std::chrono::seconds(300);
// The latency recorded for a failed probe: worse than any working probe can measure.
inline constexpr auto kFailureLatency = std::chrono::seconds(10);
// The name every latency probe resolves; both built-in servers answer for it.
inline constexpr const char* kProbeDomain = "www.microsoft.com";

// One resolver endpoint and its last measurement.
struct DNSServer {
    std::string Name;                     // a label; no decision depends on it
    std::string Type;                     // only "doh" is handled
    std::string Address;                  // DoH JSON endpoint URL without a query
    int Port = 0;                         // informational; the URL alone decides where to connect
    std::chrono::nanoseconds Latency{0};  // zero until measured; kFailureLatency after a failure
    std::chrono::system_clock::time_point LastTest{};
};

// The two public DoH JSON endpoints the agent uses, in order of preference before the first
// measurement.
std::vector<DNSServer> BuiltinServers();

// Index of the server with the lowest latency; the earlier server wins a tie. 0 for an
// empty list.
std::size_t FastestServerIndex(const std::vector<DNSServer>& servers);

// What a resolver is built with. The defaults are the agent's; tests pass loopback servers,
// their own probe name and short durations.
struct ResolverOptions {
    std::vector<DNSServer> servers = BuiltinServers();
    std::string probeDomain = kProbeDomain;
    std::chrono::steady_clock::duration resolveTimeout = kResolveTimeout;
    std::chrono::steady_clock::duration exchangeTimeout = kDoHExchangeTimeout;
    std::chrono::steady_clock::duration probeTimeout = kProbeTimeout;
    std::chrono::steady_clock::duration testInterval = kTestInterval;
};

// Resolves names over DNS-over-HTTPS, trying the server last measured fastest first, then
// every other server at once, then the operating system. All of its work runs on the
// executor it was built with, so its state needs no lock; its operations must be called on
// that executor. Coroutines that outlive a call keep the resolver alive through shared_ptr.
class DNSResolver : public std::enable_shared_from_this<DNSResolver> {
    struct Token {};

public:
    DNSResolver(Token, boost::asio::any_io_executor executor, ResolverOptions options);
    friend std::shared_ptr<DNSResolver> NewDNSResolver(boost::asio::any_io_executor executor,
                                                       ResolverOptions options);

    // The addresses of domain for the selector. Without a deadline the call gets
    // options.resolveTimeout (5 s); the deadline bounds the whole call, and at its end the
    // call returns kDeadlineExceeded at once. The error of the last step taken otherwise:
    // the operating system's, or a DoH error only when the deadline cut the fallback short.
    boost::asio::awaitable<Result<AddressList>> ResolveWithVersion(std::optional<Deadline> deadline,
                                                                   std::string domain,
                                                                   IPVersion version);

    // Starts the latency tests: one cycle at once, then one every testInterval until Stop.
    void StartLatencyMonitoring();

    // Ends the periodic tests; a cycle already running finishes. Nothing in the agent calls it.
    void Stop();

    // A copy of the servers with their last measurements.
    std::vector<DNSServer> Servers() const { return servers; }
    // The server resolutions try first.
    std::size_t CurrentIndex() const { return currentIndex; }

    // The steps above, public so that tests can drive them one at a time.

    // Probes every server at once with the probe domain ("auto"), records each latency
    // (kFailureLatency for a failure) and selects the fastest server.
    boost::asio::awaitable<void> testAllServers();
    void selectFastestServer();
    // Error "unknown DNS server type: <type>" for a server that is not "doh".
    boost::asio::awaitable<Result<AddressList>> resolveWithServerAndVersion(Deadline deadline,
                                                                            std::string domain,
                                                                            DNSServer server,
                                                                            IPVersion version);
    // One server, A and/or AAAA by the selector. "auto" asks both at once and prefers the
    // IPv4 list; error "unknown IP version: <selector>" for another selector.
    boost::asio::awaitable<Result<AddressList>> resolveDoHWithVersion(Deadline deadline,
                                                                      std::string domain,
                                                                      DNSServer server,
                                                                      IPVersion version);
    // One GET "<serverAddr>?name=<domain>&type=<recordType>", bounded by exchangeTimeout and
    // the deadline. Errors "failed to query DoH server: ...", "DoH server returned status:
    // <code>", "failed to parse DoH response: ..."; an empty list is no error.
    boost::asio::awaitable<Result<AddressList>> queryDoH(Deadline deadline, std::string serverAddr,
                                                         std::string domain,
                                                         std::string recordType);

private:
    boost::asio::awaitable<void> monitorLatency();
    boost::asio::awaitable<void> probeServer(std::size_t index);
    static boost::asio::awaitable<void> probeInto(std::shared_ptr<DNSResolver> resolver,
                                                  std::shared_ptr<ResultQueue> done,
                                                  std::size_t index);

    boost::asio::any_io_executor executor;
    ResolverOptions options;
    std::vector<DNSServer> servers;  // taken from options; fixed in size and order
    std::size_t currentIndex = 0;
    boost::asio::steady_timer monitorTimer;
    bool stopped = false;
};

// A resolver that has not started monitoring.
std::shared_ptr<DNSResolver> NewDNSResolver(boost::asio::any_io_executor executor,
                                            ResolverOptions options = {});

// The process-wide resolver with the built-in servers, built and set monitoring on the
// first call, which must come from a task on the agent's io_context: the resolver keeps the
// executor of that first call for all of its work (later callers' executors are ignored).
// Safe for concurrent first calls. It lives until the process ends.
DNSResolver& GetResolver(boost::asio::any_io_executor executor);

}  // namespace vesk::dns
