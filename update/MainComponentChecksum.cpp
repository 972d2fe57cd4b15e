// The checksum and MD5 thread (being written).
#include "ui/MainComponent.h"

void MainComponent::run() {}

void MainComponent::updateBrowseLocation(fileBrowser&) {}
