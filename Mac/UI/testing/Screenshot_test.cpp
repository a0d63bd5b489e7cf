/*
 * Saves a label that was never shown through saveScreenshot() and reads the file back to check its
 * path, its size and that the text was drawn.
 */
#include "Mac/UI/testing/Screenshot.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <QImage>
#include <QLabel>
#include <QString>

namespace tavlo::testing {
namespace {

TEST(ScreenshotTest, SavesAWidgetNeverShownAtItsSize) {
  ensureWidgetApplication();
  QLabel label("Screenshot of a label");
  label.setStyleSheet("background: white; color: black; padding: 12px;");
  label.resize(240, 60);

  auto path = saveScreenshot(label, "screenshot-helper");

  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path, screenshotFolder() / "screenshot-helper.png");
  QImage saved(QString::fromStdString(path.string()));
  ASSERT_FALSE(saved.isNull());
  EXPECT_EQ(saved.size(), QSize(240, 60));
  // Drawn, not blank: the text's pixels differ from the white background.
  bool ink = false;
  // qGray() runs from 0 for black to 255 for white, so a value under 128 comes from the dark text.
  // Both loops stop at the first such pixel.
  for (int y = 0; y < saved.height() && !ink; ++y)
    for (int x = 0; x < saved.width() && !ink; ++x) ink = qGray(saved.pixel(x, y)) < 128;
  EXPECT_TRUE(ink);
}

}  // namespace
}  // namespace tavlo::testing
