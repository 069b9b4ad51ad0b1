#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The control panel's look: light grey text and faces (0xffd8d8d8) with dark
// grey details, in the control panel's typeface (ControlPanelDefs::fontName
// in its "Light" style, or the face that stands in for it here).
class PelmoraLookAndFeel : public juce::LookAndFeel_V3 {
public:
    PelmoraLookAndFeel();

    // Buttons.
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool shouldDrawButtonAsHighlighted,
                        bool shouldDrawButtonAsDown) override;
    void drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w, float h, bool ticked,
                     bool isEnabled, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    // Pop-up menus.
    juce::Font getPopupMenuFont() override;

    // Combo boxes.
    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;
    juce::Label* createComboBoxTextBox(juce::ComboBox& box) override;
    void positionComboBoxText(juce::ComboBox& box, juce::Label& label) override;

    // Labels.
    juce::Font getLabelFont(juce::Label& label) override;

    // Sliders.
    void drawLinearSliderBackground(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                    float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                    juce::Slider& slider) override;
    void drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                               juce::Slider& slider) override;
    int getSliderThumbRadius(juce::Slider& slider) override;
    int getSliderTrackWidth(juce::Slider& slider);

    // Progress bars.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;

    // The installed face that stands for ControlPanelDefs::fontName: the
    // face itself when installed, else a metric-compatible substitute, else
    // the system's default sans-serif (never a name with no face behind it,
    // which would draw no glyphs).
    static juce::String typefaceName();

    // The combo-box property that overrides the boxes' font height.
    static constexpr const char* FONT_HEIGHT_PROPERTY = "fontHeight";
};
