# Warnings for our own targets. Plain -Wshadow would flag every constructor whose parameter
# shares its field's name, which our naming makes normal, so only locals are checked.
add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    # Designated initializers that leave fields at their defaults are the point of them.
    -Wno-missing-field-initializers
    $<$<BOOL:${VESK_WERROR}>:-Werror>)
