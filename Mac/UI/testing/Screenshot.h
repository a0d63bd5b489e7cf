#pragma once

// Helpers for the tests of the app's windows: the application object widgets need, and
// screenshots of what a test shows, saved for people to look at.

#include <filesystem>
#include <string>

class QWidget;

namespace tavlo::testing {

// The QApplication that widgets need, made once per test program. Call it before anything makes
// a QCoreApplication of its own.
void ensureWidgetApplication();

// Where screenshots go: build/screenshots/.
std::filesystem::path screenshotFolder();

// Draws `widget` as it stands once its pending layouts have settled (shown or not, on screen or
// offscreen) and writes it to
// build/screenshots/<name>.png, replacing an older one. Returns the file's path, or an empty path
// when nothing could be written.
std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name);

}  // namespace tavlo::testing
