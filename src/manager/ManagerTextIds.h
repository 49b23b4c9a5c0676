// The certificate manager's texts by their string resource numbers. The language files
// name them by the same words as keys ("IDS_APP_CAPTION"); 101 and 119 have no key.
#pragma once

#include <cstdint>

// 102 and 106 have no constant here.
inline constexpr std::uint32_t IDS_ABOUTBOX = 101;
inline constexpr std::uint32_t IDS_APP_CAPTION = 103;
inline constexpr std::uint32_t IDS_WRONG_PIN_MSG = 104;
inline constexpr std::uint32_t IDS_CHANGE_PIN_INFO_FMT = 105;
// FoundToken passes this name as a literal key beside the number, so the key keeps this spelling
// whatever the constant is called. The text becomes an uninitialised token's name, as "Token(" +
// text + ")".
inline constexpr std::uint32_t IDS_TOKEN_NOT_INTIALIAZED_MSG = 107;
inline constexpr std::uint32_t IDS_ROOT_KEY_DESC = 108;
inline constexpr std::uint32_t IDS_SELECT_DEVICE_MSG = 109;
inline constexpr std::uint32_t IDS_DEVICE_OPERATION_FAILED_MSG = 110;
// As with 107, this spelling is the key a language file uses, so the two must stay alike.
inline constexpr std::uint32_t IDS_DEVICE_NOT_INIIALIZED_MSG = 111;
inline constexpr std::uint32_t IDS_WRONG_PIN_MSG_NO_RETRY = 112;
inline constexpr std::uint32_t IDS_USER_PIN_LOCKED = 113;
inline constexpr std::uint32_t IDS_BTN_LOGIN_CAPTION = 114;
inline constexpr std::uint32_t IDS_BTN_LOGOUT_CAPTION = 115;
inline constexpr std::uint32_t IDS_WRONG_OLD_PIN_MSG = 116;
inline constexpr std::uint32_t IDS_WRONG_OLD_PIN_MSG_NO_RETRY = 117;
inline constexpr std::uint32_t IDS_CHANGE_PIN_SUCCESS_MSG = 118;
inline constexpr std::uint32_t IDS_DEVICE_PULLED_OUT_MSG = 119;
inline constexpr std::uint32_t IDS_PIN_TOO_SIMPLE_MSG = 120;
inline constexpr std::uint32_t IDS_LOGIN_STATUS = 121;
inline constexpr std::uint32_t IDS_WRONG_PIN_MSG_FMT = 122;
inline constexpr std::uint32_t IDS_WRONG_OLD_PIN_MSG_FMT = 123;
inline constexpr std::uint32_t IDS_SERIALNO = 124;
inline constexpr std::uint32_t IDS_DEFAULT_PIN_TIP = 125;
inline constexpr std::uint32_t IDS_NEWPIN_SAME_AS_OLDPIN = 126;
inline constexpr std::uint32_t IDS_NEWPIN_IS_NOT_MATCH_CONFIRM_PIN = 127;
inline constexpr std::uint32_t IDS_NO_SHARED_MEMORY_MSG = 128;
