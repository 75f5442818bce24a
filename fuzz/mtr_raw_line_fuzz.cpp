// mtr --raw output, line by line, into the table and out as text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/plugin/agent/mtr_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vesk::plugin::agent::MTRResult result;
    result.Target = "192.0.2.1";
    while (!text.empty()) {
        auto end = text.find('\n');
        vesk::plugin::agent::processRawLine(result, text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    // Rendering is linear in the hop count; a table of thousands of hops says nothing more.
    if (result.Hops.size() <= 256) {
        (void)vesk::plugin::agent::formatMTRResult(result);
    }
    return 0;
}
