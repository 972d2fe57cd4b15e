#pragma once
// The content of the tool's only window. It is at once the window's root component, the
// receiver of every message the device link, the job queue and the file fields post, the owner
// of the checksum thread, the look-and-feel of the whole tool and the listener of its own
// buttons and combo boxes.
//
// One class with many concerns; its definitions live in files named after them:
//   ui/MainComponent.cpp                 construction and teardown
//   ui/MainComponentWidgets.cpp          the widget table
//   ui/MainComponentLook.cpp             paint, layout, fonts, progress bar, call-out box
//   update/MainComponentMessages.cpp     handleMessage: device, detection, identity, job ends
//   update/MainComponentUpdate.cpp       buttons, combo boxes and the UPDATE sequence
//   update/MainComponentFirmwareFile.cpp the firmware file: choice, conversion and checks
//   update/MainComponentChecksum.cpp     the checksum and MD5 thread
//   update/MainComponentControls.cpp     controls on and off, beeps
//   presets/MainComponentPresets.cpp     presets to and from the controls

#include "devicelink/DriverCatalogue.h"
#include "devicelink/LogWriter.h"
#include "platform/Platform.h"
#include "presets/Presets.h"
#include "ui/AtomicProgressBar.h"
#include "ui/FileBrowser.h"
#include "ui/ImageButtonWithText.h"
#include "ui/LogEditor.h"
#include "update/FlashJobQueue.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class MainComponent : public juce::Component,
                      public juce::MessageListener,
                      public juce::Thread,
                      public juce::LookAndFeel_V2,
                      public juce::Button::Listener,
                      public juce::ComboBox::Listener
{
public:
    static constexpr int width = 572;
    static constexpr int height = 284;

    MainComponent();
    ~MainComponent() override;

    // ---- Look ----
    void paint(juce::Graphics& g) override;
    void resized() override;
    juce::Font getPopupMenuFont() override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int w, int h, double progress,
                         const juce::String& textToShow) override;
    void drawCallOutBoxBackground(juce::CallOutBox& box, juce::Graphics& g, const juce::Path& path,
                                  juce::Image& shadowImage) override;

    // ---- Messages from the device link, the job queue and the file fields ----
    void handleMessage(const juce::Message& message) override;

    // ---- Buttons and combo boxes, the UPDATE sequence ----
    void buttonClicked(juce::Button* button) override;
    void comboBoxChanged(juce::ComboBox* box) override;

    // ---- Firmware file ----
    void startVersionCheck();
    void selectRomFile();
    // 0 the update file passes, 1 its signature is wrong, 2 its size is wrong; noVerdict when
    // no ROM file has been accepted.
    int checkUpdateFile();
    static constexpr int noVerdict = -1;
    // The blocks no longer stand for the device (it is looked for again, or lost): a file
    // accepted for them waits for the next device's blocks.
    void forgetDeviceIdentity();

    // ---- Checksum and MD5 thread ----
    void run() override;
    void updateBrowseLocation(fileBrowser& browser);

    // ---- Controls and beeps ----
    void setControlsEnabled(bool on, int outcome);
    // "Execute" as setControlsEnabled switches it: off while the checksum thread or another job
    // sequence runs, else following `on` for an accepted file and left alone for a rejected one.
    void switchExecute(bool on);
    // The flash detection, the identity reads or an UPDATE is under way.
    bool sequenceRunning() const;
    // An UPDATE starts or ends: while it runs, the system is told why the end of the session
    // waits (updateInProgress follows).
    void setUpdateInProgress(bool running);
    void beepFailure(bool beep);
    void beepSuccess(bool beep);

    // ---- Presets and the controls ----
    void applyPreset(const juce::String& name);
    int savePreset(const wchar_t* name);
    int refreshPresetList(const juce::String& name);
    void refreshFlashList();
    void updateFlashSelectionLabel();
    void updateModeCaptions();
    void applyCommandLinePreset(const juce::String& name);

    // ---- Members, in the order they are built ----
    DriverCatalogue driverCatalogue;
    std::atomic<double> progressValue { 0.0 };
    juce::TooltipWindow tooltipWindow { nullptr, 700 };
    wchar_t appDirectory[platform::maxPath] = {};
    wchar_t selectedRomPath[platform::maxPath] = {};
    LogWriter logWriter;
    bool wordAddressMode = true;
    GlobalPreset globalPreset;
    CLocalPreset localPreset;
    FlashJobQueue jobQueue { &logWriter, this };
    std::vector<DriverImageInfo> driverInfos;
    juce::StringArray availableFlashes;
    juce::StringArray selectedFlashes;
    bool detectingFlash = false;
    juce::String checksumFilePath;
    // Guards checksumFilePath: a second choice may arrive while the thread copies the first.
    juce::CriticalSection checksumPathLock;
    bool deviceConnected = false;
    std::unique_ptr<juce::Drawable> statusDrawables[9];
    wchar_t romFilePath[platform::maxPath] = {};
    wchar_t helpFilePath[platform::maxPath] = {};
    int romFileSize = 0;
    juce::String fileProductName;
    const uint8_t* workDriverImage = nullptr;
    int workDriverSize = 0;
    double progressWindowLow = 0.0;
    double progressWindowHigh = 0.0;
    bool updateInProgress = false;
    // Why the file chosen last was refused, as its dialog says it.
    static constexpr const char* fileNotSupported = "The selected file is not supported.";
    juce::String refusalMessage { fileNotSupported };

    // The 49 widgets, in declaration order (which is also their z-order).
    std::unique_ptr<juce::ToggleButton> tbUserMode;
    std::unique_ptr<juce::GroupComponent> grpWrite;
    std::unique_ptr<juce::ToggleButton> tbBeep;
    std::unique_ptr<juce::TextEditor> teFileOffset;
    std::unique_ptr<juce::Label> lblFileOffset;
    std::unique_ptr<juce::Label> lblWriteFlashOffset;
    std::unique_ptr<juce::Label> lblWriteLength;
    std::unique_ptr<juce::TextEditor> teWriteLength;
    std::unique_ptr<CLogEditor> logEditor;
    std::unique_ptr<juce::GroupComponent> grpRead;
    std::unique_ptr<juce::TextButton> btnRead;
    std::unique_ptr<juce::Label> lblFlash;
    std::unique_ptr<juce::Label> lblNcsPage;
    std::unique_ptr<juce::TextEditor> teNcsPage;
    std::unique_ptr<juce::ToggleButton> tbWord;
    std::unique_ptr<juce::ToggleButton> tbByte;
    std::unique_ptr<juce::TextEditor> teWriteFlashOffset;
    std::unique_ptr<juce::Label> lblReadFlashOffset;
    std::unique_ptr<juce::TextEditor> teReadFlashOffset;
    std::unique_ptr<juce::TextEditor> teReadLength;
    std::unique_ptr<juce::Label> lblReadLength;
    std::unique_ptr<juce::GroupComponent> grpPreset;
    std::unique_ptr<juce::ComboBox> cbPreset;
    std::unique_ptr<juce::TextButton> btnAdd;
    std::unique_ptr<juce::TextEditor> tePresetName;
    std::unique_ptr<juce::Label> lblPresetsList;
    std::unique_ptr<juce::TextButton> btnDelete;
    std::unique_ptr<juce::Label> lblMcu;
    std::unique_ptr<juce::ComboBox> cbMcu;
    std::unique_ptr<juce::ToggleButton> tbAutoCheck;
    std::unique_ptr<AtomicProgressBar> progressBar;
    std::unique_ptr<fileBrowser> fileBrowser1;
    std::unique_ptr<fileBrowser> fileBrowser2;
    std::unique_ptr<juce::Label> lblCheckSum;
    std::unique_ptr<juce::Label> lblMd5;
    std::unique_ptr<juce::TextButton> btnSelectFlash;
    std::unique_ptr<juce::DrawableButton> dbConnectStatus;
    std::unique_ptr<juce::TextButton> btnInfo;
    std::unique_ptr<ImageButtonWithText> ibExecute;
    std::unique_ptr<ImageButtonWithText> ibFile;
    std::unique_ptr<juce::Label> lblStatus;
    std::unique_ptr<juce::Label> lblDevVersionValue;
    std::unique_ptr<juce::Label> lblFileVersionValue;
    std::unique_ptr<juce::Label> lblDevVer;
    std::unique_ptr<juce::Label> lblFileVer;
    std::unique_ptr<juce::Label> lblDevName;
    std::unique_ptr<juce::Label> lblRomFileName;
    std::unique_ptr<juce::Label> lblRomCheckResult;
    std::unique_ptr<juce::Label> lblRomCheck;

    juce::Image backgroundImage;

private:
    // Construction, steps 8 to 13 (MainComponentWidgets.cpp).
    void createWidgets();
    void configureWidgets();
    // The widgets in declaration order, for the teardown.
    void releaseWidgets();
    // Shows one connection state on dbConnectStatus; -1 for no picture.
    void setConnectionImages(int normal, int over, int disabled);
    // The face of the menus, the combo boxes, the preset name and the file fields
    // (MainComponentLook.cpp).
    static juce::Font yaHeiFont();
    // Reads deviceIdLength bytes of the device's flash at page and offset into the version work
    // file and its identity record out of it (MainComponentFirmwareFile.cpp). False, with the
    // user told why, when the work directory cannot be used.
    bool queueIdentityRead(int page, int offset);
    // The work file's identity bytes against the blocks of the device connected now: accepts the
    // file (green result) or refuses it (red result, Execute off), and says which.
    bool identityMatches();
    // The red "The ROM is err." result, Execute off, the file not accepted.
    void refuseRomFile();
    // The dialog that tells the user a file was refused (refusalMessage); later: after the
    // message being handled, which never shows one.
    void showRefusal();
    void showRefusalLater();
    // The information dialog with any text, now or after the message being handled.
    void showInformation(const juce::String& message);
    void showInformationLater(const juce::String& message);
    // A hex editor's value, as the job lists and the presets take it (MainComponentPresets.cpp).
    static int32_t hexValue(const juce::TextEditor& editor);
    // Parts of handleMessage (MainComponentMessages.cpp).
    void setChecksumFilePath(const juce::String& path);
    void onProgress(int phase, int done, int total);
    void onJobFinished(int failed, int reason);
    void onFirmwareIdRead(const CCustomMessage& message);
    void onRegionOperation(int start, int end);
    // Parts of buttonClicked (MainComponentUpdate.cpp).
    void reconnect();
    void addPreset();
    void deletePreset();
    void runUpdateSequence();
    // A lock whose backup is missing or not whole: says which, in the log and a dialog.
    void refuseUnusableBackup(int64_t backupLength);
    // Leftovers of an interrupted update that this UPDATE must not touch: the status, and the
    // message in the log and a dialog.
    void refuseLeftovers(const char* status, const juce::String& message);
    // Whether "Execute" may start an UPDATE now; otherwise says why on the status line (but for
    // a sequence that runs, which keeps the status it shows).
    bool updateMayStart();
    // Shows the tool's dialog modally over this component; its answer (1 YES or OK, 0 otherwise).
    int showDialog(uint8_t mode, const juce::String& message, const juce::String& title);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
