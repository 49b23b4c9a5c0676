/*
 * A certificate picker on CDlgPicker, with OK and Cancel drawn as CBtnEx and a seven-column list.
 * Each entry adds a row for each certificate slot marked present. Times arrive as 8-byte
 * little-endian FILETIMEs (100 ns ticks since 1601), and the validity column compares them with
 * one reading of the clock taken at construction. The columns are then widened to fit, the list
 * gets a fixed size and the first row is selected.
 */
#include "safeui/DlgCertificate.h"

#include <QDate>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "safeui/BtnEx.h"
#include "safeui/ListEx.h"
#include "safeui/Texts.h"

namespace {

constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
// 10,000,000 ticks × 86,400 s gives 864,000,000,000 ticks a day.
constexpr std::uint64_t kFileTimeTicksPerDay = kFileTimeTicksPerSecond * 86'400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTimeSeconds = 11'644'473'600;
// Minimum widths, one for each of the seven headers, in the same order.
constexpr int kColumnWidths[] = {40, 100, 50, 50, 50, 140, 50};
constexpr int kListHeight = 260;

std::uint64_t ReadFileTime(const std::uint8_t (&bytes)[8]) {
    std::uint64_t value = 0;
    // bytes[7] is the most significant byte: {1, 0, 0, 0, 0, 0, 0, 0} reads as 1.
    for (int at = 7; at >= 0; --at) value = value << 8 | bytes[at];
    return value;
}

QDate FileTimeDate(std::uint64_t fileTime) {
    // Whole days only, so the time of day is dropped; a value of 864,000,000,000 gives 1601-01-02.
    return QDate(1601, 1, 1).addDays(static_cast<qint64>(fileTime / kFileTimeTicksPerDay));
}

// Up to 32 units, ending early at a zero.
QString ReadUtf16(const std::uint8_t (&bytes)[64]) {
    QString text;
    // Reads up to 32 little-endian units; the two halves of a surrogate pair are appended one
    // after the other and form one character in the QString.
    for (std::size_t at = 0; at + 1 < sizeof(bytes); at += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
        if (unit == 0) break;
        text += QChar(unit);
    }
    return text;
}

std::uint32_t UsageTextId(std::uint32_t usage) {
    if (usage == SAFEUI_CERT_EXCHANGE) return IDS_EXCHANGE_CERTIFICATE;
    if (usage == SAFEUI_CERT_SIGNATURE) return IDS_SIGNATURE_CERTIFICATE;
    // Any usage other than exchange or signature is shown as both.
    return IDS_SIGNATURE_AND_EXCHANGE_CERTIFICATE;
}

}  // namespace

std::uint64_t CurrentFileTime() {
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give FILETIME ticks; adding the epoch offset makes Unix time 0
    // come out as 116,444,736,000,000,000.
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100;
    return static_cast<std::uint64_t>(ticks) +
           kUnixEpochInFileTimeSeconds * kFileTimeTicksPerSecond;
}

CDlgCertificate::CDlgCertificate(const SafeUICertList* certificates, QWidget* owner,
                                 FileTimeClock clock)
    : CDlgPicker(const_cast<SafeUICertList*>(certificates), owner, new CBtnEx, new CBtnEx) {
    setWindowTitle(SafeUIText(Language(), IDS_CERTIFICATE_LIST));
    OK()->setText(SafeUIText(Language(), IDS_OK));
    Cancel()->setText(SafeUIText(Language(), IDS_CANCEL));
    // Both buttons were made as CBtnEx in the initializer, which makes the static_cast valid.
    for (QPushButton* button : {OK(), Cancel()}) {
        auto* skinned = static_cast<CBtnEx*>(button);
        // 100 tenths is 10 points, bold, in the dialog's own font family.
        skinned->SetFont(100, font().family(), QFont::Bold);
        skinned->SetColor(CBtnEx::BTNEX_BACK_ACTIVE, QColor(1, 106, 169));
        skinned->SetColor(CBtnEx::BTNEX_BACK_NORMAL, QColor(35, 156, 201));
        skinned->SetColor(CBtnEx::BTNEX_TEXT_ACTIVE, Qt::white);
        skinned->SetColor(CBtnEx::BTNEX_TEXT_NORMAL, Qt::white);
    }
    CListEx* list = List();
    list->setWordWrap(false);
    const std::uint32_t headers[] = {IDS_CERT_INDEX,          IDS_CERTIFICATE,
                                     IDS_CERTIFICATE_SUBJECT, IDS_CERTIFICATE_ISSUER,
                                     IDS_CERTIFICATE_TYPE,    IDS_CERTIFICATE_VALIDITY,
                                     IDS_CERTIFICATE_STATUS};
    list->setColumnCount(static_cast<int>(std::size(headers)));
    QStringList labels;
    for (std::uint32_t header : headers) labels << SafeUIText(Language(), header);
    list->setHorizontalHeaderLabels(labels);
    list->SetMode(1);
    list->SetColors(QColor(242, 242, 242), QColor(104, 201, 243), Qt::black);

    // One reading, so every row is judged against the same instant.
    const std::uint64_t now = clock();
    // A null list gives an empty table.
    const int count = certificates ? certificates->count : 0;
    for (int entry = 0; entry < count; ++entry) {
        const SafeUICertEntry& record = certificates->entries[entry];
        const QString container = QString::fromUtf8(
            record.container,
            static_cast<qsizetype>(strnlen(record.container, sizeof(record.container))));
        // Two slots per entry, each added only when present is exactly 1; both rows of one entry
        // show the same number, entry + 1.
        for (int which = 0; which < 2; ++which)
            if (record.present[which] == 1)
                _AddRow(entry, container, record.certificates[which], now);
    }
    _FitColumns();
    SelectFirstRow();
}

// Each column at least as wide as its header and its texts, so that nothing is cut off.
void CDlgCertificate::_FitColumns() {
    CListEx* list = List();
    // Fit to the contents first, then raised to the minimums; the fixed width is the columns' sum
    // plus the frame on both sides.
    list->resizeColumnsToContents();
    int width = 2 * list->frameWidth();
    for (int column = 0; column < list->columnCount(); ++column) {
        list->setColumnWidth(column, std::max(list->columnWidth(column), kColumnWidths[column]));
        width += list->columnWidth(column);
    }
    list->setFixedSize(width, kListHeight);
}

void CDlgCertificate::_AddRow(int entry, const QString& container,
                              const SafeUICertDescriptor& certificate, std::uint64_t now) {
    const std::uint64_t notBefore = ReadFileTime(certificate.notBefore);
    const std::uint64_t notAfter = ReadFileTime(certificate.notAfter);
    const QDate from = FileTimeDate(notBefore);
    const QDate to = FileTimeDate(notAfter);
    const QString cells[] = {
        QString::number(entry + 1),
        container,
        ReadUtf16(certificate.subject),
        ReadUtf16(certificate.issuer),
        SafeUIText(Language(), UsageTextId(certificate.usage)),
        QString::asprintf("%04d/%02d/%02d-%04d/%02d/%02d", from.year(), from.month(), from.day(),
                          to.year(), to.month(), to.day()),
        SafeUIText(Language(), notBefore <= now && now <= notAfter ? IDS_CERTIFICATE_VALID
                                                                   : IDS_CERTIFICATE_INVALID),
    };
    CListEx* list = List();
    // Appended at the end, so the rows keep the order of the entries and slots.
    const int row = list->rowCount();
    list->insertRow(row);
    for (int column = 0; column < static_cast<int>(std::size(cells)); ++column)
        list->setItem(row, column, new QTableWidgetItem(cells[column]));
}
