/*
 * Checks the version report's layout: four lines without plugins, and a fifth that lists the
 * plugin names sorted byte-wise and joined by ", ". The caller's vector keeps its order.
 */
#include <gtest/gtest.h>

#include "internal/utils/version.hpp"

namespace vesk::utils {
namespace {

TEST(VersionReport, HasFourLinesWithoutPlugins) {
    auto report = GetVersionInfoWithPlugins({});
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(report.rfind("Version: ", 0), 0u);
    EXPECT_NE(report.find("\nCompiler: g++ "), std::string::npos);
    EXPECT_TRUE(report.ends_with("\nOS: linux\nArchitecture: amd64")) << report;
    // Three newlines with none at the end make four lines.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3);
}

TEST(VersionReport, ListsPluginsSortedWithoutTouchingTheCallersList) {
    std::vector<std::string> plugins = {"udping", "mtr", "geekbench6", "tcping", "speedtest"};
    auto copy = plugins;
    auto report = GetVersionInfoWithPlugins(plugins);
    EXPECT_TRUE(report.ends_with(
        "\nArchitecture: amd64\nAvailable Plugins: geekbench6, mtr, speedtest, tcping, udping"))
        << report;
    EXPECT_EQ(plugins, copy);
    // Byte-wise order: capitals sort before lower case.
    EXPECT_TRUE(GetVersionInfoWithPlugins({"b", "B", "a"}).ends_with("Available Plugins: B, a, b"));
}

}  // namespace
}  // namespace vesk::utils
