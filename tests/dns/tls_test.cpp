#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "internal/dns/dns.hpp"
#include "internal/utils/asio.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::dns {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A TLS context with a fresh self-signed certificate for 127.0.0.1: valid in every respect
// except that no trusted root vouches for it.
asio::ssl::context selfSignedServerContext() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());

    asio::ssl::context context(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(context.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(context.native_handle(), key.get());
    return context;
}

asio::awaitable<void> acceptOneHandshake(tcp::acceptor& acceptor, asio::ssl::context& context) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
        co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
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
    auto context = selfSignedServerContext();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto url = fmt::format("https://127.0.0.1:{}/resolve", acceptor.local_endpoint().port());
    asio::co_spawn(io, acceptOneHandshake(acceptor, context), asio::detached);

    ResolverOptions options;
    options.servers = {DNSServer{.Name = "tls", .Type = "doh", .Address = url}};
    auto resolver = NewDNSResolver(io.get_executor(), std::move(options));
    test::RunUntilDone(io, queryUntrustedServer(*resolver, url));
}

}  // namespace
}  // namespace vesk::dns
