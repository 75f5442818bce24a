#include "internal/dns/dns.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "internal/dns/doh_answer.hpp"
#include "internal/dns/http_client.hpp"
#include "internal/dns/system_resolver.hpp"
#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"

namespace vesk::dns {

namespace {

using Clock = std::chrono::steady_clock;

// Runs one lookup of the resolver and hands its result to the queue. The fan-out and "auto"
// lookups may finish after their caller has returned; each holds the resolver and the queue,
// so its late result lands in a queue nobody reads any more.
asio::awaitable<void> pushInto([[maybe_unused]] std::shared_ptr<const void> resolver,
                               std::shared_ptr<ResultQueue> queue,
                               asio::awaitable<Result<AddressList>> lookup) {
    queue->Push(co_await std::move(lookup));
}

// Runs a member coroutine of an object that must live until the coroutine ends.
asio::awaitable<void> holding([[maybe_unused]] std::shared_ptr<const void> owner,
                              asio::awaitable<void> task) {
    co_await std::move(task);
}

bool usable(const Result<AddressList>& result) {
    return result && !result->empty();
}

std::once_flag resolverOnce;
// Deliberately never freed: the resolver's timer and tasks belong to the agent's io_context,
// and a static object would be destroyed after it at exit.
std::shared_ptr<DNSResolver>* globalResolver = nullptr;

}  // namespace

std::vector<DNSServer> BuiltinServers() {
    return {
        DNSServer{.Name = "Alibaba",
                  .Type = "doh",
                  .Address = "https://dns.alidns.com/resolve",
                  .Port = 443},
        DNSServer{
            .Name = "Google", .Type = "doh", .Address = "https://dns.google/resolve", .Port = 443},
    };
}

std::size_t FastestServerIndex(const std::vector<DNSServer>& servers) {
    std::size_t fastest = 0;
    for (std::size_t i = 1; i < servers.size(); ++i) {
        // Strictly lower: a tie stays with the earlier server.
        if (servers[i].Latency < servers[fastest].Latency) {
            fastest = i;
        }
    }
    return fastest;
}

DNSResolver::DNSResolver(Token, asio::any_io_executor executor, ResolverOptions options)
    : executor(executor),
      options(std::move(options)),
      servers(std::move(this->options.servers)),
      monitorTimer(executor) {
    assert(!servers.empty() && "a resolver needs at least one server");
}

std::shared_ptr<DNSResolver> NewDNSResolver(asio::any_io_executor executor,
                                            ResolverOptions options) {
    return std::make_shared<DNSResolver>(DNSResolver::Token{}, std::move(executor),
                                         std::move(options));
}

DNSResolver& GetResolver(asio::any_io_executor executor) {
    std::call_once(resolverOnce, [&executor] {
        globalResolver = new std::shared_ptr<DNSResolver>(NewDNSResolver(std::move(executor)));
        (*globalResolver)->StartLatencyMonitoring();
    });
    return **globalResolver;
}

asio::awaitable<Result<AddressList>> DNSResolver::ResolveWithVersion(
    std::optional<Deadline> deadline, std::string domain, IPVersion version) {
    auto self = shared_from_this();
    const Deadline until = deadline ? *deadline : Clock::now() + options.resolveTimeout;
    const std::size_t current = currentIndex;

    auto first = co_await resolveWithServerAndVersion(until, domain, servers[current], version);
    if (usable(first)) {
        co_return first;
    }

    if (servers.size() > 1) {
        auto queue = std::make_shared<ResultQueue>(executor);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (i != current) {
                logger::SpawnLogged(
                    executor,
                    pushInto(self, queue,
                             resolveWithServerAndVersion(until, domain, servers[i], version)),
                    "DoH fallback query");
            }
        }
        for (std::size_t received = 0; received + 1 < servers.size(); ++received) {
            auto next = co_await queue->Pop(until);
            if (!next) {
                co_return Error(kDeadlineExceeded);
            }
            if (usable(*next)) {
                co_return std::move(*next);
            }
        }
    }

    // The last resort ignores the selector: a name with addresses of the other family is
    // still better resolved than not.
    co_return co_await SystemResolve(std::move(domain), until);
}

asio::awaitable<Result<AddressList>> DNSResolver::resolveWithServerAndVersion(Deadline deadline,
                                                                              std::string domain,
                                                                              DNSServer server,
                                                                              IPVersion version) {
    if (server.Type != "doh") {
        co_return Error(fmt::format("unknown DNS server type: {}", server.Type));
    }
    co_return co_await resolveDoHWithVersion(deadline, std::move(domain), std::move(server),
                                             std::move(version));
}

asio::awaitable<Result<AddressList>> DNSResolver::resolveDoHWithVersion(Deadline deadline,
                                                                        std::string domain,
                                                                        DNSServer server,
                                                                        IPVersion version) {
    if (version == "ipv4") {
        co_return co_await queryDoH(deadline, server.Address, std::move(domain), "A");
    }
    if (version == "ipv6") {
        co_return co_await queryDoH(deadline, server.Address, std::move(domain), "AAAA");
    }
    if (version != "auto") {
        co_return Error(fmt::format("unknown IP version: {}", version));
    }

    auto queue = std::make_shared<ResultQueue>(executor);
    logger::SpawnLogged(
        executor,
        pushInto(shared_from_this(), queue, queryDoH(deadline, server.Address, domain, "A")),
        "DoH A query");
    logger::SpawnLogged(
        executor,
        pushInto(shared_from_this(), queue, queryDoH(deadline, server.Address, domain, "AAAA")),
        "DoH AAAA query");

    // Results are judged in order of arrival, and the last unusable one decides the error:
    // an empty answer arriving after a failure clears that failure.
    AddressList ipv4;
    AddressList ipv6;
    std::optional<Error> lastError;
    for (int received = 0; received < 2; ++received) {
        auto next = co_await queue->Pop(deadline);
        if (!next) {
            co_return Error(kDeadlineExceeded);
        }
        if (!*next) {
            lastError = next->error();
            continue;
        }
        if ((*next)->empty()) {
            lastError.reset();
            continue;
        }
        // The first address tells the family: an AAAA answer of IPv4-mapped addresses counts
        // as IPv4.
        if (IsIPv4((*next)->front())) {
            ipv4 = std::move(**next);
        } else {
            ipv6 = std::move(**next);
        }
    }
    if (!ipv4.empty()) {
        co_return ipv4;
    }
    if (!ipv6.empty()) {
        co_return ipv6;
    }
    if (lastError) {
        co_return std::move(*lastError);
    }
    co_return Error("no IP addresses found in DoH response");
}

asio::awaitable<Result<AddressList>> DNSResolver::queryDoH(Deadline deadline,
                                                           std::string serverAddr,
                                                           std::string domain,
                                                           std::string recordType) {
    // The domain goes in as it is: it has passed the domain-name check (letters, digits,
    // hyphens and dots need no escaping), and the URL parser refuses anything that could
    // break the request line.
    auto url = ParseHttpURL(fmt::format("{}?name={}&type={}", serverAddr, domain, recordType));
    if (!url) {
        co_return std::move(url).error();
    }
    // A fresh connection per query, so a probe's time includes connecting and TLS, which a
    // real resolution pays too.
    const Deadline exchangeDeadline = std::min(deadline, Clock::now() + options.exchangeTimeout);
    HttpHeaders headers{{"Accept", "application/dns-json"}};
    auto response = co_await HttpGet(std::move(url).value(), std::move(headers), exchangeDeadline);
    if (!response) {
        co_return Error::Wrap("failed to query DoH server", std::move(response).error());
    }
    if (response->status != 200) {
        co_return Error(fmt::format("DoH server returned status: {}", response->status));
    }
    if (!response->body) {
        co_return response->body.error();
    }
    co_return ParseDoHAnswer(response->body.value(), recordType);
}

void DNSResolver::StartLatencyMonitoring() {
    logger::SpawnLogged(executor, holding(shared_from_this(), testAllServers()),
                        "DNS latency test");
    logger::SpawnLogged(executor, holding(shared_from_this(), monitorLatency()),
                        "DNS latency monitor");
}

void DNSResolver::Stop() {
    stopped = true;
    monitorTimer.cancel();
}

asio::awaitable<void> DNSResolver::monitorLatency() {
    auto next = Clock::now() + options.testInterval;
    while (!stopped) {
        monitorTimer.expires_at(next);
        auto [ec] = co_await monitorTimer.async_wait(kAsTuple);
        if (ec || stopped) {
            co_return;
        }
        co_await testAllServers();
        // Ticks keep their phase; one that fell inside a long cycle is skipped.
        next += options.testInterval;
        while (next <= Clock::now()) {
            next += options.testInterval;
        }
    }
}

asio::awaitable<void> DNSResolver::testAllServers() {
    // Each probe reports on the queue when it has recorded its measurement; what it reports
    // is of no further interest.
    auto done = std::make_shared<ResultQueue>(executor);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        logger::SpawnLogged(executor, probeInto(shared_from_this(), done, i), "DNS latency probe");
    }
    for (std::size_t finished = 0; finished < servers.size(); ++finished) {
        // Every probe ends by its own deadline, so this wait needs none.
        co_await done->Pop(Deadline::max());
    }
    selectFastestServer();
}

asio::awaitable<void> DNSResolver::probeInto(std::shared_ptr<DNSResolver> resolver,
                                             std::shared_ptr<ResultQueue> done, std::size_t index) {
    co_await resolver->probeServer(index);
    done->Push(AddressList{});
}

asio::awaitable<void> DNSResolver::probeServer(std::size_t index) {
    const auto start = Clock::now();
    auto result = co_await resolveWithServerAndVersion(start + options.probeTimeout,
                                                       options.probeDomain, servers[index], "auto");
    const auto elapsed = Clock::now() - start;
    // Under "auto" an answer without addresses is an error, so it counts as a failure too.
    servers[index].Latency = result ? std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)
                                    : std::chrono::nanoseconds(kFailureLatency);
    servers[index].LastTest = std::chrono::system_clock::now();
}

void DNSResolver::selectFastestServer() {
    currentIndex = FastestServerIndex(servers);
}

}  // namespace vesk::dns
