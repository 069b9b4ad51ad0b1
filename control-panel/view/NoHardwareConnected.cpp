/*
 * A component with a single centred label reading "No Hardware Connected", stretched over the
 * whole component on every resize.
 */
#include "control-panel/view/NoHardwareConnected.h"

NoHardwareConnected::NoHardwareConnected() : m_label(juce::String(), juce::String())
{
    addAndMakeVisible(m_label);
    m_label.setText("No Hardware Connected", juce::dontSendNotification);
    m_label.setJustificationType(juce::Justification::centred);
}

NoHardwareConnected::~NoHardwareConnected() = default;

void NoHardwareConnected::resized()
{
    m_label.setBounds(getLocalBounds());
}
