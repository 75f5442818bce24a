# Warnings for our own targets. Plain -Wshadow would flag every constructor whose parameter
# shares its field's name, which our naming makes normal, so only locals are checked.
add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    # Clang (the fuzzing build) spells the locals-only check differently.
    $<IF:$<CXX_COMPILER_ID:Clang>,-Wshadow-uncaptured-local,-Wshadow=local>
    # Designated initializers that leave fields at their defaults are the point of them.
    -Wno-missing-field-initializers
    # g++ 12 at -O2 inlines Asio's coroutine frame allocator and then takes its aligned_alloc
    # and its own matching operator delete for a mismatched pair (a false positive that would
    # fail every optimised build).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    $<$<BOOL:${VESK_WERROR}>:-Werror>)
