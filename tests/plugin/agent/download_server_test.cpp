/*
 * Tests the download server used for speed tests and the way it decides which client made a
 * request. getClientIP and ParseTrustedProxies are checked directly as functions. The fixture
 * starts a DownloadServer on a free port with a RateLimiter whose clock reads the fixture's now
 * field, so tests move time by hand. Requests go through get, a Beast client that either stops
 * after the headers or streams the body into one reused buffer while sampling it. The tests cover
 * the 128 MiB chunked body, the limit of two downloads per client within ten minutes, 404 for
 * other paths, HEAD, and when forwarding headers name the client.
 */
#include "internal/plugin/agent/download_server.hpp"

#include <array>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "tests/support/run_until_done.hpp"

namespace vesk::plugin::agent {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TEST(GetClientIP, BelievesForwardingHeadersOnlyFromTrustedProxies) {
    // The IPv6 loopback is included so the IPv6 case has a trusted peer.
    const TrustedProxies proxies = {"10.0.0.1", "10.0.0.2", "::1"};
    struct Case {
        const char* name;
        const char* peer;
        const char* forwardedFor;
        const char* realIP;
        // A reference, so each case can point at either list without copying it.
        const TrustedProxies& trusted;
        const char* want;
    };
    const TrustedProxies none;
    const Case cases[] = {
        {"no proxies set", "192.0.2.7", "198.51.100.1", "198.51.100.2", none, "192.0.2.7"},
        {"untrusted peer", "192.0.2.7", "198.51.100.1", "", proxies, "192.0.2.7"},
        {"right-most untrusted element", "10.0.0.1", "198.51.100.9, 198.51.100.1 , 10.0.0.2", "",
         proxies, "198.51.100.1"},
        {"all elements trusted", "10.0.0.1", " 10.0.0.2,10.0.0.1", "", proxies, "10.0.0.2"},
        {"empty elements skipped", "10.0.0.1", "198.51.100.1, ,", "", proxies, "198.51.100.1"},
        {"real IP when no forwarded-for", "10.0.0.1", "  ", "198.51.100.3", proxies,
         "198.51.100.3"},
        {"peer when no header", "10.0.0.1", "", "", proxies, "10.0.0.1"},
        {"IPv6 peer", "::1", "2001:db8::5", "", proxies, "2001:db8::5"},
        {"unparsable peer", "", "198.51.100.1", "", proxies, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An unparsable peer yields an empty string, even when headers are present.
        EXPECT_EQ(getClientIP(c.peer, c.forwardedFor, c.realIP, c.trusted), c.want);
    }
}

TEST(ParseTrustedProxies, AcceptsAddressListsAndNamesBadEntries) {
    auto parsed = ParseTrustedProxies(" 10.0.0.1, ::ffff:10.0.0.2 2001:db8::1,");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed.value(), (TrustedProxies{"10.0.0.1", "10.0.0.2", "2001:db8::1"}));
    // Empty input is valid and gives an empty set.
    EXPECT_TRUE(ParseTrustedProxies("").has_value());
    auto bad = ParseTrustedProxies("10.0.0.1, proxy.example, 10.0.0.0/8");
    ASSERT_FALSE(bad.has_value());
    // Host names and CIDR ranges are both rejected, and the message lists every bad entry joined
    // by ", ".
    EXPECT_EQ(bad.error().Message(), "not an IP address: proxy.example, 10.0.0.0/8");
}

struct Response {
    unsigned status = 0;
    http::fields headers;
    bool chunked = false;
    // Counts every body byte received, while body and distinctBytes keep only a sample.
    uint64_t bodyBytes = 0;
    std::string body;  // the first bytes only
    // Holds each byte value seen in the reads that were sampled.
    std::set<unsigned char> distinctBytes;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// GET over a fresh loopback connection; reads the whole body unless headersOnly.
asio::awaitable<Response> get(uint16_t port, std::string target, Headers headers,
                              bool headersOnly) {
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  kUseAwaitable);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) {
        req.set(name, value);
    }
    co_await http::async_write(stream, req, kUseAwaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Removes the parser's default body limit so the 128 MiB body can be read.
    parser.body_limit(boost::none);
    // Reading only the header first lets headersOnly return with the body unread; the connection
    // then closes when stream goes out of scope.
    co_await http::async_read_header(stream, buffer, parser, kUseAwaitable);
    Response response;
    response.status = parser.get().result_int();
    response.headers = parser.get().base();
    response.chunked = parser.get().chunked();
    if (headersOnly) {
        co_return response;
    }
    // buffer_body fills the same 256 KiB chunk on every read. The parser lowers body().size to the
    // space left, so bytes received equal chunk.size() minus that remainder.
    std::vector<unsigned char> chunk(256 * 1024);
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
        // need_buffer only means the chunk is full, so the loop hands the parser the chunk again
        // and keeps reading.
        if (ec && ec != http::error::need_buffer) {
            throw boost::system::system_error(ec);
        }
        auto got = chunk.size() - parser.get().body().size;
        // Sampling continues while body is under 4096 bytes. Each sampled read adds at most 4096
        // bytes to body, but all of its bytes to distinctBytes.
        if (response.body.size() < 4096) {
            response.body.append(reinterpret_cast<const char*>(chunk.data()),
                                 std::min<size_t>(got, 4096));
            response.distinctBytes.insert(chunk.begin(), chunk.begin() + got);
        }
        response.bodyBytes += got;
    }
    co_return response;
}

// The status of a download whose body is not read; the client hangs up after the headers.
asio::awaitable<unsigned> statusOf(uint16_t port, std::string target, Headers headers = {}) {
    auto response = co_await get(port, std::move(target), std::move(headers), true);
    co_return response.status;
}

// The whole answer of a request that is not a download.
asio::awaitable<Response> fetch(uint16_t port, std::string target) {
    co_return co_await get(port, std::move(target), Headers{}, false);
}

struct DownloadServerTest : testing::Test {
    // The limiter's clock reads now through this, so a test moves time by adding to now. Port 0
    // picks a free port, which Port() then reports.
    std::shared_ptr<DownloadServer> start(TrustedProxies trusted = {}) {
        auto limiter = std::make_shared<RateLimiter>([this] { return now; });
        auto server = DownloadServer::Start(io.get_executor(), limiter,
                                            {.port = 0, .trustedProxies = std::move(trusted)});
        EXPECT_TRUE(server.has_value());
        return std::move(server).value();
    }

    asio::io_context io;
    // Starts one hour past the clock's zero point and changes only when a test adds to it.
    RateLimiter::Clock::time_point now = RateLimiter::Clock::time_point{} + 1h;
};

// Error answers are plain UTF-8 text marked nosniff, and the body is compared exactly.
void expectPlainTextError(const Response& r, unsigned status, std::string_view body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.headers[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
}

TEST_F(DownloadServerTest, DeliversExactly128MiBOfRandomDataWhileAnotherClientStalls) {
    auto server = start();
    test::RunUntilDone(
        io,
        [](uint16_t port) -> asio::awaitable<void> {
            // A client that asks and then reads nothing holds only its own download up.
            auto executor = co_await asio::this_coro::executor;
            // This client takes 64 bytes of its answer and then stops reading, while its
            // connection stays open during the second download.
            tcp::socket stalled(executor);
            co_await stalled.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           kUseAwaitable);
            std::string_view request = "GET /download HTTP/1.1\r\nHost: x\r\n\r\n";
            co_await asio::async_write(stalled, asio::buffer(request), kUseAwaitable);
            std::array<char, 64> first;
            co_await asio::async_read(stalled, asio::buffer(first), kUseAwaitable);

            auto r = co_await get(port, "/download", Headers{}, false);
            EXPECT_EQ(r.status, 200u);
            // 134217728 bytes is 128 × 1024 × 1024.
            EXPECT_EQ(r.bodyBytes, 134217728u);
            EXPECT_EQ(r.headers[http::field::content_type], "application/octet-stream");
            EXPECT_EQ(r.headers[http::field::content_disposition],
                      "attachment; filename=speedtest.bin");
            EXPECT_EQ(r.headers[http::field::cache_control], "no-cache");
            // No Content-Length header is sent; the body uses chunked transfer encoding instead.
            EXPECT_EQ(r.headers.count(http::field::content_length), 0u);
            EXPECT_TRUE(r.chunked);
            // Random bytes, not a fill pattern: a 4 KiB sample shows nearly every value.
            EXPECT_GT(r.distinctBytes.size(), 240u);
        }(server->Port()),
        120s);
}

TEST_F(DownloadServerTest, ThirdDownloadWithinTheWindowIsRefused) {
    auto server = start();
    test::RunUntilDone(io, [](DownloadServerTest* t, uint16_t port) -> asio::awaitable<void> {
        const std::string refusal =
            "Rate limit exceeded: maximum 2 tests per IP within 10 minutes\n";
        // statusOf leaves the body unread, yet the request still counts as a download. The query
        // string in "/download?size=1" also does not change the path match.
        auto status = co_await statusOf(port, "/download");
        EXPECT_EQ(status, 200u);
        t->now += 1s;
        status = co_await statusOf(port, "/download?size=1");
        EXPECT_EQ(status, 200u);
        t->now += 1s;
        auto refused = co_await fetch(port, "/download");
        expectPlainTextError(refused, 429, refusal);
        // The first download was at T, the second at T+1 s, and the refusal at T+2 s. At T+600 s
        // the first entry has left the window, and the refusal was never counted, so one slot is
        // free. One download succeeds and the next is refused.
        t->now += 598s;  // 600 s after the first download
        status = co_await statusOf(port, "/download");
        EXPECT_EQ(status, 200u);
        refused = co_await fetch(port, "/download");
        expectPlainTextError(refused, 429, refusal);
    }(this, server->Port()));
}

TEST_F(DownloadServerTest, OtherPathsAreNotFoundAndNotCounted) {
    auto server = start();
    test::RunUntilDone(io, [](uint16_t port) -> asio::awaitable<void> {
        // Paths must match exactly. Then two downloads succeed, which shows the five 404 answers
        // used none of the two allowed.
        const std::array<std::string, 5> paths = {"/download/x", "/", "/download/", "/downloads",
                                                  "/x/download"};
        for (const auto& path : paths) {
            SCOPED_TRACE(path);
            auto r = co_await fetch(port, path);
            expectPlainTextError(r, 404, "404 page not found\n");
        }
        for (int i = 0; i < 2; ++i) {
            auto status = co_await statusOf(port, "/download");
            EXPECT_EQ(status, 200u);
        }
    }(server->Port()));
}

TEST_F(DownloadServerTest, HeadRequestGetsHeadersWithoutABody) {
    auto server = start();
    test::RunUntilDone(io, [](uint16_t port) -> asio::awaitable<void> {
        // Two requests on one connection: a stray body after the HEAD answer would show up in
        // front of the second answer.
        auto executor = co_await asio::this_coro::executor;
        tcp::socket socket(executor);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      kUseAwaitable);
        std::string_view requests =
            "HEAD /download HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(requests), kUseAwaitable);
        std::string answers;
        auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answers), kAsTuple);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK\r\n")) << answers;
        // The HEAD answer ends at its first blank line. The 404 status line must follow
        // immediately, proving no body bytes were sent for HEAD.
        auto second = answers.find("\r\n\r\n") + 4;
        EXPECT_EQ(answers.substr(second, 24), "HTTP/1.1 404 Not Found\r\n") << answers;
        EXPECT_TRUE(answers.ends_with("\r\n\r\n404 page not found\n")) << answers;
    }(server->Port()));
}

TEST_F(DownloadServerTest, ForwardingHeadersAreIgnoredByDefault) {
    auto server = start();
    test::RunUntilDone(io, [](uint16_t port) -> asio::awaitable<void> {
        int i = 0;
        const std::array<unsigned, 3> wants = {200, 200, 429};
        for (unsigned want : wants) {
            auto forwarded = "198.51.100." + std::to_string(++i);
            Headers headers = {{"X-Forwarded-For", forwarded}, {"X-Real-IP", forwarded}};
            auto status = co_await statusOf(port, "/download", headers);
            EXPECT_EQ(status, want) << forwarded;
        }
    }(server->Port()));
}

TEST_F(DownloadServerTest, TrustedProxyForwardingHeadersNameTheClient) {
    auto server = start({"127.0.0.1"});
    test::RunUntilDone(io, [](uint16_t port) -> asio::awaitable<void> {
        struct Step {
            const char* forwardedFor;
            unsigned want;
        };
        const std::array<Step, 5> steps = {{{"198.51.100.1", 200},
                                            {"198.51.100.2", 200},
                                            {"198.51.100.3", 200},
                                            {"203.0.113.9, 198.51.100.1", 200},
                                            {"198.51.100.1", 429}}};
        for (const auto& step : steps) {
            Headers headers = {{"X-Forwarded-For", step.forwardedFor}};
            auto status = co_await statusOf(port, "/download", headers);
            EXPECT_EQ(status, step.want) << step.forwardedFor;
        }
    }(server->Port()));
}

}  // namespace
}  // namespace vesk::plugin::agent
