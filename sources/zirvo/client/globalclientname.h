#pragma once

#include <string>

#include "kalvento/singleton.h"

namespace zirvo {

// Holds the prefix that starts every pipe name of the library.
class globalClientName : public Kalvento::Singleton<globalClientName> {
public:
    globalClientName();
    ~globalClientName() override;

    // A copy of the prefix ("io.zirvo.").
    std::string clientName() const { return m_clientName; }

private:
    const std::string m_clientName; // set once at creation, read-only after
};

} // namespace zirvo
