/*
 * Exercises DNSResolver against local fake DoH servers that share one io_context with the
 * resolvers. Each test gives the fakes canned replies per name and type, builds a resolver whose
 * server list points at them, and runs a coroutine to completion with RunUntilDone; the fakes
 * record each request so tests can count what was asked. Covered are single queries, the "auto",
 * "ipv4" and "ipv6" selectors, fallback from the current server to the others and then to the
 * operating system, deadlines, latency probing that picks the current server, the periodic
 * monitor, and the shared resolver from GetResolver.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/dns/dns.hpp"
#include "internal/dns/system_resolver.hpp"
#include "internal/utils/asio.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/fake_doh_server.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::dns {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::FakeDohReply;
using test::FakeDohServer;
using Clock = std::chrono::steady_clock;

// DNS record type numbers as they appear in the JSON "type" field.
constexpr auto kA = 1;
constexpr auto kCNAME = 5;
constexpr auto kAAAA = 28;

std::vector<std::string> texts(const AddressList& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        out.push_back(a.to_string());
    }
    return out;
}

// Builds a "doh" server entry whose address is the fake's own URL.
DNSServer serverOf(const FakeDohServer& fake, std::string name) {
    return DNSServer{.Name = std::move(name), .Type = "doh", .Address = fake.URL(), .Port = 0};
}

// These helpers build each reply kind the fake gives: records, a bare HTTP status, a raw body, a
// dropped connection or a hang; a delay holds the reply back, which tests use to decide which of
// two concurrent queries ends last.
FakeDohReply answer(std::vector<test::DohRecord> records, std::chrono::milliseconds delay = 0ms) {
    FakeDohReply reply;
    reply.records = std::move(records);
    reply.delay = delay;
    return reply;
}
FakeDohReply status(int code, std::chrono::milliseconds delay = 0ms) {
    FakeDohReply reply;
    reply.status = code;
    reply.delay = delay;
    return reply;
}
FakeDohReply body(std::string text) {
    FakeDohReply reply;
    reply.body = std::move(text);
    return reply;
}
FakeDohReply dropped(std::chrono::milliseconds delay = 0ms) {
    FakeDohReply reply;
    reply.mode = FakeDohReply::Mode::Drop;
    reply.delay = delay;
    return reply;
}
FakeDohReply hang() {
    FakeDohReply reply;
    reply.mode = FakeDohReply::Mode::Hang;
    return reply;
}

// The three fakes run on the same io_context as the resolvers, so nothing moves until a test runs
// it.
class DNSResolverTest : public testing::Test {
protected:
    asio::io_context io;
    FakeDohServer first{io.get_executor()};
    FakeDohServer second{io.get_executor()};
    FakeDohServer third{io.get_executor()};

    std::shared_ptr<DNSResolver> resolverWith(std::vector<DNSServer> servers,
                                              ResolverOptions options = {}) {
        // Each resolver probes "probe.test", so probe traffic can be counted apart from the names
        // a test resolves.
        options.servers = std::move(servers);
        options.probeDomain = "probe.test";
        return NewDNSResolver(io.get_executor(), std::move(options));
    }
    std::shared_ptr<DNSResolver> twoServerResolver(ResolverOptions options = {}) {
        return resolverWith({serverOf(first, "first"), serverOf(second, "second")},
                            std::move(options));
    }
};

// An empty list counts as false, so a resolution that returns nothing cannot pass.
bool allLoopback(const AddressList& addresses) {
    return !addresses.empty() && std::all_of(addresses.begin(), addresses.end(),
                                             [](const auto& a) { return a.is_loopback(); });
}

TEST_F(DNSResolverTest, QueryDoHAsksForJSONAndKeepsAddressRecordsInOrder) {
    first.SetReply(
        "www.example.test", "A",
        answer({{kCNAME, "edge.example.test."}, {kA, "192.0.2.20"}, {kA, "192.0.2.10"}}));
    auto resolver = twoServerResolver();
    test::RunUntilDone(io, [](DNSResolver& r, FakeDohServer& s) -> asio::awaitable<void> {
        // queryDoH asks one URL for one record type; the request sends name and type as query
        // parameters and asks for the JSON form.
        auto got = co_await r.queryDoH(Clock::now() + 5s, s.URL(), "www.example.test", "A");
        CO_ASSERT_OK(got);
        EXPECT_EQ(texts(*got), (std::vector<std::string>{"192.0.2.20", "192.0.2.10"}));
        CO_ASSERT_EQ(s.Requests().size(), 1u);
        EXPECT_EQ(s.Requests()[0].target, "/resolve?name=www.example.test&type=A");
        EXPECT_EQ(s.Requests()[0].accept, "application/dns-json");
    }(*resolver, first));
}

TEST_F(DNSResolverTest, QueryDoHReportsEachKindOfFailure) {
    struct Case {
        const char* name;
        FakeDohReply reply;
        std::string wantPrefix;
    };
    const Case cases[] = {
        {"status", status(503), "DoH server returned status: 503"},
        {"broken JSON", body("{\"Answer\": ["), "failed to parse DoH response: "},
        {"connection dropped", dropped(), "failed to query DoH server: "},
        {"no answer in time", hang(), "failed to query DoH server: "},
    };
    ResolverOptions options;
    // The 200ms exchange limit ends the hang case; the 2s bound shows the 5s deadline was not what
    // stopped it.
    options.exchangeTimeout = 200ms;
    auto resolver = twoServerResolver(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        first.SetReply("example.test", "A", c.reply);
        test::RunUntilDone(
            io,
            [](DNSResolver& r, FakeDohServer& s, std::string wantPrefix) -> asio::awaitable<void> {
                auto start = Clock::now();
                auto got = co_await r.queryDoH(Clock::now() + 5s, s.URL(), "example.test", "A");
                CO_ASSERT_FALSE(got);
                EXPECT_TRUE(got.error().Message().starts_with(wantPrefix)) << got.error().Message();
                // The exchange time limit covers waiting for the answer too.
                EXPECT_LT(Clock::now() - start, 2s);
            }(*resolver, first, c.wantPrefix));
    }
}

TEST_F(DNSResolverTest, QueryDoHReturnsAnUnbuildableRequestsErrorUnchanged) {
    auto resolver = twoServerResolver();
    test::RunUntilDone(io, [](DNSResolver& r) -> asio::awaitable<void> {
        auto got = co_await r.queryDoH(Clock::now() + 5s, "ftp://127.0.0.1/resolve", "a.test", "A");
        CO_ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Message().starts_with("invalid request URL "))
            << got.error().Message();
    }(*resolver));
}

TEST_F(DNSResolverTest, AutoPrefersIPv4AndKeepsTheLastUnusableResultsError) {
    struct Case {
        const char* name;
        FakeDohReply a;
        FakeDohReply aaaa;
        std::vector<std::string> want;  // empty: an error is expected
        std::string wantErrorPrefix;
    };
    // With "auto", A and AAAA are asked at once and an A answer wins even if AAAA arrives first;
    // without one, an AAAA answer is used; if neither gives addresses, the error comes from
    // whichever query finished last, e.g. A dropped after 150ms following an empty AAAA reports
    // the query failure, while an empty AAAA after 150ms following a failed A reports no
    // addresses.
    const Case cases[] = {
        {"A answers, AAAA fails", answer({{kA, "192.0.2.1"}}), status(503), {"192.0.2.1"}, ""},
        {"only AAAA answers", answer({}), answer({{kAAAA, "2001:db8::1"}}), {"2001:db8::1"}, ""},
        {"both answer, AAAA first",
         answer({{kA, "192.0.2.1"}}, 100ms),
         answer({{kAAAA, "2001:db8::1"}}),
         {"192.0.2.1"},
         ""},
        {"A fails last after an empty AAAA",
         dropped(150ms),
         answer({}),
         {},
         "failed to query DoH server: "},
        {"empty AAAA last after A fails",
         dropped(),
         answer({}, 150ms),
         {},
         "no IP addresses found in DoH response"},
        {"both empty", answer({}), answer({}), {}, "no IP addresses found in DoH response"},
        {"both fail, AAAA last",
         status(500),
         status(502, 150ms),
         {},
         "DoH server returned status: 502"},
    };
    auto resolver = twoServerResolver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        first.SetReply("example.test", "A", c.a);
        first.SetReply("example.test", "AAAA", c.aaaa);
        test::RunUntilDone(io,
                           [](DNSResolver& r, DNSServer server, std::vector<std::string> want,
                              std::string wantErrorPrefix) -> asio::awaitable<void> {
                               auto got = co_await r.resolveDoHWithVersion(
                                   Clock::now() + 5s, "example.test", server, "auto");
                               // An empty want means the case expects an error with the given
                               // prefix.
                               if (want.empty()) {
                                   CO_ASSERT_FALSE(got);
                                   EXPECT_TRUE(got.error().Message().starts_with(wantErrorPrefix))
                                       << got.error().Message();
                               } else {
                                   CO_ASSERT_OK(got);
                                   EXPECT_EQ(texts(*got), want);
                               }
                           }(*resolver, serverOf(first, "first"), c.want, c.wantErrorPrefix));
    }
}

TEST_F(DNSResolverTest, SelectorsAskForTheirRecordTypeOnly) {
    first.SetReply("example.test", "A", answer({{kA, "192.0.2.1"}}));
    first.SetReply("example.test", "AAAA", answer({{kAAAA, "2001:db8::1"}}));
    auto resolver = twoServerResolver();
    test::RunUntilDone(io, [](DNSResolver& r, FakeDohServer& s) -> asio::awaitable<void> {
        auto server = serverOf(s, "first");
        auto v4 =
            co_await r.resolveDoHWithVersion(Clock::now() + 5s, "example.test", server, "ipv4");
        CO_ASSERT_OK(v4);
        EXPECT_EQ(texts(*v4), std::vector<std::string>{"192.0.2.1"});
        auto v6 =
            co_await r.resolveDoHWithVersion(Clock::now() + 5s, "example.test", server, "ipv6");
        CO_ASSERT_OK(v6);
        EXPECT_EQ(texts(*v6), std::vector<std::string>{"2001:db8::1"});
        CO_ASSERT_EQ(s.Requests().size(), 2u);
        EXPECT_EQ(s.Requests()[0].type, "A");
        EXPECT_EQ(s.Requests()[1].type, "AAAA");

        // Selectors are case-sensitive: "IPv4" is refused, and the request count still at 2 shows
        // no query was sent for it or for the "dot" server.
        auto odd =
            co_await r.resolveDoHWithVersion(Clock::now() + 5s, "example.test", server, "IPv4");
        CO_ASSERT_FALSE(odd);
        EXPECT_EQ(odd.error().Message(), "unknown IP version: IPv4");
        server.Type = "dot";
        auto otherType = co_await r.resolveWithServerAndVersion(Clock::now() + 5s, "example.test",
                                                                server, "ipv4");
        CO_ASSERT_FALSE(otherType);
        EXPECT_EQ(otherType.error().Message(), "unknown DNS server type: dot");
        EXPECT_EQ(s.Requests().size(), 2u);
    }(*resolver, first));
}

TEST_F(DNSResolverTest, ServerAnswering503FallsBackToTheOtherServer) {
    first.SetDefaultReply(status(503));
    second.SetReply("example.test", "A", answer({{kA, "192.0.2.7"}}));
    auto resolver = twoServerResolver();
    test::RunUntilDone(
        io, [](DNSResolver& r, FakeDohServer& f, FakeDohServer& s) -> asio::awaitable<void> {
            // With no deadline given, the resolver applies its default one.
            auto got = co_await r.ResolveWithVersion(std::nullopt, "example.test", "ipv4");
            CO_ASSERT_OK(got);
            EXPECT_EQ(texts(*got), std::vector<std::string>{"192.0.2.7"});
            // The current server is asked once and not again.
            EXPECT_EQ(f.Requests().size(), 1u);
            EXPECT_EQ(s.Requests().size(), 1u);
        }(*resolver, first, second));
}

TEST_F(DNSResolverTest, FirstUsableAnswerAmongTheOtherServersWins) {
    // The other servers are asked together: the second answers after 300ms, the third at once, and
    // the under-250ms bound shows the slower one is not awaited.
    first.SetDefaultReply(status(503));
    second.SetReply("example.test", "A", answer({{kA, "192.0.2.2"}}, 300ms));
    third.SetReply("example.test", "A", answer({{kA, "192.0.2.3"}}));
    auto resolver =
        resolverWith({serverOf(first, "1"), serverOf(second, "2"), serverOf(third, "3")});
    test::RunUntilDone(io, [](DNSResolver& r) -> asio::awaitable<void> {
        auto start = Clock::now();
        auto got = co_await r.ResolveWithVersion(std::nullopt, "example.test", "ipv4");
        CO_ASSERT_OK(got);
        EXPECT_EQ(texts(*got), std::vector<std::string>{"192.0.2.3"});
        EXPECT_LT(Clock::now() - start, 250ms);
    }(*resolver));
}

TEST_F(DNSResolverTest, OperatingSystemAnswersWhenEveryServerFails) {
    struct Case {
        const char* name;
        const char* selector;
    };
    // "localhost" comes from the hosts file, so the fallback never leaves the machine.
    const Case cases[] = {{"auto", "auto"}, {"selector outside the three", "IPv4"}};
    // Both servers fail, one with a status and one with an unparsable body, so only the operating
    // system is left.
    first.SetDefaultReply(status(503));
    second.SetDefaultReply(body("not json"));
    auto resolver = twoServerResolver();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RunUntilDone(io, [](DNSResolver& r, std::string selector) -> asio::awaitable<void> {
            auto got = co_await r.ResolveWithVersion(std::nullopt, "localhost", selector);
            CO_ASSERT_OK(got);
            EXPECT_TRUE(allLoopback(*got)) << testing::PrintToString(texts(*got));
        }(*resolver, c.selector));
    }
    EXPECT_EQ(first.RequestsFor("localhost"), 2u);  // "auto": A and AAAA; "IPv4": none
    // The second server is also asked twice, only for the "auto" case.
    EXPECT_EQ(second.RequestsFor("localhost"), 2u);
}

TEST_F(DNSResolverTest, IPv6ForAnIPv4OnlyNameEndsAtTheOperatingSystem) {
    for (auto* fake : {&first, &second}) {
        // Only A replies are set for localhost, so neither server gives an IPv6 address.
        fake->SetReply("localhost", "A", answer({{kA, "127.0.0.1"}}));
    }
    auto resolver = twoServerResolver();
    test::RunUntilDone(
        io, [](DNSResolver& r, FakeDohServer& f, FakeDohServer& s) -> asio::awaitable<void> {
            auto got = co_await r.ResolveWithVersion(std::nullopt, "localhost", "ipv6");
            CO_ASSERT_OK(got);
            auto found = texts(*got);
            // The operating system answers for both families, so the IPv4 address comes back.
            EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end())
                << testing::PrintToString(found);
            // An explicit "ipv6" asks each server once and for AAAA only, never for A.
            for (auto* fake : {&f, &s}) {
                CO_ASSERT_EQ(fake->Requests().size(), 1u);
                EXPECT_EQ(fake->Requests()[0].type, "AAAA");
            }
        }(*resolver, first, second));
}

// A resolution against servers that never answer, raced with a resolution on another
// resolver: the second must not wait for the first.
asio::awaitable<Clock::duration> hangingResolution(DNSResolver& r,
                                                   std::optional<Deadline> deadline) {
    // Measures how long a resolution takes to end, expecting it to fail with kDeadlineExceeded.
    auto start = Clock::now();
    auto got = co_await r.ResolveWithVersion(deadline, "localhost", "auto");
    EXPECT_FALSE(got);
    if (!got) {
        EXPECT_EQ(got.error().Message(), kDeadlineExceeded);
    }
    co_return Clock::now() - start;
}

asio::awaitable<Clock::duration> quickResolution(DNSResolver& r) {
    auto start = Clock::now();
    auto got = co_await r.ResolveWithVersion(std::nullopt, "example.test", "ipv4");
    EXPECT_TRUE(got);
    co_return Clock::now() - start;
}

TEST_F(DNSResolverTest, DeadlineEndsAResolutionWhileServersNeverAnswer) {
    first.SetDefaultReply(hang());
    second.SetDefaultReply(hang());
    third.SetReply("example.test", "A", answer({{kA, "192.0.2.3"}}));
    ResolverOptions slowExchanges;
    // A 30s exchange limit leaves the 400ms deadline as the only thing that can end the hanging
    // resolution.
    slowExchanges.exchangeTimeout = 30s;
    auto hanging = twoServerResolver(slowExchanges);
    auto working = resolverWith({serverOf(third, "third")});
    test::RunUntilDone(
        io,
        [](DNSResolver& h, DNSResolver& w) -> asio::awaitable<void> {
            auto [hangingTook, quickTook] =
                co_await (hangingResolution(h, Clock::now() + 400ms) && quickResolution(w));
            // The bounds leave room for scheduling while showing the resolution ends near the
            // 400ms deadline.
            EXPECT_GE(hangingTook, 390ms);
            EXPECT_LT(hangingTook, 1500ms);
            EXPECT_LT(quickTook, 300ms);
        }(*hanging, *working),
        10s);
}

TEST_F(DNSResolverTest, CallWithoutDeadlineGetsTheDefaultOne) {
    first.SetDefaultReply(hang());
    second.SetDefaultReply(hang());
    ResolverOptions options;
    // resolveTimeout supplies the deadline when the caller passes none; the long exchange limit
    // keeps it the only limit in play.
    options.resolveTimeout = 300ms;
    options.exchangeTimeout = 30s;
    auto resolver = twoServerResolver(options);
    test::RunUntilDone(
        io,
        [](DNSResolver& r) -> asio::awaitable<void> {
            auto took = co_await hangingResolution(r, std::nullopt);
            EXPECT_GE(took, 290ms);
            EXPECT_LT(took, 1500ms);
        }(*resolver),
        10s);
}

TEST(FastestServerIndex, PrefersLowestLatencyAndTheEarlierServerOnTies) {
    struct Case {
        const char* name;
        std::vector<std::chrono::nanoseconds> latencies;
        std::size_t want;
    };
    // A latency of 0 means not measured yet and kFailureLatency marks a failed probe: with no
    // measured server, or none that worked, index 0 is chosen, while 2900ms still beats
    // kFailureLatency; on a tie of 10ms the earlier server wins.
    const Case cases[] = {
        {"none", {}, 0},
        {"not measured yet", {0ns, 0ns}, 0},
        {"faster later", {30ms, 10ms, 20ms}, 1},
        {"tie", {30ms, 10ms, 10ms}, 1},
        {"every probe failed", {kFailureLatency, kFailureLatency}, 0},
        {"only the second works", {kFailureLatency, 2900ms}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DNSServer> servers;
        for (auto latency : c.latencies) {
            DNSServer server;
            server.Latency = latency;
            servers.push_back(server);
        }
        // An empty list also gives index 0.
        EXPECT_EQ(FastestServerIndex(servers), c.want);
    }
}

TEST_F(DNSResolverTest, TestCyclePicksTheFastestServerAndRecordsFailures) {
    first.SetDefaultReply(answer({{kA, "192.0.2.1"}}, 150ms));
    second.SetDefaultReply(answer({{kA, "192.0.2.2"}}));
    // The third server answers 503, so its latency is recorded as kFailureLatency.
    third.SetDefaultReply(status(503));
    auto resolver =
        resolverWith({serverOf(first, "1"), serverOf(second, "2"), serverOf(third, "3")});
    // LastTest is compared with wall-clock time, so the start is taken from system_clock.
    auto before = std::chrono::system_clock::now();
    test::RunUntilDone(io, [](DNSResolver& r) -> asio::awaitable<void> {
        // testAllServers probes each server, stores each latency and test time, and makes the
        // fastest server current.
        co_await r.testAllServers();
    }(*resolver));
    auto servers = resolver->Servers();
    EXPECT_EQ(resolver->CurrentIndex(), 1u);
    EXPECT_GE(servers[0].Latency, 150ms);
    EXPECT_LT(servers[1].Latency, servers[0].Latency);
    EXPECT_EQ(servers[2].Latency, kFailureLatency);
    for (const auto& s : servers) {
        EXPECT_GE(s.LastTest, before) << s.Name;
    }
    EXPECT_EQ(first.RequestsFor("probe.test"), 2u);  // "auto": A and AAAA at once
}

TEST_F(DNSResolverTest, TestCycleFallsBackToTheFirstServerWhenEveryProbeFails) {
    second.SetDefaultReply(answer({{kA, "192.0.2.2"}}));
    ResolverOptions options;
    options.probeTimeout = 200ms;
    options.exchangeTimeout = 30s;
    // The first fake has no reply set, so only the second passes the first cycle and becomes
    // current.
    auto resolver = twoServerResolver(options);
    test::RunUntilDone(
        io,
        [](DNSResolver& r, FakeDohServer& f, FakeDohServer& s) -> asio::awaitable<void> {
            co_await r.testAllServers();
            EXPECT_EQ(r.CurrentIndex(), 1u);
            // An answer without addresses fails a probe as much as silence does.
            f.SetDefaultReply(answer({}));
            s.SetDefaultReply(hang());
            auto start = Clock::now();
            // probeTimeout, not the 30s exchange limit, ends the hanging probe, so the cycle
            // finishes within 1500ms.
            co_await r.testAllServers();
            EXPECT_LT(Clock::now() - start, 1500ms);
            // With every probe failed, index 0 becomes current again.
            EXPECT_EQ(r.CurrentIndex(), 0u);
            for (const auto& server : r.Servers()) {
                EXPECT_EQ(server.Latency, kFailureLatency) << server.Name;
            }
        }(*resolver, first, second),
        10s);
}

TEST_F(DNSResolverTest, MonitorTestsAtOnceThenPeriodicallyUntilStopped) {
    first.SetDefaultReply(answer({{kA, "192.0.2.1"}}, 100ms));
    second.SetDefaultReply(answer({{kA, "192.0.2.2"}}));
    ResolverOptions options;
    // Probes of the first server are delayed 100ms, so the first cycle is still running when the
    // early resolution is made.
    options.testInterval = 300ms;
    auto resolver = twoServerResolver(options);
    resolver->StartLatencyMonitoring();
    test::RunUntilDone(
        io,
        [](DNSResolver& r, FakeDohServer& f, FakeDohServer& s) -> asio::awaitable<void> {
            // Before the first cycle has ended, resolutions go to the first server.
            auto early = co_await r.ResolveWithVersion(std::nullopt, "example.test", "ipv4");
            EXPECT_TRUE(early);
            EXPECT_EQ(f.RequestsFor("example.test"), 1u);
            EXPECT_EQ(s.RequestsFor("example.test"), 0u);
            // The first cycle ran at once; a second one starts one interval later.
            co_await s.WaitForRequests(4);
            EXPECT_EQ(s.RequestsFor("probe.test"), 4u);
            EXPECT_EQ(r.CurrentIndex(), 1u);
            auto later = co_await r.ResolveWithVersion(std::nullopt, "example.test", "ipv4");
            CO_ASSERT_OK(later);
            EXPECT_EQ(texts(*later), std::vector<std::string>{"192.0.2.2"});
            // Stop ends the monitor loop, which is what lets it release the resolver.
            r.Stop();
        }(*resolver, first, second),
        10s);

    // Once stopped, the monitor lets go of the resolver; it would hold it for ever otherwise.
    auto limit = Clock::now() + 5s;
    // Runs the io_context in short slices until the monitor drops its shared_ptr, giving up after
    // 5s.
    while (resolver.use_count() > 1 && Clock::now() < limit) {
        io.run_one_for(50ms);
    }
    EXPECT_EQ(resolver.use_count(), 1);
}

TEST(GetResolver, BuildsOneResolverForConcurrentFirstCalls) {
    // The io_context never runs, so the built-in servers are never contacted.
    asio::io_context io;
    std::vector<DNSResolver*> seen(4, nullptr);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Four threads call GetResolver at once; matching addresses show one resolver was built
        // and shared.
        callers.emplace_back([&io, &seen, i] { seen[i] = &GetResolver(io.get_executor()); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (auto* resolver : seen) {
        EXPECT_EQ(resolver, seen[0]);
    }
    // The shared resolver holds two built-in DoH servers, each an https URL on port 443 ending in
    // /resolve.
    auto servers = seen[0]->Servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].Name, "Alibaba");
    EXPECT_EQ(servers[1].Name, "Google");
    for (const auto& server : servers) {
        EXPECT_EQ(server.Type, "doh");
        EXPECT_EQ(server.Port, 443);
        EXPECT_TRUE(server.Address.starts_with("https://")) << server.Address;
        EXPECT_TRUE(server.Address.ends_with("/resolve")) << server.Address;
    }
}

}  // namespace
}  // namespace vesk::dns
