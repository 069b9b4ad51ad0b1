#include "updater/view/VelloranLookAndFeel.h"

namespace {

// Faces that share the wanted face's metrics, best first.
const char* const SUBSTITUTE_FACES[] = {"Nimbus Sans", "Liberation Sans", "Arial"};

juce::String chooseTypefaceName()
{
    const auto installed = juce::Font::findAllTypefaceNames();
    const juce::String wanted(GuiDefs::fontName);
    if (installed.contains(wanted))
        return wanted;
    for (auto* face : SUBSTITUTE_FACES)
        if (installed.contains(face))
            return face;
    return juce::Font::getDefaultSansSerifFontName();
}

juce::Font inUpdaterFace(juce::Font font)
{
    font.setTypefaceName(VelloranLookAndFeel::typefaceName());
    // A face without a "Light" style is drawn in its regular style.
    font.setTypefaceStyle(juce::String(GuiDefs::fontStyle));
    return font;
}

} // namespace

juce::String VelloranLookAndFeel::typefaceName()
{
    static const juce::String name = chooseTypefaceName();
    return name;
}

VelloranLookAndFeel::VelloranLookAndFeel()
{
    const auto face = typefaceName();
    if (face != juce::Font::getDefaultSansSerifFontName())
        setDefaultSansSerifTypefaceName(face);
    setColour(juce::Label::textColourId, juce::Colour(GuiDefs::Colours::text));
    setColour(juce::TextButton::textColourOffId, juce::Colour(GuiDefs::Colours::text));
    setColour(juce::TextButton::textColourOnId, juce::Colours::black);
}

VelloranLookAndFeel::~VelloranLookAndFeel() = default;

// Flat and square: hovering, pressing and disabling look the same as rest.
void VelloranLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button&, const juce::Colour&, bool, bool)
{
    g.fillAll(juce::Colour(GuiDefs::Colours::sectionLine));
}

juce::Font VelloranLookAndFeel::getTextButtonFont(juce::TextButton&, int)
{
    return inUpdaterFace(juce::Font());
}

void VelloranLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar&, int width, int height, double progress,
                                          const juce::String& textToShow)
{
    const auto area = juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));

    g.setColour(juce::Colour(GuiDefs::Colours::background));
    g.fillRect(area);

    g.setColour(juce::Colour(GuiDefs::Colours::progressBarFillBg));
    g.fillRoundedRectangle(area, PROGRESS_CORNER_SIZE);

    // Narrower fills would not take the rounded shape, so none is drawn;
    // a negative (indeterminate) progress draws none either.
    const auto fillWidth = static_cast<float>(static_cast<double>(width) * progress);
    if (fillWidth > PROGRESS_CORNER_SIZE) {
        g.setColour(juce::Colour(GuiDefs::Colours::progressBarFill));
        g.fillRoundedRectangle(area.withWidth(fillWidth), PROGRESS_CORNER_SIZE);
    }

    if (textToShow.isNotEmpty()) {
        g.setColour(juce::Colour::contrasting(juce::Colour(GuiDefs::Colours::progressBarFillBg),
                                              juce::Colour(GuiDefs::Colours::progressBarFill)));
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, area, juce::Justification::centred, false);
    }
}

// The label's own size and attributes in the updater's face.
juce::Font VelloranLookAndFeel::getLabelFont(juce::Label& label)
{
    return inUpdaterFace(label.getFont());
}
