/*
 * Backs the tray interface with one QSystemTrayIcon: a key icon drawn at construction, the tooltip
 * and visibility, balloons whose flags choose the message icon, and double clicks handed to a
 * stored handler.
 */
#include "monitor/QtTrayBackend.h"

#include <QPainter>
#include <QPixmap>

namespace {

// A key: a ring and a bit, drawn rather than loaded so the program needs no file beside it.
QIcon KeyIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 4-pixel blue pen draws the ring, a shaft from the ring's lower right toward the corner,
    // and two short strokes across the shaft as the key's bit.
    painter.setPen(QPen(QColor(0x1f, 0x5f, 0xa8), 4));
    painter.drawEllipse(QRectF(3, 3, 13, 13));
    painter.drawLine(QPointF(14, 14), QPointF(28, 28));
    painter.drawLine(QPointF(22, 22), QPointF(26, 18));
    painter.drawLine(QPointF(26, 26), QPointF(30, 22));
    return QIcon(pixmap);
}

QSystemTrayIcon::MessageIcon MessageIconOf(std::uint32_t infoFlags) {
    // Only the low two bits count: for example 0x5 gives Information and 0x4 gives NoIcon.
    switch (infoFlags & 0x3) {
        case 1:
            return QSystemTrayIcon::Information;
        case 2:
            return QSystemTrayIcon::Warning;
        case 3:
            return QSystemTrayIcon::Critical;
        default:
            return QSystemTrayIcon::NoIcon;
    }
}

}  // namespace

CQtTrayBackend::CQtTrayBackend() {
    m_trayIcon.setIcon(KeyIcon());
    QObject::connect(&m_trayIcon, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Single clicks and other activation reasons are dropped, and a double
                         // click does nothing until a handler has been set.
                         if (reason == QSystemTrayIcon::DoubleClick && m_doubleClickHandler)
                             m_doubleClickHandler();
                     });
}

void CQtTrayBackend::AddIcon(const QString& tip) {
    m_trayIcon.setToolTip(tip);
    m_trayIcon.show();
}

void CQtTrayBackend::DeleteIcon() { m_trayIcon.hide(); }

void CQtTrayBackend::ShowMessage(const QString& title, const QString& text, std::uint32_t infoFlags,
                                 int timeoutMs) {
    m_trayIcon.showMessage(title, text, MessageIconOf(infoFlags), timeoutMs);
}

void CQtTrayBackend::SetDoubleClickHandler(std::function<void()> handler) {
    m_doubleClickHandler = std::move(handler);
}
