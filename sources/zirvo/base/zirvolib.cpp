/*
 * Keeps the last error under one mutex, with storeError as the shortcut that builds the text and
 * passes it to the singleton.
 */
#include "zirvolib.h"

namespace zirvo {

int32_t ZirvoLib::setError(int32_t code, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastError = code;
    m_lastErrorText = text;
    return code;
}

void ZirvoLib::setErrorCode(int32_t code)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastError = code;
}

int32_t ZirvoLib::lastError() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastError;
}

const char* ZirvoLib::lastErrorText() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastErrorText.c_str();
}

int32_t storeError(int32_t code, const char* operation, const char* suffix)
{
    // Null parts become empty strings, since building a std::string from a null pointer is
    // undefined.
    std::string text = operation != nullptr ? operation : "";
    text += suffix != nullptr ? suffix : "";
    return ZirvoLib::instance()->setError(code, text);
}

} // namespace zirvo
