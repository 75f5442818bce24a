# Warnings for our own targets. Plain -Wshadow would flag every constructor whose parameter
# shares its field's name, which our naming makes normal, so only locals are checked.
add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    $<$<BOOL:${VESK_WERROR}>:-Werror>)
