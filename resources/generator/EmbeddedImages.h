#pragma once
// Builds the placeholder images that the tool embeds from resources/: five catalogue flash
// drivers, the special driver, the 4 KiB zero image and the 64 KiB device program. The driver
// images carry the real header layout (sector map, MCU name, flash name) so that everything the
// tool reads from them is exercised; their code bytes are deterministic filler, not code for the
// programmer's processor. The generator program and the test that keeps the committed files in
// step both use this one builder.

#include "GeneratedFiles.h"

namespace imagegen
{
// The eight images in the order of the tool's embedded image table.
std::vector<resourcegen::GeneratedFile> buildEmbeddedImages();

// Builds the images and writes them into the directory (which must exist), as
// resourcegen::writeFiles does.
bool writeEmbeddedImages(const std::string& directory, std::string* error = nullptr);
}
