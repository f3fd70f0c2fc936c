// Keeps exceptions from crossing the C boundary: every exported function runs
// its body through one of these, which turn any exception into the
// function's failure result.
#pragma once

namespace zirvo {

template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <class Body>
void guardedVoid(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

} // namespace zirvo
