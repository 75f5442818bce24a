/*
 * Serves a speed-test download over HTTP. An accept loop hands each connection to its own
 * coroutine, which reads requests in turn and answers the download path with streamed random bytes
 * and every other path with a 404. The State holds the acceptor, rate limiter and trusted proxy
 * list, and the server object, the accept loop and each connection share it through shared_ptr.
 * Before each download, the client address is taken from the peer, or from forwarding headers when
 * the peer is a trusted proxy, and checked with the limiter.
 */
#include "internal/plugin/agent/download_server.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "internal/dns/ip_address.hpp"
#include "internal/logger/global.hpp"
#include "internal/utils/strings.hpp"

namespace vesk::plugin::agent {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A client that sends nothing for this long, or takes no data for this long while a chunk is
// being written, is dropped, so that idle or stalled connections cannot pile up.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Requests carry nothing we use; a body is read and ignored up to this size.
constexpr uint64_t kMaxRequestBody = 64 * 1024;
// After a failed accept the pause doubles from 5 ms: 5, 10, 20, … 640, then 1000 ms at most, and
// falls back to 5 ms after the next successful accept.
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

bool isTrusted(std::string_view text, const TrustedProxies& trusted) {
    if (trusted.empty()) {
        return false;
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return false;
    }
    auto canonical = dns::Unmapped(address).to_string();
    return std::find(trusted.begin(), trusted.end(), canonical) != trusted.end();
}

}  // namespace

// Shared so that the acceptor and limiter outlive every accept and connection task still using
// them.
struct DownloadServer::State {
    State(asio::any_io_executor executor, std::shared_ptr<RateLimiter> limiter,
          TrustedProxies trustedProxies)
        : acceptor(executor),
          limiter(std::move(limiter)),
          trustedProxies(std::move(trustedProxies)) {}

    tcp::acceptor acceptor;
    std::shared_ptr<RateLimiter> limiter;
    TrustedProxies trustedProxies;
};

namespace {

using State = DownloadServer::State;

// The answer of Go-style HTTP servers to errors, which clients and scripts already expect.
http::response<http::string_body> plainTextError(const http::request<http::string_body>& req,
                                                 http::status status, std::string body) {
    // Keep-alive follows the request, and prepare_payload sets Content-Length from the body, so
    // the client can find the end and reuse the connection.
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> writeResponse(beast::tcp_stream& stream,
                                    http::response<http::string_body> res) {
    // False on a write error or when the response closes the connection, which ends the request
    // loop in serveConnection.
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
    co_return !ec && res.keep_alive();
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> handleDownload(std::shared_ptr<State> state, beast::tcp_stream& stream,
                                     const http::request<http::string_body>& req,
                                     std::string peerAddress) {
    auto clientIP =
        getClientIP(peerAddress, req["X-Forwarded-For"], req["X-Real-IP"], state->trustedProxies);
    // A refused client gets 429 with no download bytes, and its connection stays open if the
    // request allowed it.
    if (!state->limiter->AllowRequest(clientIP)) {
        co_return co_await writeResponse(stream,
                                         plainTextError(req, http::status::too_many_requests,
                                                        std::string(kRateLimitMessage) + "\n"));
    }

    http::response_header<> header;
    header.result(http::status::ok);
    header.version(req.version());
    header.set(http::field::content_type, "application/octet-stream");
    header.set(http::field::content_disposition, "attachment; filename=speedtest.bin");
    header.set(http::field::cache_control, "no-cache");
    if (req.method() == http::verb::head) {
        // A HEAD answer has no body, whatever its headers promise.
        http::response<http::empty_body> res{std::move(header)};
        res.keep_alive(req.keep_alive());
        stream.expires_after(kIdleTimeout);
        auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
        co_return !ec && res.keep_alive();
    }

    // No length is declared: HTTP/1.1 clients get chunked encoding, HTTP/1.0 clients read to
    // the end of the connection.
    http::response<http::buffer_body> res{std::move(header)};
    // An HTTP/1.0 response is neither chunked nor kept alive, because closing is its only way to
    // mark the end of the body.
    res.keep_alive(req.keep_alive() && req.version() >= 11);
    res.chunked(req.version() >= 11);
    // With no data and more set, the header write below sends the head only, and the serializer
    // then waits for body buffers.
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> serializer{res};

    stream.expires_after(kIdleTimeout);
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kAsTuple); ec) {
        co_return false;
    }

    // One buffer per download, refilled before every write: fresh random bytes for each chunk,
    // and nothing more held however many downloads run at once.
    auto chunk = std::make_unique<unsigned char[]>(kDownloadChunkSize);
    // The body is exactly kDownloadChunks times kDownloadChunkSize bytes, and kDownloadChunkSize
    // must fit in an int for the RAND_bytes cast. A failure partway through drops the connection
    // without a final chunk.
    for (int i = 0; i < kDownloadChunks; ++i) {
        if (RAND_bytes(chunk.get(), static_cast<int>(kDownloadChunkSize)) != 1) {
            logger::Errorf("Speed test download stopped: the random source failed");
            co_return false;
        }
        res.body().data = chunk.get();
        res.body().size = kDownloadChunkSize;
        res.body().more = true;
        // The write completes once the whole chunk is with the kernel, which is our flush;
        // need_buffer only says that the serializer wants the next chunk.
        stream.expires_after(kIdleTimeout);
        auto [ec, n] = co_await http::async_write(stream, serializer, kAsTuple);
        if (ec && ec != http::error::need_buffer) {
            co_return false;
        }
    }
    // With more set to false, this write sends the terminating chunk under chunked encoding; for
    // HTTP/1.0 the close that follows ends the body.
    res.body().data = nullptr;
    res.body().more = false;
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_write(stream, serializer, kAsTuple);
    co_return !ec && res.keep_alive();
}

asio::awaitable<void> serveConnection(std::shared_ptr<State> state, tcp::socket socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string peerAddress = ec ? std::string() : dns::Unmapped(remote.address()).to_string();

    beast::tcp_stream stream(std::move(socket));
    // The buffer outlives each request, so bytes of a pipelined next request are kept. The parser
    // is rebuilt per request because one parser handles one message.
    beast::flat_buffer buffer;
    bool keepAlive = true;
    while (keepAlive) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBody);
        stream.expires_after(kIdleTimeout);
        // A read error, the idle timeout, a closed peer or a body over kMaxRequestBody ends the
        // connection without an answer.
        auto [readEc, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
        if (readEc) {
            break;
        }
        const auto& req = parser.get();
        auto target = std::string_view(req.target());
        // Only the path before any query is matched; every method other than HEAD gets the full
        // body.
        auto path = target.substr(0, target.find('?'));
        if (path == kDownloadPath) {
            keepAlive = co_await handleDownload(state, stream, req, peerAddress);
        } else {
            keepAlive = co_await writeResponse(
                stream, plainTextError(req, http::status::not_found, "404 page not found\n"));
        }
    }
    // Shutting the send side first tells the client that no more data follows, which ends an
    // HTTP/1.0 download. Errors here are ignored.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> state) {
    auto executor = co_await asio::this_coro::executor;
    auto backoff = kMinAcceptBackoff;
    while (true) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kAsTuple);
        // These come from a closed or cancelled acceptor, and they are the only accept errors that
        // end the loop.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            // Running out of descriptors or a connection reset before accept passes; back off
            // instead of spinning, as a listener must keep serving.
            logger::Warnf("Speed test download server: accept failed: {}", ec.message());
            asio::steady_timer pause(executor, backoff);
            co_await pause.async_wait(kAsTuple);
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
            continue;
        }
        backoff = kMinAcceptBackoff;
        logger::SpawnLogged(executor, serveConnection(state, std::move(socket)),
                            "speed test download");
    }
}

Result<void> listen(tcp::acceptor& acceptor, uint16_t port) {
    auto where = fmt::format("listen tcp :{}", port);
    boost::system::error_code ec;
    // One dual-stack socket serves IPv4 and IPv6 clients; hosts without IPv6 get IPv4 only.
    tcp::endpoint endpoint(tcp::v6(), port);
    // If the IPv6 socket cannot be opened or v6_only cannot be cleared, the socket is closed and
    // an IPv4-only one is opened instead.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
        acceptor.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), port);
        if (acceptor.open(endpoint.protocol(), ec); ec) {
            return Error::FromCode(where + ": socket", ec);
        }
    }
    // Its error goes unchecked: bind below overwrites ec.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) {
        acceptor.close(ec);
        return Error::FromCode(where + ": bind", ec);
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        acceptor.close(ec);
        return Error::FromCode(where, ec);
    }
    return Ok();
}

}  // namespace

Result<TrustedProxies> ParseTrustedProxies(std::string_view list) {
    TrustedProxies proxies;
    std::vector<std::string> invalid;
    while (!list.empty()) {
        auto end = list.find_first_of(", \t\r\n\v\f");
        auto item = list.substr(0, end);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
        if (item.empty()) {
            continue;
        }
        boost::system::error_code ec;
        auto address = asio::ip::make_address(std::string(item), ec);
        if (ec) {
            invalid.emplace_back(item);
            continue;
        }
        proxies.push_back(dns::Unmapped(address).to_string());
    }
    if (!invalid.empty()) {
        return Error(fmt::format("not an IP address: {}", fmt::join(invalid, ", ")));
    }
    return proxies;
}

TrustedProxies TrustedProxiesFromEnvironment() {
    const char* value = std::getenv(kTrustedProxiesVariable);
    // Unset or empty trusts no proxy, so forwarding headers are ignored and the peer address is
    // the client. A bad list below is likewise dropped whole.
    if (value == nullptr || *value == '\0') {
        return {};
    }
    auto parsed = ParseTrustedProxies(value);
    if (!parsed) {
        logger::Warnf("Ignoring {}: {}", kTrustedProxiesVariable, parsed.error().Message());
        return {};
    }
    logger::Infof("Speed test downloads trust forwarding headers from: {}",
                  fmt::join(parsed.value(), ", "));
    return std::move(parsed).value();
}

std::string getClientIP(std::string_view peerAddress, std::string_view forwardedFor,
                        std::string_view realIP, const TrustedProxies& trustedProxies) {
    if (!isTrusted(peerAddress, trustedProxies)) {
        return std::string(peerAddress);
    }
    forwardedFor = utils::TrimSpace(forwardedFor);
    if (!forwardedFor.empty()) {
        // Each proxy appends the address it saw, so the right-most entry that is not one of our
        // proxies is the first one nobody but a proxy of ours could have written.
        std::string_view first;
        std::string_view rest = forwardedFor;
        std::string_view chosen;
        while (true) {
            auto comma = rest.find(',');
            auto item = utils::TrimSpace(rest.substr(0, comma));
            if (!item.empty()) {
                if (first.empty()) {
                    first = item;
                }
                if (!isTrusted(item, trustedProxies)) {
                    chosen = item;
                }
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        if (!chosen.empty()) {
            return std::string(chosen);
        }
        if (!first.empty()) {
            return std::string(first);
        }
    }
    if (!realIP.empty()) {
        return std::string(realIP);
    }
    return std::string(peerAddress);
}

Result<std::shared_ptr<DownloadServer>> DownloadServer::Start(asio::any_io_executor executor,
                                                              std::shared_ptr<RateLimiter> limiter,
                                                              DownloadServerOptions options) {
    auto state =
        std::make_shared<State>(executor, std::move(limiter), std::move(options.trustedProxies));
    // The accept loop is spawned only after listening succeeds; on failure nothing runs and the
    // State is freed.
    if (auto listened = listen(state->acceptor, options.port); !listened) {
        return std::move(listened).error();
    }
    logger::SpawnLogged(executor, acceptLoop(state), "speed test download server");
    return std::make_shared<DownloadServer>(std::move(state));
}

// Read from the socket, so a server started on port 0 reports the port the system chose; 0 when
// the acceptor has no local endpoint.
uint16_t DownloadServer::Port() const {
    boost::system::error_code ec;
    auto endpoint = state->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

}  // namespace vesk::plugin::agent
