/*
 * Tests UDPingPlugin against an in-process UDP server on loopback that either echoes each probe or
 * answers in one of several wrong ways. Each run goes through RunPlugin under RunUntilDone, must
 * succeed, and must give six growing callbacks: the header, four probe lines and the statistics.
 * Only an exact echo from the target's own address and port, before the probe's deadline, counts
 * as a reply. Measured times are masked before the final text is compared, and the server's record
 * of received datagrams shows what payloads were sent.
 */
#include "internal/plugin/agent/udping.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"
#include "tests/plugin/agent/recorder.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::plugin::agent {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using test::Recorder;
using test::RunPlugin;

enum class Answer {
    Echo,        // the datagram back, unchanged
    OtherBytes,  // the same length, other content
    OtherPort,   // the datagram back, but from another socket
    Late,        // the datagram back after the probe's deadline
};

// A UDP service on loopback that answers every datagram as told and records what it got.
// Its state is shared with its serving coroutine, which may resume after the server is gone.
class FakeUDPServer {
public:
    // The serving coroutine gets its own shared_ptr to the state, so the sockets and the received
    // list outlive this object for as long as the coroutine still runs.
    FakeUDPServer(asio::io_context& io, const asio::ip::address& address, Answer answer,
                  std::chrono::milliseconds delay = 0ms)
        : state(std::make_shared<State>(io, address, answer, delay)) {
        logger::SpawnLogged(io.get_executor(), serve(state), "fake udp server");
    }
    // Closing both sockets ends the pending receive with an error, which returns from serve. The
    // error_code overload keeps close from throwing in a destructor.
    ~FakeUDPServer() {
        boost::system::error_code ignored;
        state->socket.close(ignored);
        state->other.close(ignored);
    }

    // The port of the answering socket, which is the one probes must be sent to; the second
    // socket's port is never handed out.
    std::uint16_t Port() const { return state->socket.local_endpoint().port(); }
    const std::vector<std::string>& Received() const { return state->received; }

private:
    // Both sockets bind to the same address on ports the system picks, so an answer from other
    // comes from the right address but the wrong port.
    struct State {
        State(asio::io_context& io, const asio::ip::address& address, Answer answer,
              std::chrono::milliseconds delay)
            : socket(io, {address, 0}), other(io, {address, 0}), answer(answer), delay(delay) {}
        udp::socket socket;
        udp::socket other;
        Answer answer;
        std::chrono::milliseconds delay;
        std::vector<std::string> received;
    };

    static asio::awaitable<void> serve(std::shared_ptr<State> s) {
        // Large enough for the 64-byte probes with plenty of room.
        std::vector<char> buffer(65536);
        while (true) {
            udp::endpoint sender;
            auto [ec, n] =
                co_await s->socket.async_receive_from(asio::buffer(buffer), sender, kAsTuple);
            // Any receive error, including the one caused by closing the socket, ends the loop.
            if (ec) {
                co_return;
            }
            std::string data(buffer.data(), n);
            s->received.push_back(data);
            // The delay runs after the datagram is recorded and before the answer; meanwhile later
            // probes wait in the socket until the next receive.
            if (s->delay > 0ms) {
                asio::steady_timer timer(s->socket.get_executor(), s->delay);
                co_await timer.async_wait(kAsTuple);
            }
            auto* from = &s->socket;
            switch (s->answer) {
                case Answer::Echo:
                case Answer::Late:
                    break;
                case Answer::OtherBytes:
                    // Each byte becomes 'x' unless it already was one, in which case it becomes
                    // 'y', so "ax" comes back as "xy": the same length, but never the same
                    // content.
                    for (auto& ch : data) {
                        ch = ch == 'x' ? 'y' : 'x';
                    }
                    break;
                case Answer::OtherPort:
                    from = &s->other;
                    break;
            }
            // A failed send is ignored, and the loop goes on to the next datagram.
            co_await from->async_send_to(asio::buffer(data), sender, kAsTuple);
        }
    }

    std::shared_ptr<State> state;
};

class UDPingTest : public ::testing::Test {
protected:
    // Runs one target to its end and checks success and the six-call pattern. It returns the final
    // text, or an empty string when there were no calls, so back() is never called on an empty
    // list.
    std::string run(UDPingPlugin& plugin, std::string target) {
        Recorder recorder;
        std::optional<Result<void>> result;
        vesk::test::RunUntilDone(
            io, RunPlugin(plugin, std::move(target), "id", recorder.Callback(), result));
        EXPECT_TRUE(result && result->has_value());
        test::ExpectGrowingOutput(recorder, 6);
        return recorder.calls.empty() ? "" : recorder.Last().text;
    }

    asio::io_context io;
};

// Opens a UDP socket and binds it to ::1; the IPv6 case is skipped where either step fails.
bool loopbackV6Available(asio::io_context& io) {
    boost::system::error_code ec;
    udp::socket probe(io);
    probe.open(udp::v6(), ec);
    if (!ec) {
        probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    }
    return !ec;
}

TEST_F(UDPingTest, MeasuresEchoes) {
    struct Case {
        std::string_view listen;
        std::string_view target;  // "{}" is the port
        std::string_view host;
        std::string_view label;
    };
    const Case cases[] = {
        {"127.0.0.1", " 127.0.0.1:{}", "127.0.0.1", "IPv4"},
        {"127.0.0.1", "[::ffff:127.0.0.1]:{}", "::ffff:127.0.0.1", "IPv4"},
        {"::1", "[::1]:{}", "::1", "IPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto address = asio::ip::make_address(c.listen);
        if (address.is_v6() && !loopbackV6Available(io)) {
            continue;
        }
        FakeUDPServer server(io, address, Answer::Echo);
        auto port = std::to_string(server.Port());
        UDPingPlugin plugin{10ms, 1000ms};
        auto text = run(plugin, fmt::format(fmt::runtime(c.target), port));

        std::string want = fmt::format("UDPping {} [{}] via port {} with 64 bytes of payload\n",
                                       c.host, c.label, port);
        for (int seq = 0; seq < 4; ++seq) {
            // MaskTimes replaces "0.12 ms" and each number in "a/b/c ms", so the time and the rtt
            // line compare as T.
            want += fmt::format("Reply from {} seq={} time=T ms\n", c.host, seq);
        }
        want +=
            "\n--- ping statistics ---\n"
            "4 packets transmitted, 4 received, 0.00% packet loss\n"
            "rtt min/avg/max = T/T/T ms\n";
        EXPECT_EQ(test::MaskTimes(text), want);

        // One fresh 64-character payload per probe.
        ASSERT_EQ(server.Received().size(), 4u);
        std::set<std::string> distinct(server.Received().begin(), server.Received().end());
        // Four distinct payloads means no probe reused another's payload.
        EXPECT_EQ(distinct.size(), 4u);
        for (const auto& payload : server.Received()) {
            EXPECT_EQ(payload.size(), 64u);
        }
    }
}

// Only the probe's own payload from the target's address and port is a reply; anything
// else is dropped and the probe waits out its deadline.
TEST_F(UDPingTest, IgnoresAnswersThatAreNotTheEcho) {
    // The Late server answers after 200 ms, past this 150 ms deadline, so its echoes arrive too
    // late.
    constexpr auto kTimeout = 150ms;
    for (auto answer : {Answer::OtherBytes, Answer::OtherPort, Answer::Late}) {
        SCOPED_TRACE(static_cast<int>(answer));
        FakeUDPServer server(io, asio::ip::address_v4::loopback(), answer,
                             answer == Answer::Late ? 200ms : 0ms);
        UDPingPlugin plugin{10ms, kTimeout};
        auto start = std::chrono::steady_clock::now();
        auto text = run(plugin, fmt::format("127.0.0.1:{}", server.Port()));
        // Every probe waits out its full deadline, so a run takes at least four deadlines, 600 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * kTimeout);
        EXPECT_EQ(text, fmt::format("UDPping 127.0.0.1 [IPv4] via port {} with 64 bytes of "
                                    "payload\n"
                                    "Request timed out\nRequest timed out\nRequest timed out\n"
                                    "Request timed out\n"
                                    "\n--- ping statistics ---\n"
                                    "4 packets transmitted, 0 received, 100.00% packet loss\n",
                                    server.Port()));
        if (answer != Answer::Late) {  // a late server may still hold the last probe
            EXPECT_EQ(server.Received().size(), 4u);
        }
    }
}

// Linux reports the port-unreachable answer to a connected socket, which ends the probe at
// once instead of at its deadline.
TEST_F(UDPingTest, ClosedPortFailsWithoutWaitingForTheDeadline) {
    // The socket is closed at the end of the block, leaving a port on which nothing listens.
    std::uint16_t port = 0;
    {
        udp::socket bound(io, {asio::ip::address_v4::loopback(), 0});
        port = bound.local_endpoint().port();
    }
    // With a 3000 ms deadline, four probes that waited it out would take twelve seconds; finishing
    // in under two shows that no probe waited for its deadline.
    UDPingPlugin plugin{10ms, 3000ms};
    auto start = std::chrono::steady_clock::now();
    auto text = run(plugin, fmt::format("127.0.0.1:{}", port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    // Only the end of the text is checked: the last probe is still reported as timed out and
    // nothing was received.
    EXPECT_TRUE(
        text.ends_with("Request timed out\n"
                       "\n--- ping statistics ---\n"
                       "4 packets transmitted, 0 received, 100.00% packet loss\n"))
        << text;
}

}  // namespace
}  // namespace vesk::plugin::agent
