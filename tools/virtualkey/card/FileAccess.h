// The access bytes of a file, checked as the card checks them. A right byte lets an access
// through when the security state lies between its low and its high half: the state is 0
// after a reset, 3 once the device authenticated itself (device authentication, or the MF
// authentication of formatting) with no PIN verified, 4 once the user PIN is verified and 5
// once the SO PIN is. So F0 is free, 33 the authenticated device's, 44 the user's, 55 the
// SO's, 54 either's, and a byte whose low half lies above its high half (0F, EF) never.
// Creation byte A holds the read right; byte B the update right, which deleting an EF needs
// too. An MF just created is laid out freely until the card is reset or an application's DF
// is selected: formatting writes its files before any key could open them.
#pragma once

#include <cstdint>

#include "virtualkey/card/CardFile.h"
#include "virtualkey/card/CardSession.h"

enum class FileAccess { Read, Update, Delete };


bool IsAccessAllowed(const CCardFile& file, FileAccess access, const CardSecurity& security);
