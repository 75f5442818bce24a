/*
 * Tests the shared parts of the TCP and UDP probe plugins: splitting a target into host and port,
 * the refusal path for bad targets, ProbeStatistics with its two text summaries, randomString, and
 * plugin registration. Both target parsers run against the same table, so they must accept and
 * reject the same inputs. Port range and IP validity are checked by the plugins, not by the
 * parsers.
 */
#include "internal/plugin/agent/probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/plugin/agent/tcping.hpp"
#include "internal/plugin/agent/udping.hpp"
#include "internal/plugin/manager.hpp"
#include "tests/plugin/agent/recorder.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::plugin::agent {
namespace {

using test::Recorder;

TEST(ParseProbeTarget, SplitsHostAndPort) {
    struct Case {
        std::string_view target;
        std::string_view host;
        std::string_view port;
        std::string_view error;
    };
    // Outer whitespace is trimmed, and a bracketed host ends at the last "]:", as "[a]:b]:7"
    // shows. After brackets, an empty host or port passes parsing, while an unbracketed empty part
    // fails. The port stays text, so "0443" keeps its leading zero. An unbracketed host with extra
    // colons gets the bracket error.
    const Case cases[] = {
        {"  192.0.2.10:80 \t", "192.0.2.10", "80", ""},
        {"[2001:db8::1]:443", "2001:db8::1", "443", ""},
        {"[2001:db8::1]:", "2001:db8::1", "", ""},
        {"[]:80", "", "80", ""},
        {"[a]:b]:7", "a]:b", "7", ""},
        {"example.com:0443", "example.com", "0443", ""},
        {"2001:db8::1:443", "", "", "IPv6 address must be enclosed in brackets [host]:port"},
        {"192.0.2.10", "", "", "missing port number"},
        {":80", "", "", "empty host or port"},
        {"192.0.2.10:", "", "", "empty host or port"},
        {"[2001:db8::1]", "", "", "invalid IPv6 format"},
        {"[2001:db8::1]443", "", "", "invalid IPv6 format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (auto parse : {parseTCPTarget, parseUDPTarget}) {
            auto got = parse(c.target);
            if (c.error.empty()) {
                ASSERT_TRUE(got.has_value()) << got.error().Message();
                EXPECT_EQ(got->host, c.host);
                EXPECT_EQ(got->port, c.port);
            } else {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error().Message(), c.error);
            }
        }
    }
}

// Every refused target gets exactly one error callback with the user's text, and the run
// returns the error for the bridge; nothing is sent on the network.
TEST(ProbePlugins, RefuseBadTargetsWithOneErrorCallback) {
    const std::string kPort = "Invalid port number. Port must be between 1 and 65535\n";
    const std::string kIP =
        "Invalid IP address. Target must be a resolved IP address, not a domain name.\n";
    struct Case {
        std::string target;
        std::string text;  // "%s" stands for the example port
        std::string error;
    };
    // Ports outside 1 to 65535, non-numeric ports and empty ports share one message. Domain names,
    // an empty bracketed host and an octet above 255 are refused as not being an IP address.
    const Case cases[] = {
        {"2001:db8::1:443",
         "Invalid target format: IPv6 address must be enclosed in brackets [host]:port\nExpected "
         "format: IP:port (e.g., 192.168.1.1:%s)\n",
         "IPv6 address must be enclosed in brackets [host]:port"},
        {"192.0.2.1",
         "Invalid target format: missing port number\nExpected format: IP:port (e.g., "
         "192.168.1.1:%s)\n",
         "missing port number"},
        {"192.0.2.1:0", kPort, "invalid port: 0"},
        {"192.0.2.1:65536", kPort, "invalid port: 65536"},
        {"192.0.2.1:-1", kPort, "invalid port: -1"},
        {"192.0.2.1:http", kPort, "invalid port: http"},
        {"[2001:db8::1]:", kPort, "invalid port: "},
        {"example.com:80", kIP, "invalid IP address: example.com"},
        {"[]:80", kIP, "invalid IP address: "},
        {"192.0.2.300:80", kIP, "invalid IP address: 192.0.2.300"},
    };
    boost::asio::io_context io;
    TCPingPlugin tcping;
    UDPingPlugin udping;
    struct Probe {
        PluginWithID* plugin;
        std::string examplePort;
    };
    for (const auto& probe : {Probe{&tcping, "80"}, Probe{&udping, "53"}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(probe.plugin->GetName() + " " + c.target);
            Recorder recorder;
            std::optional<Result<void>> result;
            vesk::test::RunUntilDone(
                io, test::RunPlugin(*probe.plugin, c.target, "id", recorder.Callback(), result));
            // The outer optional shows the run returned; the inner Result holds the refusal.
            ASSERT_TRUE(result.has_value());
            ASSERT_FALSE(result->has_value());
            EXPECT_EQ(result->error().Message(), c.error);
            ASSERT_EQ(recorder.calls.size(), 1u);
            auto want = c.text;
            if (auto at = want.find("%s"); at != std::string::npos) {
                want.replace(at, 2, probe.examplePort);
            }
            EXPECT_EQ(recorder.Last().text, want);
            EXPECT_TRUE(recorder.Last().isError);
            EXPECT_TRUE(recorder.Last().isComplete);
        }
    }
}

TEST(ProbeStatistics, SummarisesAnsweredProbes) {
    ProbeStatistics stats;
    stats.update(12.35, true);
    stats.update(99.0, false);
    stats.update(11.80, true);
    stats.update(12.02, true);
    auto s = stats.getStats();
    EXPECT_EQ(s.sent, 4);
    EXPECT_EQ(s.responded, 3);
    EXPECT_DOUBLE_EQ(s.min, 11.80);
    EXPECT_DOUBLE_EQ(s.max, 12.35);
    EXPECT_NEAR(s.avg, 12.0566, 1e-3);

    // The TCP block prints loss with one decimal place and times as min, max, avg. The UDP block
    // prints loss with two decimal places and times as min/avg/max.
    EXPECT_EQ(tcpStatisticsBlock("192.0.2.10", "443", stats),
              "\n--- TCP ping statistics for 192.0.2.10 port 443 ---\n"
              "Sent = 4, Received = 3, Lost = 1 (25.0% loss)\n"
              "RTT: min = 11.80ms, max = 12.35ms, avg = 12.06ms\n");
    EXPECT_EQ(udpStatisticsBlock(stats),
              "\n--- ping statistics ---\n"
              "4 packets transmitted, 3 received, 25.00% packet loss\n"
              "rtt min/avg/max = 11.80/12.06/12.35 ms\n");
}

// With no replies both blocks leave out the time line, and the port is printed as given, leading
// zero included.
TEST(ProbeStatistics, LeavesOutTimesWhenNothingAnswered) {
    ProbeStatistics stats;
    for (int i = 0; i < 4; ++i) {
        stats.update(1000, false);
    }
    EXPECT_EQ(tcpStatisticsBlock("2001:db8::1", "0443", stats),
              "\n--- TCP ping statistics for 2001:db8::1 port 0443 ---\n"
              "Sent = 4, Received = 0, Lost = 4 (100.0% loss)\n");
    EXPECT_EQ(udpStatisticsBlock(stats),
              "\n--- ping statistics ---\n"
              "4 packets transmitted, 0 received, 100.00% packet loss\n");
}

TEST(RandomString, DrawsFromTheAlphanumericAlphabet) {
    auto a = randomString(64);
    auto b = randomString(64);
    EXPECT_EQ(a.size(), 64u);
    // Two 64-character draws matching would mean the generator is not varying.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
}

TEST(Registry, ListsTheProbePlugins) {
    auto names = GetRegisteredPlugins();
    for (std::string_view want : {"mtr", "tcping", "udping"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    // tcping must support command-ID runs but not queue control.
    auto tcp = GetManager().GetPlugin("tcping");
    ASSERT_NE(tcp, nullptr);
    EXPECT_NE(dynamic_cast<PluginWithID*>(tcp.get()), nullptr);
    EXPECT_EQ(dynamic_cast<PluginWithQueueControl*>(tcp.get()), nullptr);
}

}  // namespace
}  // namespace vesk::plugin::agent
