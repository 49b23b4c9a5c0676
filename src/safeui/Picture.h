// A picture of the library's resources, found by its type and number, drawn stretched over a
// rectangle.
#pragma once

#include <QImage>
#include <QString>

class QPainter;

class CPicture {
public:
    // The picture of that type and number ("JPG", 1040); a picture loaded before is released
    // first. False when the library holds none or it cannot be read.
    bool LoadFromResource(const QString& type, int id);
    bool IsLoaded() const { return !m_image.isNull(); }
    // Stretched over the rectangle; nothing without a picture.
    void Render(QPainter& painter, int x, int y, int width, int height) const;
    void Release() { m_image = QImage(); }

private:
    QImage m_image;
};
