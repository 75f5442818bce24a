#pragma once

#include <utility>

namespace vesk {

// Runs a function when the scope ends, on every way out.
template <class F>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(F fn) : fn(std::move(fn)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { fn(); }

private:
    F fn;
};

}  // namespace vesk
