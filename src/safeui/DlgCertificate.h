// The certificate picker (type 6): a row for each certificate of each container of a
// SafeUICertList, numbered by its container; validity told against a clock.
#pragma once

#include <cstdint>

#include "safeui/DlgPicker.h"
#include "safeui/SafeUILists.h"

// Now, as a FILETIME value.
using FileTimeClock = std::uint64_t (*)();
std::uint64_t CurrentFileTime();

class CDlgCertificate : public CDlgPicker {
    Q_OBJECT

public:
    CDlgCertificate(const SafeUICertList* certificates, QWidget* owner,
                    FileTimeClock clock = CurrentFileTime);

    std::int32_t GetSelectedCertificate() override { return SelectedIndex(); }

private:
    void _AddRow(int entry, const QString& container, const SafeUICertDescriptor& certificate,
                 std::uint64_t now);
    void _FitColumns();
};
