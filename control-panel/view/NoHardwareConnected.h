#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The window's content while no interface is present: one centred line.
class NoHardwareConnected : public juce::Component {
public:
    NoHardwareConnected();
    ~NoHardwareConnected() override;

    void resized() override;

    const juce::Label& getLabel() const { return m_label; }

private:
    juce::Label m_label;

    JUCE_DECLARE_NON_COPYABLE(NoHardwareConnected)
};
