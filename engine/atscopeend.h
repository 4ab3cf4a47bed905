#pragma once

#include <utility>

// Runs f when the scope ends, however it ends (an operation that returns half-way has still
// changed what the indication shows).
template <typename F> class AtScopeEnd
{
public:
    explicit AtScopeEnd(F f) : m_f(std::move(f)) {}
    ~AtScopeEnd() { m_f(); }
    AtScopeEnd(const AtScopeEnd &) = delete;
    AtScopeEnd &operator=(const AtScopeEnd &) = delete;

private:
    F m_f;
};
template <typename F> AtScopeEnd(F) -> AtScopeEnd<F>;
