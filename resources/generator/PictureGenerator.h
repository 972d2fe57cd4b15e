#pragma once
// Builds the tool's pictures: the main window's and the dialog's backgrounds, the three states of
// the blank picture button (PNG, 8-bit RGBA) and the nine connection pictures (SVG). Pixels come
// from JUCE's software renderer and lettering from PathLettering, never from a font, so the bytes
// are the same on every build. The generator program and the test that keeps the committed files
// in step both use this one builder.

#include "GeneratedFiles.h"

namespace picturegen
{
constexpr int mainBackgroundWidth = 572, mainBackgroundHeight = 284;
constexpr int dialogBackgroundWidth = 400, dialogBackgroundHeight = 200;
constexpr int buttonWidth = 100, buttonHeight = 44;
constexpr int connectionPictureCount = 9;

// main_background.png, dialog_background.png, button_normal.png, button_over.png,
// button_down.png, then connection_0.svg to connection_8.svg, in that order.
std::vector<resourcegen::GeneratedFile> buildPictures();

// Builds the pictures and writes them into the directory (which must exist), as
// resourcegen::writeFiles does.
bool writePictures(const std::string& directory, std::string* error = nullptr);
}
