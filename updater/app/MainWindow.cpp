#include "updater/app/MainWindow.h"

#include "updater/view/GuiDefs.h"

namespace {
const char* const WINDOW_TITLE = "Velloran (Brevic) Firmware Updater";
}

MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colour(GuiDefs::Colours::background), 0, true)
{
    setUsingNativeTitleBar(true);
    // The window has no content yet; the application centres it again once
    // the content has given it its real size.
    centreWithSize(getWidth(), getHeight());
    setName(WINDOW_TITLE);
    setVisible(true);
}

void MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}
