/*
 * Tests ValidateInput's sorting of targets into IP address, domain or invalid input, and
 * extractHostPort's split into host and port. It also tests resolveDomainWithVersion against a
 * FakeDohServer. The fixture points the resolver only at that fake, so each test scripts the
 * answers and the time-out path without reaching the network.
 */
#include "internal/validator/validator.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "internal/dns/dns.hpp"
#include "internal/dns/system_resolver.hpp"
#include "internal/utils/asio.hpp"
#include "internal/validator/host_port.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/fake_doh_server.hpp"
#include "tests/support/run_until_done.hpp"

namespace vesk::validator {
namespace {

using namespace std::chrono_literals;

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

TEST(ValidateInput, ClassifiesTargets) {
    struct Case {
        std::string input;
        InputType want;
    };
    // Four labels of 63, 63, 63 and 64 characters: 256 bytes in all.
    const std::string longest =
        repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + "." + repeat('d', 64);
    // A port only has to be digits: empty, 0 and 99999 pass, while a sign or letters fail.
    // Brackets may hold an address or a name, but no zone index. A top-level label with a digit or
    // of one letter is refused, as are a trailing dot and a single label. Length counts the raw
    // input before trimming: "example.com" plus 245 spaces is 256 bytes and passes, and one more
    // space fails. Likewise longest, at 63+1+63+1+63+1+64 = 256 bytes, passes, and one more byte
    // fails.
    const Case cases[] = {
        {"", InputType::InvalidInput},
        {" \t\n ", InputType::InvalidInput},
        {"192.0.2.1", InputType::IPAddress},
        {"  192.0.2.1\n", InputType::IPAddress},
        {"192.0.2.1:8080", InputType::IPAddress},
        {"192.0.2.1:", InputType::IPAddress},
        {"192.0.2.1:0", InputType::IPAddress},
        {"192.0.2.1:99999", InputType::IPAddress},
        {"192.0.2.1:ab", InputType::InvalidInput},
        {"192.0.2.1:-1", InputType::InvalidInput},
        {"192.0.2.1:+1", InputType::InvalidInput},
        {"0.0.0.0", InputType::IPAddress},
        {"255.255.255.255", InputType::IPAddress},
        {"256.1.1.1", InputType::InvalidInput},
        {"01.2.3.4", InputType::InvalidInput},
        {"1.2.3.04", InputType::InvalidInput},
        {"1.2.3", InputType::InvalidInput},
        {"2001:db8::1", InputType::IPAddress},
        {"::1", InputType::IPAddress},
        {"::", InputType::IPAddress},
        {"::ffff:192.0.2.1", InputType::IPAddress},
        {"::ffff:192.0.2.01", InputType::InvalidInput},
        {"fe80::1%eth0", InputType::InvalidInput},
        {"[fe80::1%eth0]:80", InputType::InvalidInput},
        {"[2001:db8::1]:443", InputType::IPAddress},
        {"[2001:db8::1]", InputType::IPAddress},
        {"[2001:db8::1]:", InputType::IPAddress},
        {"[2001:db8::1]:https", InputType::InvalidInput},
        {"[2001:db8::1]x", InputType::InvalidInput},
        {"[2001:db8::1", InputType::InvalidInput},
        {"[]:80", InputType::InvalidInput},
        {"[192.0.2.1]:80", InputType::IPAddress},
        {"[example.com]:80", InputType::Domain},
        {"2001:db8::1::5", InputType::InvalidInput},
        {"example.com", InputType::Domain},
        {"EXAMPLE.Com", InputType::Domain},
        {"a-b.example.org:53", InputType::Domain},
        {"xn--bcher-kva.example", InputType::Domain},
        {"example.com:", InputType::Domain},
        {"localhost", InputType::InvalidInput},
        {"example.com.", InputType::InvalidInput},
        {"example.c0m", InputType::InvalidInput},
        {"example.c", InputType::InvalidInput},
        {"-bad.example.com", InputType::InvalidInput},
        {"bad-.example.com", InputType::InvalidInput},
        {"a..example.com", InputType::InvalidInput},
        {"under_score.example.com", InputType::InvalidInput},
        {"b\xc3\xbc"
         "cher.example",
         InputType::InvalidInput},
        {"example.com:80:80", InputType::InvalidInput},
        {"exa mple.com", InputType::InvalidInput},
        {":80", InputType::InvalidInput},
        {std::string("example.com\0x", 13), InputType::InvalidInput},
        {repeat('a', 63) + ".com", InputType::Domain},
        {repeat('a', 64) + ".com", InputType::InvalidInput},
        {longest, InputType::Domain},
        {longest + "d", InputType::InvalidInput},
        {"example.com" + repeat(' ', 256 - 11), InputType::Domain},
        {"example.com" + repeat(' ', 257 - 11), InputType::InvalidInput},
    };
    for (const auto& c : cases) {
        // The byte count tells apart the long and space-padded cases, whose printed text looks
        // alike.
        SCOPED_TRACE(testing::Message() << '"' << c.input << "\" (" << c.input.size() << " bytes)");
        EXPECT_EQ(ValidateInput(c.input), c.want);
    }
}

TEST(ExtractHostPort, SplitsBracketedAndPlainForms) {
    struct Case {
        std::string_view input;
        HostPort want;
    };
    // After "]:" the rest is the port as it stands, so "[example.com]:8:9" gives port "8:9".
    // Without brackets, several colons give the whole text as the host for "2001:db8::1", but an
    // empty host and port for "a:b:80". An unclosed bracket or junk after "]" empties both, while
    // "[]:80" still yields the port.
    const Case cases[] = {
        {"example.com", {"example.com", ""}},
        {"example.com:80", {"example.com", "80"}},
        {"example.com:", {"example.com", ""}},
        {":80", {"", "80"}},
        {"2001:db8::1", {"2001:db8::1", ""}},
        {"a:b:80", {"", ""}},
        {"[2001:db8::1]:443", {"2001:db8::1", "443"}},
        {"[2001:db8::1]", {"2001:db8::1", ""}},
        {"[2001:db8::1]:", {"2001:db8::1", ""}},
        {"[]:80", {"", "80"}},
        {"[2001:db8::1]x", {"", ""}},
        {"[2001:db8::1", {"", ""}},
        {"[example.com]:8:9", {"example.com", "8:9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(extractHostPort(c.input), c.want);
    }
}

class ResolveDomainWithVersionTest : public testing::Test {
protected:
    // Declared before server so that it is destroyed after it: the server's destructor closes
    // sockets and timers that belong to this context.
    asio::io_context io;
    test::FakeDohServer server{io.get_executor()};

    // Builds a resolver whose only server is the given fake, reached over plain HTTP at its URL.
    std::shared_ptr<dns::DNSResolver> resolverFor(const test::FakeDohServer& s) {
        dns::ResolverOptions options;
        options.servers = {dns::DNSServer{.Name = "fake", .Type = "doh", .Address = s.URL()}};
        return dns::NewDNSResolver(io.get_executor(), std::move(options));
    }
};

TEST_F(ResolveDomainWithVersionTest, ReturnsTheResolversAddresses) {
    test::FakeDohReply reply;
    reply.records = {{1, "192.0.2.5"}};
    // Replies are keyed by the name and type text in the query, so this expects the resolver to
    // ask for type "A"; record type 1 carries the IPv4 address.
    server.SetReply("example.test", "A", reply);
    auto resolver = resolverFor(server);
    test::RunUntilDone(io, [](dns::DNSResolver& r) -> asio::awaitable<void> {
        auto got =
            co_await resolveDomainWithVersion(r, "example.test", "ipv4", kResolveDomainTimeout);
        CO_ASSERT_OK(got);
        CO_ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(got->front().to_string(), "192.0.2.5");
    }(*resolver));
}

TEST_F(ResolveDomainWithVersionTest, EndsWithTheResolversErrorWithinItsBudget) {
    test::FakeDohReply hang;
    hang.mode = test::FakeDohReply::Mode::Hang;
    // As the default, every query hangs whatever name and type is asked for, so only the time
    // budget can end the call.
    server.SetDefaultReply(hang);
    auto resolver = resolverFor(server);
    test::RunUntilDone(io, [](dns::DNSResolver& r) -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        // "localhost" keeps any fallback to the operating system off the network.
        auto got = co_await resolveDomainWithVersion(r, "localhost", "auto", 300ms);
        auto took = std::chrono::steady_clock::now() - start;
        CO_ASSERT_FALSE(got);
        // The error is the resolver's deadline message, not a lookup failure.
        EXPECT_EQ(got.error().Message(), dns::kDeadlineExceeded);
        // The call must last the whole 300 ms budget, with 10 ms allowed below it, and end well
        // before 2 s.
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 2s);
    }(*resolver));
}

}  // namespace
}  // namespace vesk::validator
