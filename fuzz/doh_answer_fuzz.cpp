// DNS-over-HTTPS JSON answer bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dns/doh_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same body goes through both the A and AAAA parsing paths, and both results are thrown
    // away.
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)vesk::dns::ParseDoHAnswer(body, "A");
    (void)vesk::dns::ParseDoHAnswer(body, "AAAA");
    return 0;
}
