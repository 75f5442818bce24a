/*
 * Checks that the DoH resolver refuses a server whose certificate chain does not lead to a trusted
 * root. One coroutine accepts a single loopback connection and runs the server side of a TLS
 * handshake. It uses a certificate issued by a throw-away authority. At the same time the resolver
 * queries that server's URL, and the test expects an error that names the handshake and reports
 * "certificate verify failed". Both coroutines run on one io_context, which RunUntilDone drives
 * until the query finishes.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "internal/dns/dns.hpp"
#include "internal/logger/global.hpp"
#include "internal/utils/asio.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/run_until_done.hpp"
#include "tests/support/test_certificates.hpp"

namespace vesk::dns {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A TLS context for 127.0.0.1 whose certificate is valid in every respect except that no
// trusted root vouches for it: it comes from a throw-away authority.
asio::ssl::context untrustedServerContext() {
    // The certificate names the exact address the client dials, so a hostname mismatch cannot be
    // the cause of the failure the test expects.
    auto certificates = test::MakeTestCertificates("IP:127.0.0.1");
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(certificates.certificatePem));
    context.use_private_key(asio::buffer(certificates.privateKeyPem), asio::ssl::context::pem);
    return context;
}

asio::awaitable<void> acceptOneHandshake(tcp::acceptor& acceptor, asio::ssl::context& context) {
    // kAsTuple returns the error instead of throwing, so a failed accept ends the server quietly
    // and the client's assertions decide the outcome.
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
        co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
    // The handshake result is not checked, because the client aborts once verification fails and
    // an error here is expected.
    co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
}

asio::awaitable<void> queryUntrustedServer(DNSResolver& resolver, std::string url) {
    auto got =
        co_await resolver.queryDoH(std::chrono::steady_clock::now() + 5s, url, "example.test", "A");
    CO_ASSERT_FALSE(got);
    auto message = got.error().Message();
    EXPECT_TRUE(message.starts_with("failed to query DoH server: TLS handshake with 127.0.0.1:"))
        << message;
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
}

TEST(QueryDoH, RefusesAServerWhoseCertificateNoTrustedRootSigned) {
    asio::io_context io;
    auto context = untrustedServerContext();
    // Port 0 lets the system pick a free port, and the URL is built from the port actually bound.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto url = fmt::format("https://127.0.0.1:{}/resolve", acceptor.local_endpoint().port());
    logger::SpawnLogged(io.get_executor(), acceptOneHandshake(acceptor, context), "TLS server");

    ResolverOptions options;
    options.servers = {DNSServer{.Name = "tls", .Type = "doh", .Address = url}};
    auto resolver = NewDNSResolver(io.get_executor(), std::move(options));
    test::RunUntilDone(io, queryUntrustedServer(*resolver, url));
}

}  // namespace
}  // namespace vesk::dns
