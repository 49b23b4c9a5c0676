// What a caller that took its application's DF and login from the card facts does when the
// key answers otherwise: selects its application and restores its login again, asking the
// key rather than the facts (the device has forgotten them by then).
#pragma once

#include "platform/StatusCode.h"

class ICardStateKeeper {
public:
    virtual QXR RestoreCardState() = 0;

protected:
    ~ICardStateKeeper() = default;
};
