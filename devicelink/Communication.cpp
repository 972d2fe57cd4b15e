// The link to the programmer. This first version only gives every operation a body so that the
// rest of the tool links against it; the behaviour follows.
#include "devicelink/Communication.h"

Communication::Communication() {}

Communication::~Communication()
{
    stopTimer();
}

void Communication::restartScan() {}
void Communication::scanDevices() {}
void Communication::closeScannedPorts() {}

void Communication::handleIncomingMidiMessage(midiports::MidiInputPort*, const juce::MidiMessage&) {}
void Communication::timerCallback() {}

void Communication::sendBlock() {}
void Communication::beginWrite(const uint8_t*, int, int, bool) {}
void Communication::requestRead(int) {}
void Communication::postProgress(int, int, int) {}
void Communication::onReadPacket(const uint8_t*, int) {}
void Communication::onReadBlockComplete() {}
void Communication::onDeviceStatus(int) {}
void Communication::restartRead() {}

void Communication::sendFlashDriver(const uint8_t*, int, const char*, float, float) {}
void Communication::sendFlashDriverFile(const wchar_t*, const char*) {}
void Communication::testFlash(int, const char*) {}
void Communication::eraseForProgram(juce::String, int, int, int, int, float, float) {}
bool Communication::eraseNextSector() { return false; }
void Communication::programFile(juce::String, int, int, int, int, float, float) {}
void Communication::programFromMemory(const uint8_t*, int, int, int, float, float) {}
void Communication::readToFile(juce::String, int, int, int, float, float) {}
