/*
 * Looks up a dialog text by id and language and fills in its numbers. A linear scan of one table
 * finds the first row with the id. The row's column for the language is decoded from UTF-8. Each
 * "%d" placeholder is then filled, from left to right, with the next number given.
 */
#include "safeui/Texts.h"

#include "platform/UILanguage.h"

namespace {

// One text in three languages, each a UTF-8 string.
struct TextRow {
    std::uint32_t id;
    const char* english;
    const char* simplifiedChinese;
    const char* traditionalChinese;
};

// Texts that contain "%d" take numbers from the caller in order: IDS_PIN_LENGTH_HINT and
// IDS_PIN_LENGTH_RANGE take two each, and the wrong-PIN and locked texts take one.
constexpr TextRow kTexts[] = {
    {IDS_SHOW_KEYBOARD, "Show Keyboard>>", "显示键盘>>", "顯示鍵盤>>"},
    {IDS_HIDE_KEYBOARD, "Hide Keyboard<<", "隐藏键盘<<", "隱藏鍵盤<<"},
    {IDS_OK, "OK", "确定", "確定"},
    {IDS_CANCEL, "CANCEL", "取消", "取消"},
    {IDS_ENTER_PASSWORD, "Enter password ", "请输入密码", "請輸入密碼"},
    {IDS_UNLOCK_PASSWORD, "Unlock Password", "解锁密码", "解鎖密碼"},
    {IDS_CERT_INDEX, "Index", "序号", "序號"},
    {IDS_CERTIFICATE, "Certificate", "容器名称", "憑證"},
    {IDS_CERTIFICATE_LIST, "Certificate list", "证书列表", "憑證清單"},
    {IDS_TOKEN_LIST, "Token list", "设备列表", "裝置清單"},
    {IDS_INDEX, "Index", "序号", "序號"},
    {IDS_DEVICE_LABEL, "Device Label", "设备标签", "裝置標籤"},
    {IDS_VERIFY_USER_PIN, "Verify User PIN", "验证用户PIN码", "驗證使用者PIN碼"},
    {IDS_ENTER_NEW_PASSWORD, "Enter a new password", "请输入新密码", "請輸入新密碼"},
    {IDS_REENTER_NEW_PASSWORD, "Re-Enter the new password", "请再次输入新密码", "請再次輸入新密碼"},
    {IDS_WRONG_PIN_TRIES, "Wrong password, the times you can re-try:%d",
     "密码错误，剩余重试次数：%d", "密碼錯誤，剩餘重試次數：%d"},
    {IDS_GENERATING_RSA, "Generating RSA KeyPair...", "正在生成RSA密钥对...",
     "正在產生RSA金鑰對..."},
    {IDS_ENTER_SO_PASSWORD, "Enter administrator passwrod", "请输入管理员密码", "請輸入管理員密碼"},
    {IDS_PIN_LENGTH_HINT, "The password %d~%d characters", "密码长度为%d~%d个字符",
     "密碼長度為%d~%d個字元"},
    {IDS_PIN_AT_MAX_LENGTH,
     "Password length has reached to the maximum length, does not support to input again.",
     "密码长度已达到最大长度，不能继续输入。", "密碼長度已達到最大長度，不能繼續輸入。"},
    {IDS_CONFIRMATION_DIFFERS, "Please confirm the new password is entered identically.",
     "两次输入的新密码不一致，请重新确认。", "兩次輸入的新密碼不一致，請重新確認。"},
    {IDS_USER_PIN_LOCKED,
     "You have entered wrong device password %d times, the device is locked, you need to "
     "unlock it.",
     "您已输错用户密码%d次，设备已被锁定，请先解锁。",
     "您已輸錯使用者密碼%d次，裝置已被鎖定，請先解鎖。"},
    {IDS_PIN_LENGTH_RANGE, "The password must be %d-%d characters,Please try again.",
     "密码必须为%d-%d个字符，请重新输入。", "密碼必須為%d-%d個字元，請重新輸入。"},
    {IDS_VERIFY_FAILED, "Failed in verify the PIN ", "验证PIN码失败", "驗證PIN碼失敗"},
    {IDS_CERTIFICATE_TYPE, "Certificate Type", "证书类型", "憑證類型"},
    {IDS_CERTIFICATE_SUBJECT, "Certificate Subject", "证书主题", "憑證主旨"},
    {IDS_SIGNATURE_CERTIFICATE, "Signature certificate", "签名证书", "簽章憑證"},
    {IDS_EXCHANGE_CERTIFICATE, "Exchange certificate", "交换证书", "交換憑證"},
    {IDS_SIGNATURE_AND_EXCHANGE_CERTIFICATE, "Signature and exchange certificate", "签名和交换证书",
     "簽章和交換憑證"},
    {IDS_CERTIFICATE_STATUS, "Certificate status", "证书状态", "憑證狀態"},
    {IDS_CERTIFICATE_VALID, "Valid", "有效", "有效"},
    {IDS_CERTIFICATE_INVALID, "Invalid", "无效", "無效"},
    {IDS_CERTIFICATE_VALIDITY, "The certificate valid begin time", "证书有效期", "憑證有效期"},
    {IDS_CERTIFICATE_ISSUER, "Certificate Issue", "证书颁发者", "憑證簽發者"},
    {IDS_PASSWORD_EMPTY, "Password can not be empty", "密码不能为空", "密碼不能為空"},
    {IDS_KEY_BACKSPACE, "Backspace", "退格", "退格"},
    {IDS_KEY_CAPS_LOCK, "Caps Lock", "大写锁定", "大寫鎖定"},
    {IDS_CHANGE_USER_PIN, "Change user password", "修改用户密码", "修改使用者密碼"},
    {IDS_ENTER_ORIGINAL_PASSWORD, "Enter original password", "请输入原密码", "請輸入原密碼"},
    {IDS_SET_USER_PIN, "Set user password", "设置用户密码", "設定使用者密碼"},
    {IDS_DEVICE_ERROR, "The device error,please exit and re-pluggable devices.",
     "设备错误，请退出并重新插入设备。", "裝置錯誤，請退出並重新插入裝置。"},
    {IDS_VERIFY_SO_PIN, "Verify SO PIN", "验证管理员PIN码", "驗證管理員PIN碼"},
    {IDS_SO_PIN_LOCKED,
     "You have entered wrong device password %d times, the device is locked, you need to "
     "unlock it.",
     "您已输错管理员密码%d次，设备已被锁定，请先解锁。",
     "您已輸錯管理員密碼%d次，裝置已被鎖定，請先解鎖。"},
    {IDS_ORIGINAL_PIN_EMPTY, "The original passwrod is empty,please input it.",
     "原密码为空，请输入原密码。", "原密碼為空，請輸入原密碼。"},
    {IDS_NEW_PIN_EMPTY, "The new password is empty,please input it.", "新密码为空，请输入新密码。",
     "新密碼為空，請輸入新密碼。"},
    {IDS_CONFIRMATION_EMPTY, "The re-enter new password is empyt,please input it.",
     "确认密码为空，请再次输入新密码。", "確認密碼為空，請再次輸入新密碼。"},
    {IDS_SET_SO_PIN, "Set SO PIN", "设置管理员PIN码", "設定管理員PIN碼"},
    {IDS_CHANGE_SO_PIN, "Change SO PIN", "修改管理员PIN码", "修改管理員PIN碼"},
    {IDS_NEW_PIN_IS_DEFAULT, "The new password same as default password,please modfiy.",
     "新密码与默认密码相同，请修改。", "新密碼與預設密碼相同，請修改。"},
    {IDS_NEW_PIN_IS_OLD, "New password is the same as the old password, please reset.",
     "新密码与原密码相同，请重新设置。", "新密碼與原密碼相同，請重新設定。"},
};

// Any language id other than the two Chinese ones, 0 included, falls back to English.
const char* TableText(const TextRow& row, std::uint16_t language) {
    if (language == LANG_ID_CHINESE_SIMPLIFIED) return row.simplifiedChinese;
    if (language == LANG_ID_CHINESE_TRADITIONAL) return row.traditionalChinese;
    return row.english;
}

}  // namespace

QString SafeUIText(std::uint16_t language, std::uint32_t id, std::initializer_list<int> numbers) {
    QString text;
    for (const TextRow& row : kTexts) {
        if (row.id != id) continue;
        // fromUtf8 turns the bytes into characters, which the Chinese columns need to display
        // correctly.
        text = QString::fromUtf8(TableText(row, language));
        break;
    }
    // The placeholders are plain "%d" rather than QString's %1 style, so they are replaced by hand
    // here.
    const QString placeholder = QStringLiteral("%d");
    qsizetype at = 0;
    for (int number : numbers) {
        // Each search starts after the digits just inserted, so placeholders are filled in order.
        // IDS_PIN_LENGTH_HINT with {6, 16} reads "The password 6~16 characters".
        at = text.indexOf(placeholder, at);
        // Numbers beyond the placeholders are ignored, and placeholders beyond the numbers stay as
        // "%d".
        if (at < 0) break;
        const QString digits = QString::number(number);
        text.replace(at, placeholder.size(), digits);
        // Skipping the inserted digits by their own length works for any count: -1 moves two
        // characters on, and 100 moves three.
        at += digits.size();
    }
    // An unknown id returns an empty QString, because the loop finds no placeholder in it.
    return text;
}
