/*
 * The control panel's window, built with the platform's title bar and shown centred at its fixed
 * size on construction; closing it quits the application.
 */
#include "control-panel/app/MainWindow.h"

namespace {
const char* const WINDOW_TITLE = "ASIO Control Panel";
}

MainWindow::MainWindow()
    : juce::DocumentWindow(WINDOW_TITLE, juce::Colours::black, juce::DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar(true);
    setVisible(true);
    centreWithSize(WIDTH, HEIGHT);
    setResizable(false, false);
}

MainWindow::~MainWindow() = default;

void MainWindow::closeButtonPressed()
{
    setVisible(false);
    juce::JUCEApplication::quit();
}
