#pragma once

#include <gtest/gtest.h>

// ASSERT_* return from the enclosing function, which a coroutine may not do; these record the
// same failure and co_return instead.
#define CO_ASSERT_TRUE(cond)                             \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "Assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)

#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

// For a vesk::Result: fails with the error's message.
#define CO_ASSERT_OK(result)                                                    \
    do {                                                                        \
        if (!(result)) {                                                        \
            ADD_FAILURE() << #result " failed: " << (result).error().Message(); \
            co_return;                                                          \
        }                                                                       \
    } while (0)

#define CO_ASSERT_EQ(a, b)   \
    do {                     \
        if (!((a) == (b))) { \
            EXPECT_EQ(a, b); \
            co_return;       \
        }                    \
    } while (0)
