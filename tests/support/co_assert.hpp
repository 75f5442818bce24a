#pragma once

#include <gtest/gtest.h>

// ASSERT_* returns with `return`, which a coroutine cannot; these end the test's coroutine
// with co_return instead, after recording the failure.
#define CO_ASSERT_TRUE(condition)                      \
    if (!(condition)) {                                \
        ADD_FAILURE() << "expected true: " #condition; \
        co_return;                                     \
    }

#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))
