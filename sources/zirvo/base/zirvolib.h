#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kalvento/singleton.h"

namespace zirvo {

// The process-wide last error: a code and the text stored with it. One lock
// serialises the writers and the readers. The text handed out by
// `lastErrorText` stays valid until the next error is stored.
class ZirvoLib : public Kalvento::Singleton<ZirvoLib> {
public:
    ZirvoLib() = default;
    ~ZirvoLib() override = default;

    // Stores code and text; returns the code.
    int32_t setError(int32_t code, const std::string& text);
    // Stores the code only; the previous text stays.
    void setErrorCode(int32_t code);
    int32_t lastError() const;
    const char* lastErrorText() const;

private:
    std::string m_lastErrorText;
    int32_t m_lastError = 0;
    mutable std::mutex m_lock;
};

// Stores `operation + suffix` with `code` as the last error and returns the code.
int32_t storeError(int32_t code, const char* operation, const char* suffix);

} // namespace zirvo
