/*
 * Builds masked PIN edits and copies their text into fixed secret buffers.
 */
#include "manager/PinEdit.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <cstring>

#include "platform/SecureMemory.h"

QLineEdit* MakePinEdit(QWidget* parent, const char* objectName) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(kMaxPinChars);
    // Space to tilde allows printable ASCII only, so toLatin1 in TakePin gives one byte per
    // character.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[ -~]*"), edit));
    return edit;
}

std::uint32_t TakePin(const QLineEdit* edit, PinBytes* pin) {
    QByteArray bytes = edit->text().toLatin1();
    const auto length = static_cast<std::uint32_t>(std::min<qsizetype>(bytes.size(), kMaxPinChars));
    std::memcpy(pin->Data(), bytes.constData(), length);
    (*pin)[length] = 0;
    // The temporary Latin-1 copy is wiped before it is freed.
    SecureZeroMemory(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return length;
}
