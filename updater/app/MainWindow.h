#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The updater's only window: dark background, no title-bar buttons, the
// title "Velloran (Brevic) Firmware Updater". Its content is set by the
// application; the window follows the content's size.
class MainWindow : public juce::DocumentWindow {
public:
    explicit MainWindow(const juce::String& name);

    // Asks the application to quit, as the system's quit command does.
    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE(MainWindow)
};
