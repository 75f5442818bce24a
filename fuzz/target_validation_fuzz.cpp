// Command targets from the server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/validator/validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vesk::validator::ValidateInput(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
