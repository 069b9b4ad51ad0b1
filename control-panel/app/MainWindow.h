#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The control panel's only window: "ASIO Control Panel", 280 x 105, black,
// not resizable, with the system's title bar. Shown on construction.
class MainWindow : public juce::DocumentWindow {
public:
    MainWindow();
    ~MainWindow() override;

    // Hides the window and quits the application.
    void closeButtonPressed() override;

    static constexpr int WIDTH = 280;
    static constexpr int HEIGHT = 105;

private:
    JUCE_DECLARE_NON_COPYABLE(MainWindow)
};
