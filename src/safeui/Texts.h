// The dialogs' texts by id, in English, Simplified Chinese and Traditional Chinese.
#pragma once

#include <QString>
#include <cstdint>
#include <initializer_list>

enum SafeUITextId : std::uint32_t {
    IDS_SHOW_KEYBOARD = 3010,
    IDS_HIDE_KEYBOARD = 3011,
    IDS_OK = 3012,
    IDS_CANCEL = 3013,
    IDS_ENTER_PASSWORD = 3014,
    IDS_UNLOCK_PASSWORD = 3016,
    IDS_VERIFY_USER_PIN = 3025,
    IDS_ENTER_NEW_PASSWORD = 3026,
    IDS_REENTER_NEW_PASSWORD = 3027,
    IDS_WRONG_PIN_TRIES = 3028,
    IDS_GENERATING_RSA = 3029,
    IDS_ENTER_SO_PASSWORD = 3030,
    IDS_PIN_LENGTH_HINT = 3031,
    IDS_PIN_AT_MAX_LENGTH = 3032,
    IDS_CONFIRMATION_DIFFERS = 3035,
    IDS_USER_PIN_LOCKED = 3036,
    IDS_PIN_LENGTH_RANGE = 3037,
    IDS_VERIFY_FAILED = 3038,
    IDS_PASSWORD_EMPTY = 5048,
    IDS_KEY_BACKSPACE = 5049,
    IDS_KEY_CAPS_LOCK = 5050,
    IDS_CHANGE_USER_PIN = 5052,
    IDS_ENTER_ORIGINAL_PASSWORD = 5053,
    IDS_SET_USER_PIN = 5054,
    IDS_DEVICE_ERROR = 5059,
    IDS_VERIFY_SO_PIN = 5060,
    IDS_SO_PIN_LOCKED = 5061,
    IDS_ORIGINAL_PIN_EMPTY = 5062,
    IDS_NEW_PIN_EMPTY = 5063,
    IDS_CONFIRMATION_EMPTY = 5064,
    IDS_SET_SO_PIN = 5065,
    IDS_CHANGE_SO_PIN = 5066,
    IDS_NEW_PIN_IS_DEFAULT = 5068,
    IDS_NEW_PIN_IS_OLD = 5069,
};

// The text in the table of the language (2052, 1028; English for any other), each "%d"
// replaced by the next of the numbers. An unknown id gives an empty text.
QString SafeUIText(std::uint16_t language, std::uint32_t id,
                   std::initializer_list<int> numbers = {});
