/*
 * Pictures are read from the Qt resource path :/type/id, and each load clears the image held
 * before.
 */
#include "safeui/Picture.h"

#include <QPainter>

bool CPicture::LoadFromResource(const QString& type, int id) {
    Release();
    return m_image.load(QString(":/%1/%2").arg(type).arg(id));
}

void CPicture::Render(QPainter& painter, int x, int y, int width, int height) const {
    if (IsLoaded()) painter.drawImage(QRect(x, y, width, height), m_image);
}
