/*
 * Tests two access checks of the console. PasswordMatches must accept only a byte-for-byte equal
 * password. PageAccess, built from a listen address and port, decides from a request's Host and
 * Origin headers whether the request comes from the console's own page. The table shows which host
 * names each kind of listen address accepts.
 */
#include "internal/console/access.hpp"

#include <gtest/gtest.h>

namespace vesk::console {
namespace {

TEST(PasswordMatches, AcceptsOnlyTheSameText) {
    EXPECT_TRUE(PasswordMatches("s3cret", "s3cret"));
    EXPECT_FALSE(PasswordMatches("s3cre", "s3cret"));
    EXPECT_FALSE(PasswordMatches("s3cret ", "s3cret"));
    EXPECT_FALSE(PasswordMatches("S3cret", "s3cret"));
    EXPECT_FALSE(PasswordMatches("", "s3cret"));
    // The string_view spans 8 bytes, including an embedded NUL, so it is compared by its full
    // length and the matching "s3cret" prefix alone is not enough.
    EXPECT_FALSE(PasswordMatches(std::string_view("s3cret\0x", 8), "s3cret"));
}

TEST(PageAccess, AdmitsOnlyTheConsolesOwnPage) {
    struct Case {
        std::string listen;
        std::string host;
        std::string origin;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"127.0.0.1", "localhost:8080", "http://localhost:8080", true},
        {"127.0.0.1", "LocalHost:8080", "http://localhost:8080", true},
        {"::1", "[::1]:8080", "http://[::1]:8080", true},
        {"127.0.0.1", "[::1]:8080", "http://[::1]:8080", true},
        // Another site's page, and a rebound name that looks same-origin.
        {"127.0.0.1", "127.0.0.1:8080", "http://evil.example", false},
        {"127.0.0.1", "evil.example:8080", "http://evil.example:8080", false},
        {"127.0.0.1", "127.0.0.1:8080", "", false},
        {"127.0.0.1", "", "http://127.0.0.1:8080", false},
        {"127.0.0.1", "127.0.0.1:9090", "http://127.0.0.1:9090", false},
        {"127.0.0.1", "127.0.0.1", "http://127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1:8080", "https://127.0.0.1:8080", false},
        {"192.0.2.7", "192.0.2.7:8080", "http://192.0.2.7:8080", true},
        {"192.0.2.7", "localhost:8080", "http://localhost:8080", false},
        {"0.0.0.0", "console.example:8080", "http://console.example:8080", true},
        {"0.0.0.0", "console.example:8080", "http://evil.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen + " " + c.host + " " + c.origin);
        EXPECT_EQ(PageAccess(c.listen, 8080).Allows(c.host, c.origin), c.allowed);
    }
    // With port 80, a Host and an Origin without a port are accepted, since 80 is the default port
    // for http; at 8080 a missing port is refused.
    EXPECT_TRUE(PageAccess("127.0.0.1", 80).Allows("localhost", "http://localhost"));
}

}  // namespace
}  // namespace vesk::console
