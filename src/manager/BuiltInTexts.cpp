/*
 * Holds the texts built into the certificate manager, keyed by their numeric text ids, and looks
 * one up for LoadLanguageText when the language file lacks a key.
 */
#include "manager/LanguageTexts.h"
#include "manager/ManagerTextIds.h"

namespace {

struct BuiltInEntry {
    std::uint32_t id;
    const char* text;
};

// Simplified Chinese, the program's own language.
constexpr BuiltInEntry kBuiltInTexts[] = {
    {IDS_ABOUTBOX, "关于 QXKManager证书管理工具(&A)..."},
    {IDS_APP_CAPTION, "NELQ UKey证书管理工具"},
    {IDS_WRONG_PIN_MSG, "密码不正确."},
    {IDS_CHANGE_PIN_INFO_FMT, "修改%s的密码"},
    {IDS_TOKEN_NOT_INTIALIAZED_MSG, "未初始化"},
    {IDS_ROOT_KEY_DESC, "USBKey列表"},
    {IDS_SELECT_DEVICE_MSG, "请选择要使用的USBKey."},
    {IDS_DEVICE_OPERATION_FAILED_MSG, "设备操作失败"},
    {IDS_DEVICE_NOT_INIIALIZED_MSG, "设备未初始化"},
    {IDS_WRONG_PIN_MSG_NO_RETRY, "密码不正确.\n是否重试?"},
    {IDS_USER_PIN_LOCKED, "用户密码被锁定"},
    {IDS_BTN_LOGIN_CAPTION, "登录密码(&L)"},
    {IDS_BTN_LOGOUT_CAPTION, "登出(&L)"},
    {IDS_WRONG_OLD_PIN_MSG, "原密码不正确."},
    {IDS_WRONG_OLD_PIN_MSG_NO_RETRY, "原密码不正确."},
    {IDS_CHANGE_PIN_SUCCESS_MSG, "修改密码成功!"},
    {IDS_DEVICE_PULLED_OUT_MSG, "USBKey已拔出，请插入"},
    {IDS_PIN_TOO_SIMPLE_MSG,
     "您的新密码的复杂度过低。\n\n密码必须是6-16位数字和字母的混合构成，\n"
     "并且包含至少一个大写字母，一个小写字母."},
    {IDS_LOGIN_STATUS, "已登录"},
    {IDS_WRONG_PIN_MSG_FMT, "密码不正确，你还有%d次重试机会。是否重试？"},
    {IDS_WRONG_OLD_PIN_MSG_FMT, "原密码不正确，你还有%d次重试机会。是否重试？"},
    {IDS_SERIALNO, "序列号:"},
    {IDS_DEFAULT_PIN_TIP, "当前设备为默认PIN码，请立即修改."},
    {IDS_NEWPIN_SAME_AS_OLDPIN, "新密码和原密码相同，请重新输入。"},
    {IDS_NEWPIN_IS_NOT_MATCH_CONFIRM_PIN, "两次输入的新密码不同，请重新输入。"},
    {IDS_NO_SHARED_MEMORY_MSG, "无法列出USBKey：/dev/shm 已满。请释放空间后重新插入KEY或重新启动本程序。"},
};

}  // namespace

// A linear search over the table; an id missing from it gives an empty string, which
// LoadLanguageText treats as no text.
std::string BuiltInText(std::uint32_t id) {
    for (const BuiltInEntry& entry : kBuiltInTexts) {
        if (entry.id == id) return entry.text;
    }
    return {};
}
