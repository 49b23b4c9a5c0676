/*
 * Looks up a monitor text by id in a fixed table and picks the column that matches the thread's UI
 * language.
 */
#include "monitor/MonitorTexts.h"

#include "platform/UILanguage.h"

namespace {

struct MonitorTextRow {
    MonitorTextId id;
    const char* english;
    const char* simplified;
    const char* traditional;
};

constexpr MonitorTextRow kTexts[] = {
    {IDS_DEVICE_ARRIVED, "The USB token inserted", "KEY已插入", "KEY已插入"},
    {IDS_DEVICE_REMOVED, "The USB token pulled out", "KEY已拔除", "KEY已拔除"},
    {IDS_TRAY_TIP, "NELQ UKey Management Tool", "NELQ UKey管理程序", "NELQ UKey管理程式"},
    {IDS_NO_SHARED_MEMORY,
     "No USB token can be listed: /dev/shm is full. Free some room there and start the tool "
     "again.",
     "无法列出KEY：/dev/shm 已满。请释放空间后重新启动本程序。",
     "無法列出KEY：/dev/shm 已滿。請釋放空間後重新啟動本程式。"},
};

}  // namespace

QString MonitorText(MonitorTextId id) {
    const std::uint16_t language = GetThreadUILanguage();
    for (const auto& row : kTexts) {
        if (row.id != id) continue;
        // Only the two Chinese language ids choose a translated column; every other language gets
        // the English one.
        if (language == LANG_ID_CHINESE_SIMPLIFIED) return QString::fromUtf8(row.simplified);
        if (language == LANG_ID_CHINESE_TRADITIONAL) return QString::fromUtf8(row.traditional);
        return QString::fromUtf8(row.english);
    }
    // An id that is not in the table falls out of the loop and gets an empty string.
    return {};
}
