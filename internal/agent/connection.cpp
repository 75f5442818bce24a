/*
 * Opens one WebSocket connection to the agent's server and wraps it behind the Connection
 * interface. DialServer parses the ws or wss address, sets one deadline, resolves the host before
 * that deadline, builds a TLS context for wss, and then has WebSocketConnection connect, do TLS
 * and upgrade against the same deadline. WebSocketConnection is instantiated over either a plain
 * or a TLS stream. After the upgrade, Send queues writers through a one-slot channel, Read returns
 * data messages and records the server's Close frame via a control callback, and Close shuts the
 * channel and the socket.
 */
#include "internal/agent/connection.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"
#include "internal/utils/scope_exit.hpp"

namespace vesk::agent {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Result of parseAddress: host is what gets resolved and checked against the certificate,
// authority is kept as written for the Host header and error texts, and target is "/" when the
// address has no path.
struct ServerAddress {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string authority;  // host and port as written, for the Host header
    std::string target;
};

Result<ServerAddress> parseAddress(std::string_view url) {
    ServerAddress address;
    std::string_view rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        address.tls = true;
        rest = url.substr(6);
    } else {
        return Error(fmt::format("address {}: scheme must be ws or wss", url));
    }
    // With no slash, substr(0, npos) keeps the whole rest as authority.
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    address.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    address.authority = std::string(authority);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return Error(fmt::format("address {}: missing ']' in host", authority));
        }
        // For "[::1]:80", close is 4, so substr(1, 3) is "::1". An empty "[]" yields an empty
        // host, which the check below rejects.
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return Error(fmt::format("address {}: unexpected text after host", authority));
            }
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // An IPv6 address must be bracketed, or its last group would pass for the port.
        if (host.find(':') != std::string_view::npos) {
            return Error(fmt::format("address {}: too many colons in address", authority));
        }
    }
    if (host.empty()) {
        return Error(fmt::format("address {}: missing host", authority));
    }
    if (port.empty()) {
        port = address.tls ? "443" : "80";
    }
    // The size and digit checks run first, so stoul only sees up to five digits and cannot throw.
    // "65536" passes both of those and fails the range check; "0" is accepted.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
        return Error(fmt::format("address {}: invalid port", authority));
    }
    address.host = std::string(host);
    address.port = std::string(port);
    return address;
}

// Shared by the lookup and by every later step, so any step that overruns the deadline reports the
// same text with the configured limit.
std::string timeoutText(std::chrono::milliseconds limit) {
    return fmt::format("opening handshake timed out after {} ms", limit.count());
}

// One name resolution that the caller can stop waiting for. getaddrinfo cannot be interrupted,
// so at the deadline we leave the lookup to finish on its own and keep its state alive for it.
struct PendingLookup {
    explicit PendingLookup(asio::any_io_executor executor) : resolver(executor), wake(executor) {}

    tcp::resolver resolver;
    asio::steady_timer wake;
    // Written only by runLookup and read by resolveBefore. The shared_ptr keeps these fields alive
    // for a lookup that outlives its caller.
    bool finished = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
};

// Host and port are taken by value so they stay valid after resolveBefore has returned on timeout.
// numeric_service relies on parseAddress having allowed only digits in the port. Cancelling wake
// ends the caller's wait early.
asio::awaitable<void> runLookup(std::shared_ptr<PendingLookup> lookup, std::string host,
                                std::string port) {
    auto [ec, results] = co_await lookup->resolver.async_resolve(
        host, port, tcp::resolver::numeric_service, kAsTuple);
    lookup->ec = ec;
    lookup->results = std::move(results);
    lookup->finished = true;
    lookup->wake.cancel();
}

// The timer is armed with the deadline before the lookup is spawned, so its expiry and runLookup's
// cancel are the two things that can end the wait below.
asio::awaitable<Result<tcp::resolver::results_type>> resolveBefore(
    asio::any_io_executor executor, const ServerAddress& address, Clock::time_point deadline,
    std::chrono::milliseconds limit) {
    auto lookup = std::make_shared<PendingLookup>(executor);
    lookup->wake.expires_at(deadline);
    logger::SpawnLogged(executor, runLookup(lookup, address.host, address.port), "server lookup");
    // A cancel that runs before a wait has started does not end that wait, so a lookup that has
    // already finished is detected here instead of by waiting out the deadline.
    if (!lookup->finished) {
        co_await lookup->wake.async_wait(kAsTuple);
    }
    auto context = fmt::format("lookup {}", address.host);
    // Still unfinished means the deadline passed. The resolver is asked to stop, and runLookup's
    // own reference keeps the state alive until it returns.
    if (!lookup->finished) {
        lookup->resolver.cancel();
        co_return Error::Wrap(std::move(context), Error(timeoutText(limit)));
    }
    if (lookup->ec) {
        co_return Error::FromCode(std::move(context), lookup->ec);
    }
    co_return lookup->results;
}

// A new context for each dial: the system roots, plus extraTrustedCaPem when it is non-empty.
// verify_peer makes the handshake fail on a certificate that neither set vouches for, and TLS
// below 1.2 is refused.
Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& extraTrustedCaPem) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) {
        return Error::FromCode("failed to load the system's trusted certificates", ec);
    }
    if (!extraTrustedCaPem.empty()) {
        context->add_certificate_authority(asio::buffer(extraTrustedCaPem), ec);
        if (ec) {
            return Error::FromCode("failed to load trusted certificates", ec);
        }
    }
    context->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    return context;
}

// Called right after connect. The setsockopt results are not checked, in line with the best-effort
// rule below.
void enableKeepAlive(tcp::socket& socket) {
    // Best effort: a socket without these options still works, it only notices a vanished
    // server later.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int idle = static_cast<int>(kKeepAliveIdle.count());
    int interval = static_cast<int>(kKeepAliveInterval.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// One connection over either beast::tcp_stream or an ssl_stream on top of it.
// enable_shared_from_this lets Send and Read hold the object across their suspensions.
template <class NextLayer>
class WebSocketConnection final
    : public Connection,
      public std::enable_shared_from_this<WebSocketConnection<NextLayer>> {
    // Any layer other than the plain tcp_stream is treated as TLS, which enables the TLS handshake
    // step in Open.
    static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

public:
    explicit WebSocketConnection(asio::any_io_executor executor)
        : ws(executor), writeTurn(executor, 1) {}
    // tlsContext is declared before ws, so it is initialised first and *tlsContext is valid when
    // ws is built.
    WebSocketConnection(asio::any_io_executor executor, std::shared_ptr<ssl::context> context)
        : tlsContext(std::move(context)), ws(executor, *tlsContext), writeTurn(executor, 1) {}

    // Connect, TLS and upgrade, all before the deadline.
    asio::awaitable<Result<void>> Open(const ServerAddress& address,
                                       const tcp::resolver::results_type& endpoints,
                                       std::string password, Clock::time_point deadline,
                                       std::chrono::milliseconds limit) {
        // An expiry of the stream's deadline arrives as beast::error::timeout and is reported with
        // the same text as a lookup timeout; other codes are wrapped with the step name.
        auto fail = [limit](std::string step, const boost::system::error_code& ec) {
            if (ec == beast::error::timeout) {
                return Error::Wrap(std::move(step), Error(timeoutText(limit)));
            }
            return Error::FromCode(std::move(step), ec);
        };
        auto& tcpStream = beast::get_lowest_layer(ws);
        // One deadline for every step below; the stream closes its socket when it passes.
        tcpStream.expires_at(deadline);
        // The endpoints are tried in the order the resolver returned them, until one connects.
        auto [connectEc, endpoint] = co_await tcpStream.async_connect(endpoints, kAsTuple);
        if (connectEc) {
            co_return fail(fmt::format("dial tcp {}", address.authority), connectEc);
        }
        enableKeepAlive(tcpStream.socket());

        if constexpr (kTls) {
            auto& tlsStream = ws.next_layer();
            // make_address succeeds only for an IP literal, so a failure here means address.host
            // is a name.
            boost::system::error_code notAnAddress;
            asio::ip::make_address(address.host, notAnAddress);
            if (notAnAddress) {
                // Server Name Indication applies to host names only.
                SSL_set_tlsext_host_name(tlsStream.native_handle(), address.host.c_str());
            }
            // The peer certificate is checked against address.host in both cases, names and IP
            // literals.
            tlsStream.set_verify_callback(ssl::host_name_verification(address.host));
            auto [tlsEc] = co_await tlsStream.async_handshake(ssl::stream_base::client, kAsTuple);
            if (tlsEc) {
                co_return fail("tls handshake", tlsEc);
            }
        }

        // The decorator adds the password header to the upgrade request. The password is moved
        // into the lambda, so it stays owned by the stream.
        ws.set_option(websocket::stream_base::decorator(
            [password = std::move(password)](websocket::request_type& request) {
                request.set("X-Agent-Password", password);
            }));
        websocket::response_type response;
        auto [upgradeEc] =
            co_await ws.async_handshake(response, address.authority, address.target, kAsTuple);
        // upgrade_declined means the server answered with an HTTP response other than a switch, so
        // the status it sent is reported, e.g. "HTTP 401 Unauthorized".
        if (upgradeEc == websocket::error::upgrade_declined) {
            co_return Error(fmt::format("websocket upgrade refused: HTTP {} {}",
                                        response.result_int(), std::string(response.reason())));
        }
        if (upgradeEc) {
            co_return fail("websocket upgrade", upgradeEc);
        }
        // Clears the handshake deadline; otherwise every later read or write would fail with a
        // timeout once the deadline passed.
        tcpStream.expires_never();

        // No read limit and no pings of our own. The limit here only bounds the wait for the
        // server to end the TCP connection after we answered its Close frame.
        ws.set_option(
            websocket::stream_base::timeout{limit, websocket::stream_base::none(), false});
        ws.auto_fragment(true);
        ws.write_buffer_bytes(kWriteBufferSize);
        ws.read_message_max(0);  // no limit
        // Outgoing messages are sent as text frames; Read still returns binary messages as well.
        ws.text(true);
        readBuffer.reserve(kReadBufferSize);
        // The callback runs inside async_read, and Read holds a shared_ptr there, so capturing
        // this is enough. It only records the status; Read turns it into the error.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                logger::Debugf("Received pong from server");
            } else if (kind == websocket::frame_type::close) {
                const auto& reason = ws.reason();
                // A Close frame with no payload has code none and is stored as 1005, which Text()
                // shows as "close 1005 (no status)".
                uint16_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
                closeStatus =
                    CloseStatus{code, std::string(reason.reason.data(), reason.reason.size())};
            }
        });
        co_return Ok();
    }

    // The first sender fills the channel's single slot at once. Later senders wait in async_send
    // until the slot is emptied, and they get an error once Close() has cancelled or closed the
    // channel.
    asio::awaitable<Result<void>> Send(std::string message) override {
        auto self = this->shared_from_this();  // the stream must outlive our wait for the turn
        // The one slot of the channel is the turn to write; senders queue for it in call order.
        auto [turnEc] = co_await writeTurn.async_send(boost::system::error_code{}, kAsTuple);
        if (turnEc) {
            co_return Error("connection closed");
        }
        // Runs on every exit, including a failed write. Emptying the slot hands the turn to the
        // next queued sender. message stays alive in this frame until the write ends.
        ScopeExit giveBackTurn{[this] { writeTurn.try_receive([](auto...) {}); }};
        auto [ec, written] = co_await ws.async_write(asio::buffer(message), kAsTuple);
        if (ec) {
            co_return Error::FromCode("write", ec);
        }
        co_return Ok();
    }

    // The buffer is reused between calls and cleared first, so each call returns exactly one
    // message.
    asio::awaitable<Result<std::string>> Read() override {
        auto self = this->shared_from_this();
        readBuffer.clear();
        auto [ec, size] = co_await ws.async_read(readBuffer, kAsTuple);
        // The close status counts even when tearing down the connection afterwards failed.
        if (closeStatus) {
            co_return Error(closeStatus->Text());
        }
        if (ec) {
            co_return Error::FromCode("read", ec);
        }
        std::string message = beast::buffers_to_string(readBuffer.data());
        // Only one large message grows the buffer. For example, after a 1 MiB message the capacity
        // drops back to kReadBufferSize, so that memory is not held for the life of the
        // connection.
        if (readBuffer.capacity() > kReadBufferSize) {
            readBuffer.clear();
            readBuffer.shrink_to_fit();
            readBuffer.reserve(kReadBufferSize);
        }
        co_return message;
    }

    std::optional<CloseStatus> ReceivedClose() const override { return closeStatus; }

    // The closed flag makes a second call do nothing. Closing the socket ends a pending read or
    // write with an error.
    void Close() override {
        if (closed) {
            return;
        }
        closed = true;
        // In Boost 1.81 close() alone wakes waiting receivers but not waiting senders.
        writeTurn.cancel();
        writeTurn.close();
        beast::get_lowest_layer(ws).close();
    }

private:
    std::shared_ptr<ssl::context> tlsContext;  // before ws, which refers to it
    websocket::stream<NextLayer> ws;
    asio::experimental::channel<void(boost::system::error_code)> writeTurn;
    beast::flat_buffer readBuffer;
    // Set only by the control callback, when a Close frame is read.
    std::optional<CloseStatus> closeStatus;
    bool closed = false;
};

// On success the concrete pointer is converted to the Connection interface. On failure the
// connection is dropped, together with its open socket if any.
template <class Conn>
asio::awaitable<Result<std::shared_ptr<Connection>>> open(
    std::shared_ptr<Conn> connection, const ServerAddress& address,
    const tcp::resolver::results_type& endpoints, std::string password, Clock::time_point deadline,
    std::chrono::milliseconds limit) {
    auto opened =
        co_await connection->Open(address, endpoints, std::move(password), deadline, limit);
    if (!opened) {
        co_return std::move(opened).error();
    }
    co_return std::shared_ptr<Connection>(std::move(connection));
}

}  // namespace

// Names come from the standard WebSocket close codes; any other code, e.g. 4000, prints as "close
// 4000". Code 1008 with reason "bad password" gives "close 1008 (policy violation): bad password".
std::string CloseStatus::Text() const {
    std::string_view name;
    switch (code) {
        case 1000:
            name = "normal closure";
            break;
        case 1001:
            name = "going away";
            break;
        case 1002:
            name = "protocol error";
            break;
        case 1003:
            name = "unsupported data";
            break;
        case 1005:
            name = "no status";
            break;
        case 1006:
            name = "abnormal closure";
            break;
        case 1007:
            name = "invalid payload data";
            break;
        case 1008:
            name = "policy violation";
            break;
        case 1009:
            name = "message too big";
            break;
        case 1010:
            name = "mandatory extension missing";
            break;
        case 1011:
            name = "internal server error";
            break;
        case 1012:
            name = "service restart";
            break;
        case 1013:
            name = "try again later";
            break;
        case 1015:
            name = "TLS handshake error";
            break;
        default:
            break;
    }
    std::string text = fmt::format("close {}", code);
    if (!name.empty()) {
        text += fmt::format(" ({})", name);
    }
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    return text;
}

// The deadline is taken once, after parsing, so resolution, connect, TLS and upgrade together fit
// within handshakeTimeout rather than each step getting the full limit.
asio::awaitable<Result<std::shared_ptr<Connection>>> DialServer(asio::any_io_executor executor,
                                                                std::string url,
                                                                std::string password,
                                                                DialOptions options) {
    auto address = parseAddress(url);
    if (!address) {
        co_return std::move(address).error();
    }
    auto limit = options.handshakeTimeout;
    auto deadline = Clock::now() + limit;
    auto endpoints = co_await resolveBefore(executor, *address, deadline, limit);
    if (!endpoints) {
        co_return std::move(endpoints).error();
    }
    if (!address->tls) {
        auto connection = std::make_shared<WebSocketConnection<beast::tcp_stream>>(executor);
        auto opened = co_await open(std::move(connection), *address, *endpoints,
                                    std::move(password), deadline, limit);
        co_return opened;
    }
    // Built only for wss, after the lookup, and again on every dial, so a changed
    // extraTrustedCaPem applies to the next dial.
    auto context = makeTlsContext(options.extraTrustedCaPem);
    if (!context) {
        co_return std::move(context).error();
    }
    auto connection = std::make_shared<WebSocketConnection<beast::ssl_stream<beast::tcp_stream>>>(
        executor, std::move(context).value());
    auto opened = co_await open(std::move(connection), *address, *endpoints, std::move(password),
                                deadline, limit);
    co_return opened;
}

}  // namespace vesk::agent
