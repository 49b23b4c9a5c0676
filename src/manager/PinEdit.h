// The PIN edits of the certificate manager's dialogs: masked, at most 16 characters, each
// a printable ASCII character, so that a PIN leaves an edit as at most 16 bytes.
#pragma once

#include <cstdint>

#include "device/SecretBytes.h"

class QLineEdit;
class QWidget;

inline constexpr int kMaxPinChars = 16;
// OK is enabled once each PIN edit of a dialog holds this many characters.
inline constexpr int kMinPinChars = 6;

using PinBytes = CSecretBytes<kMaxPinChars + 1>;

QLineEdit* MakePinEdit(QWidget* parent, const char* objectName);

// Copies the edit's PIN into pin, NUL-terminated, and returns its length in bytes.
std::uint32_t TakePin(const QLineEdit* edit, PinBytes* pin);
