/*
 * Tests the console's command-line parsing and password loading. ParseCommandLine returns an exit
 * status, diagnostics text and options: -1 means carry on with the parsed options, 0 means help
 * was printed, and 2 means a usage error whose first line names the problem and is followed by the
 * usage text. LoadPassword takes the password given inline or reads the first line of the password
 * file.
 */
#include "internal/console/options.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>

namespace vesk::console {
namespace {

TEST(ConsoleCommandLine, ReadsOptionsAndRefusesBadOnes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string diagnostics;  // start of the first line
        Options want;
    };
    // Values may follow as a separate argument or after "=", and the single-dash -log-level is
    // accepted too; port 0 passes while 65536 or trailing letters do not.
    const Case cases[] = {
        {{}, -1, "", {}},
        {{"--listen", "::1", "--port=9000", "--password", "pw", "-log-level", "debug"},
         -1,
         "",
         {.listenAddress = "::1", .port = 9000, .password = "pw", .logLevel = "debug"}},
        {{"--listen=0.0.0.0", "--password-file", "/etc/pw"},
         -1,
         "",
         {.listenAddress = "0.0.0.0", .passwordFile = "/etc/pw"}},
        {{"--port", "0"}, -1, "", {.port = 0}},
        {{"-h"}, 0, "Usage: vesk-console [options]", {}},
        {{"--help"}, 0, "Usage: vesk-console [options]", {}},
        {{"--bogus"}, 2, "unknown option: --bogus", {}},
        {{"extra"}, 2, "unexpected argument: extra", {}},
        {{"--port"}, 2, "option needs a value: --port", {}},
        {{"--port", "65536"}, 2, "--port needs a number from 0 to 65535", {}},
        {{"--port", "80x"}, 2, "--port needs a number from 0 to 65535", {}},
        {{"--listen", "localhost"}, 2, "--listen needs an IP address", {}},
        {{"--password", "a", "--password-file", "b"}, 2, "give --password or --password-file", {}},
        // The default password is public: it is refused beyond loopback.
        {{"--listen", "0.0.0.0"}, 2, "listening on 0.0.0.0 needs --password", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto got = ParseCommandLine("vesk-console", c.args);
        EXPECT_EQ(got.exitStatus, c.status);
        // Only the start of the diagnostics is compared, since refusals go on to print the usage
        // text.
        EXPECT_TRUE(got.diagnostics.starts_with(c.diagnostics)) << got.diagnostics;
        if (c.status == 2) {
            EXPECT_NE(got.diagnostics.find("\nUsage: vesk-console"), std::string::npos);
        }
        // Options are compared only on success; fields a case does not name must keep their
        // defaults, which the empty Options in want supplies.
        if (c.status == -1) {
            EXPECT_EQ(got.options.listenAddress, c.want.listenAddress);
            EXPECT_EQ(got.options.port, c.want.port);
            EXPECT_EQ(got.options.password, c.want.password);
            EXPECT_EQ(got.options.passwordFile, c.want.passwordFile);
            EXPECT_EQ(got.options.logLevel, c.want.logLevel);
        }
    }
}

TEST(ConsoleCommandLine, LoadsThePasswordFromItsFileFirstLine) {
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file; the descriptor is
    // closed at once because the content is written through an ofstream.
    char path[] = "/tmp/vesk-console-password-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The CRLF ending is stripped and the second line ignored, so only "from-file" is loaded.
    std::ofstream(path) << "from-file\r\nsecond line\n";
    auto loaded = LoadPassword({.passwordFile = path});
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(*loaded, "from-file");

    // Overwriting with a lone newline leaves an empty first line, which is refused rather than
    // returned as an empty password.
    std::ofstream(path) << "\n";
    auto empty = LoadPassword({.passwordFile = path});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "the password is empty");
    unlink(path);

    // A file that cannot be read yields an error naming its path.
    auto missing = LoadPassword({.passwordFile = "/nonexistent/pw"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "failed to read password file /nonexistent/pw");
    auto given = LoadPassword({.password = "pw"});
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, "pw");
}

}  // namespace
}  // namespace vesk::console
