// What the tray icon asks of the desktop's notification area: one icon with a tip, balloon
// messages on it, and the user's double clicks on it. Used on the GUI thread only.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

class ITrayBackend {
public:
    virtual ~ITrayBackend() = default;

    virtual void AddIcon(const QString& tip) = 0;
    virtual void DeleteIcon() = 0;
    // infoFlags: the balloon's icon (0 none, 1 information, 2 warning, 3 error).
    virtual void ShowMessage(const QString& title, const QString& text, std::uint32_t infoFlags,
                             int timeoutMs) = 0;
    // Called on each double click on the icon.
    virtual void SetDoubleClickHandler(std::function<void()> handler) = 0;
};
