// A notification area that records what the tray icon asks of it, and lets a test double
// click the icon.
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "monitor/TrayBackend.h"

// One balloon exactly as ShowMessage received it, with its fields copied unchanged.
struct TrayBalloon {
    QString title;
    QString text;
    std::uint32_t infoFlags = 0;
    int timeoutMs = 0;
};

struct TrayRecord {
    std::vector<std::string> calls;  // "add", "delete", "message"
    std::vector<TrayBalloon> balloons;
    QString tip;
    // Empty until the icon sets a handler; a test calls it to act as a double click, so it must
    // check that it is set first.
    std::function<void()> doubleClick;
};

class RecordingTrayBackend final : public ITrayBackend {
public:
    explicit RecordingTrayBackend(TrayRecord* record) : m_pRecord(record) {}

    void AddIcon(const QString& tip) override {
        m_pRecord->calls.push_back("add");
        // Each AddIcon overwrites the tip, so it holds only the latest one, while calls keeps
        // every add.
        m_pRecord->tip = tip;
    }
    void DeleteIcon() override { m_pRecord->calls.push_back("delete"); }
    void ShowMessage(const QString& title, const QString& text, std::uint32_t infoFlags,
                     int timeoutMs) override {
        // Each message pushes both a call and a balloon, so the n-th "message" in calls matches
        // the n-th balloon.
        m_pRecord->calls.push_back("message");
        m_pRecord->balloons.push_back({title, text, infoFlags, timeoutMs});
    }
    void SetDoubleClickHandler(std::function<void()> handler) override {
        m_pRecord->doubleClick = std::move(handler);
    }

private:
    // Not owned: the record must outlive the backend, which writes through it on every call.
    TrayRecord* m_pRecord;
};
