/*
 * Checks that CPicture finds an image resource by type and number and draws it stretched into a
 * given rectangle with a QPainter. A failed load leaves nothing loaded, even after an earlier
 * successful load. NearSkyTop accepts a colour within 8 of (225, 242, 252) on each channel.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cstdlib>

#include "safeui/Picture.h"

namespace {

// The progress dialog's picture: a light sky at its top.
bool NearSkyTop(const QColor& colour) {
    return std::abs(colour.red() - 225) <= 8 && std::abs(colour.green() - 242) <= 8 &&
           std::abs(colour.blue() - 252) <= 8;
}

}  // namespace

TEST(Picture, IsFoundByTypeAndNumberAndDrawnStretched) {
    CPicture picture;
    EXPECT_FALSE(picture.LoadFromResource("JPG", 9999));
    EXPECT_FALSE(picture.IsLoaded());
    ASSERT_TRUE(picture.LoadFromResource("JPG", 1040));

    // The picture is drawn over x 10 to 49 and y 5 to 14, so (9, 4) and (50, 15) lie just outside
    // it and (30, 14) lies on its bottom row.
    QImage target(60, 20, QImage::Format_RGB32);
    target.fill(Qt::black);
    {
        QPainter painter(&target);
        picture.Render(painter, 10, 5, 40, 10);
    }
    EXPECT_EQ(target.pixelColor(9, 4), QColor(Qt::black)) << "nothing outside the rectangle";
    EXPECT_EQ(target.pixelColor(50, 15), QColor(Qt::black));
    EXPECT_TRUE(NearSkyTop(target.pixelColor(10, 5))) << target.pixelColor(10, 5).name().toStdString();
    EXPECT_NE(target.pixelColor(30, 14), QColor(Qt::black)) << "stretched to the rectangle's end";

    // A second load of an unknown picture leaves none.
    EXPECT_FALSE(picture.LoadFromResource("JPG", 1041));
    // A fresh black image shows that Render draws nothing once the failed load has cleared the
    // picture.
    QImage untouched(10, 10, QImage::Format_RGB32);
    untouched.fill(Qt::black);
    {
        QPainter painter(&untouched);
        picture.Render(painter, 0, 0, 10, 10);
    }
    EXPECT_EQ(untouched.pixelColor(5, 5), QColor(Qt::black));
}
