#pragma once

#include "control-panel/Listenable.h"
#include "control-panel/view/DeviceViewListener.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

// Whether each of the device view's boxes can be used.
struct DeviceViewConfig {
    bool sampleRateEnabled = true;
    bool bufferSizeEnabled = true;
};

// Two labelled combo boxes, the first device's sample rate and buffer size.
// The user's picks go to the listeners; texts the program sets do not.
// Message thread only. Its size is set by the window it is placed in.
class DeviceView : public juce::Component, public Listenable<DeviceViewListener>, public juce::ComboBox::Listener {
public:
    explicit DeviceView(const DeviceViewConfig& config);
    ~DeviceView() override;

    void resized() override;

    // Replace a box's items (ids 1, 2, 3, ...) without notification.
    void setSampleRates(const std::vector<std::string>& labels);
    void setBufferSizes(const std::vector<std::string>& texts);

    void comboBoxChanged(juce::ComboBox* box) override;

    juce::ComboBox& getSampleRateBox() { return m_sampleRateBox; }
    juce::ComboBox& getBufferSizeBox() { return m_bufferSizeBox; }
    juce::Label& getSampleRateLabel() { return m_sampleRateLabel; }
    juce::Label& getBufferSizeLabel() { return m_bufferSizeLabel; }

private:
    juce::Label m_sampleRateLabel;
    juce::Label m_bufferSizeLabel;
    juce::ComboBox m_sampleRateBox;
    juce::ComboBox m_bufferSizeBox;
    DeviceViewConfig m_config;

    JUCE_DECLARE_NON_COPYABLE(DeviceView)
};
