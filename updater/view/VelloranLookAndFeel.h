#pragma once

#include "updater/view/GuiDefs.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The updater's dark grey theme: light grey text in a light typeface, flat
// grey buttons and a rounded progress bar.
class VelloranLookAndFeel : public juce::LookAndFeel_V3 {
public:
    VelloranLookAndFeel();
    ~VelloranLookAndFeel() override;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;
    juce::Font getLabelFont(juce::Label& label) override;

    // The installed face that stands for GuiDefs::fontName: the face itself
    // when installed, else a metric-compatible substitute, else the system's
    // default sans-serif (never a name with no face behind it, which would
    // draw no glyphs).
    static juce::String typefaceName();

    // Corner size of the progress bar's track and fill; also the widest fill
    // that is not drawn at all.
    static constexpr float PROGRESS_CORNER_SIZE = 12.0f;
};
