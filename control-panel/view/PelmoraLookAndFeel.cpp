/*
 * Gives the control panel its look. The constructor sets the colour scheme and, when the chosen
 * typeface is not the default sans-serif, makes it the default. The draw and font overrides then
 * paint buttons, tick boxes, combo boxes, linear sliders and progress bars in flat greys with red
 * accents. The typeface is chosen once, on the first call to typefaceName: the wanted face, then
 * metric-compatible substitutes, then the system default. Every font helper goes through that
 * choice. Sliders take their track width and thumb radius from a table keyed by slider name, and
 * the slider drawing methods read those sizes back.
 */
#include "control-panel/view/PelmoraLookAndFeel.h"

#include "control-panel/view/ControlPanelDefs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// Faces that share the wanted face's metrics, best first.
const char* const SUBSTITUTE_FACES[] = {"Liberation Sans", "Arimo"};

constexpr uint32_t LIGHT_GREY = 0xffd8d8d8;
constexpr uint32_t DARK_GREY = 0xff333333;
constexpr uint32_t MID_GREY = 0xffa1a1a1;
constexpr uint32_t BAR_RED = 0xfffd4754;
constexpr uint32_t TICK_RED = 0xffd0021b;
constexpr uint32_t PROGRESS_TRACK = 0xff2e2e2e;
constexpr uint32_t PROGRESS_FILL = 0xff979797;
constexpr uint32_t COMBO_FACE = 0xffdfdfdf;
constexpr uint32_t POPUP_BACKGROUND = 0xff575757;
constexpr uint32_t EDIT_OUTLINE = 0xff979797;

constexpr float BUTTON_CORNER = 6.0f;
constexpr float BUTTON_DISABLED_SHADE = 0.15f;
constexpr float BUTTON_HOVER_SHADE = 0.1f;
constexpr float BUTTON_FONT_HEIGHT = 10.0f;
constexpr float POPUP_FONT_HEIGHT = 12.0f;
constexpr float COMBO_FONT_HEIGHT = 13.0f;
constexpr float COMBO_CORNER = 3.0f;
constexpr int COMBO_ARROW_SPACE = 15; // right of the box's text
constexpr float TICK_DIAMETER = 9.0f;
constexpr float TICK_RING = 2.0f;
constexpr float PROGRESS_CORNER = 12.0f;

// Track width and thumb radius of a slider, chosen by its name.
struct SliderProportions {
    // Points at a ControlPanelDefs name, so rows compare against the same strings sliders are
    // named with. It is null only in OTHER_SLIDER, which proportionsOf never compares.
    const std::string* name;
    int trackWidth;
    int thumbRadius;
};
// Sizes in pixels: a slider named channel-pan, for example, gets a 6-wide track and a thumb radius
// of 7.
const SliderProportions SLIDER_PROPORTIONS[] = {
    {&ControlPanelDefs::channelGainName, 10, 10},
    {&ControlPanelDefs::channelPanName, 6, 7},
    {&ControlPanelDefs::outputGainName, 8, 7},
};
// The fallback for a slider whose name is empty or not in the table: track width 10, thumb radius
// 10.
constexpr SliderProportions OTHER_SLIDER{nullptr, 10, 10};

const SliderProportions& proportionsOf(const juce::Slider& slider)
{
    // The name must match exactly, and the first matching row wins. The returned reference is to a
    // namespace-scope object, so it stays valid after the call.
    const std::string name = slider.getName().toStdString();
    for (const auto& row : SLIDER_PROPORTIONS)
        if (name == *row.name)
            return row;
    return OTHER_SLIDER;
}

juce::String chooseTypefaceName()
{
    // Checks the installed face list at run time. A missing wanted face falls to Liberation Sans,
    // then Arimo, then the platform's default sans-serif name.
    const auto installed = juce::Font::findAllTypefaceNames();
    const juce::String wanted(ControlPanelDefs::fontName);
    if (installed.contains(wanted))
        return wanted;
    for (auto* face : SUBSTITUTE_FACES)
        if (installed.contains(face))
            return face;
    return juce::Font::getDefaultSansSerifFontName();
}

// `font` in the control panel's face and style. A face without a "Light"
// style is drawn in its regular style.
juce::Font inPanelFace(juce::Font font)
{
    // Only face and style change; the passed font's height and other attributes are kept.
    font.setTypefaceName(PelmoraLookAndFeel::typefaceName());
    font.setTypefaceStyle(juce::String(ControlPanelDefs::fontStyle));
    return font;
}

juce::Font panelFont(float height)
{
    // A fresh default font at the given height, such as 10 for button text or 12 for pop-up menus.
    return inPanelFace(juce::Font()).withHeight(height);
}

void fillRounded(juce::Graphics& g, juce::Rectangle<float> area, float corner, juce::Colour colour)
{
    g.setColour(colour);
    g.fillRoundedRectangle(area, corner);
}

} // namespace

juce::String PelmoraLookAndFeel::typefaceName()
{
    // A function-local static, so the installed-face scan runs once per process, on the first
    // call. Every later call returns that same name, even if fonts are installed afterwards.
    static const juce::String name = chooseTypefaceName();
    return name;
}

PelmoraLookAndFeel::PelmoraLookAndFeel()
{
    const auto face = typefaceName();
    // When the choice fell through to the default sans-serif there is nothing to override, so the
    // look-and-feel's own default is left in place.
    if (face != juce::Font::getDefaultSansSerifFontName())
        setDefaultSansSerifTypefaceName(face);

    // Labels, button text, tick-box text, pop-up text, the scrollbar and slider thumbs share this
    // light grey. A pop-up's highlighted text takes the pop-up background colour so it reads
    // against the light highlight.
    const juce::Colour light(LIGHT_GREY);
    setColour(juce::Label::textColourId, light);
    setColour(juce::Label::textWhenEditingColourId, light);
    setColour(juce::Label::outlineWhenEditingColourId, juce::Colour(EDIT_OUTLINE));
    // The alpha is 0, so a focused text editor draws no visible outline.
    setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0x00ffffff));
    setColour(juce::TextEditor::highlightColourId, light);
    setColour(juce::TextEditor::highlightedTextColourId, juce::Colours::black);
    setColour(juce::CaretComponent::caretColourId, light.darker(0.4f));
    setColour(juce::ScrollBar::thumbColourId, light);
    setColour(juce::ComboBox::backgroundColourId, juce::Colour(COMBO_FACE));
    setColour(juce::ComboBox::buttonColourId, juce::Colour(COMBO_FACE));
    setColour(juce::TextButton::textColourOffId, light);
    setColour(juce::TextButton::textColourOnId, juce::Colours::black);
    setColour(juce::ToggleButton::textColourId, light);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, light);
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(POPUP_BACKGROUND));
    setColour(juce::PopupMenu::textColourId, light);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colour(POPUP_BACKGROUND));
    setColour(juce::Slider::thumbColourId, light);

    // Alert windows use the platform's own dialogs where JUCE supports them.
    setUsingNativeAlertWindows(true);
}

// ---- buttons --------------------------------------------------------------------

// A light rounded face, shaded when disabled and under the mouse; the given
// colour and the pressed state do not change it.
void PelmoraLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                              bool shouldDrawButtonAsHighlighted, bool)
{
    // Inset half a pixel and shrunk by one; a 60x20 button, for example, gets a 59x19 face
    // starting at (0.5, 0.5).
    const juce::Rectangle<float> area(0.5f, 0.5f, static_cast<float>(button.getWidth()) - 1.0f,
                                      static_cast<float>(button.getHeight()) - 1.0f);
    fillRounded(g, area, BUTTON_CORNER, juce::Colour(LIGHT_GREY));
    // The overlays stack: a disabled button under the mouse is darkened by 0.15 black and then by
    // 0.1 black.
    if (!button.isEnabled())
        fillRounded(g, area, BUTTON_CORNER, juce::Colours::black.withAlpha(BUTTON_DISABLED_SHADE));
    if (shouldDrawButtonAsHighlighted)
        fillRounded(g, area, BUTTON_CORNER, juce::Colours::black.withAlpha(BUTTON_HOVER_SHADE));
}

juce::Font PelmoraLookAndFeel::getTextButtonFont(juce::TextButton&, int)
{
    return panelFont(BUTTON_FONT_HEIGHT);
}

// In the font the graphics context has; light while pressed, dark at rest.
void PelmoraLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool shouldDrawButtonAsDown)
{
    const int colourId = shouldDrawButtonAsDown ? juce::TextButton::textColourOffId : juce::TextButton::textColourOnId;
    g.setColour(button.findColour(colourId, false));
    g.drawText(button.getButtonText(), 0, 0, button.getWidth(), button.getHeight(), juce::Justification::centred, true);
}

// A 9-pixel ring at x, centred on the component's height, with a red disc
// inside when ticked.
void PelmoraLookAndFeel::drawTickBox(juce::Graphics& g, juce::Component& component, float x, float, float, float,
                                     bool ticked, bool, bool, bool)
{
    // In a 20-high component the ring's top is (20 - 9) / 2 = 5.5. The given y, width and height
    // are ignored.
    const float top = (static_cast<float>(component.getHeight()) - TICK_DIAMETER) * 0.5f;
    if (ticked) {
        g.setColour(juce::Colour(TICK_RED));
        g.fillEllipse(x, top, TICK_DIAMETER, TICK_DIAMETER);
    }
    // The ring is stroked after the disc, so it stays drawn over the disc's edge.
    g.setColour(juce::Colour(LIGHT_GREY));
    g.drawEllipse(x, top, TICK_DIAMETER, TICK_DIAMETER, TICK_RING);
}

// ---- pop-up menus ---------------------------------------------------------------

juce::Font PelmoraLookAndFeel::getPopupMenuFont()
{
    return panelFont(POPUP_FONT_HEIGHT);
}

// ---- combo boxes ----------------------------------------------------------------

// A light rounded face with a dark arrow at the right, shaded when disabled.
void PelmoraLookAndFeel::drawComboBox(juce::Graphics& g, int, int, bool, int, int, int, int, juce::ComboBox& box)
{
    const auto w = static_cast<float>(box.getWidth());
    const auto h = static_cast<float>(box.getHeight());
    const juce::Rectangle<float> face(0.5f, 0.5f, w - 1.0f, h - 1.0f);
    fillRounded(g, face, COMBO_CORNER, juce::Colour(LIGHT_GREY));

    // The arrow is 7 high, centred vertically, and runs from 15 to 7 pixels in from the right
    // edge. In a 120x30 box its points are (105,11.5), (113,11.5) and (109,18.5).
    const float top = (h - 7.0f) * 0.5f;
    juce::Path arrow;
    arrow.addTriangle(w - 15.0f, top, w - 7.0f, top, w - 11.0f, top + 7.0f);
    g.setColour(juce::Colour(DARK_GREY));
    g.fillPath(arrow);

    // The shade is drawn last, so it also dims the arrow.
    if (!box.isEnabled())
        fillRounded(g, face, COMBO_CORNER, juce::Colours::black.withAlpha(BUTTON_DISABLED_SHADE));
}

juce::Font PelmoraLookAndFeel::getComboBoxFont(juce::ComboBox& box)
{
    // Starts from the base font at 13 pixels. A FONT_HEIGHT_PROPERTY set on the box, when present,
    // replaces that height.
    auto font = juce::LookAndFeel_V2::getComboBoxFont(box).withHeight(COMBO_FONT_HEIGHT);
    const auto& properties = box.getProperties();
    if (properties.contains(FONT_HEIGHT_PROPERTY))
        font.setHeight(static_cast<float>(properties[FONT_HEIGHT_PROPERTY]));
    return font;
}

juce::Label* PelmoraLookAndFeel::createComboBoxTextBox(juce::ComboBox& box)
{
    auto* label = juce::LookAndFeel_V2::createComboBoxTextBox(box);
    // No border, so the text occupies exactly the bounds positionComboBoxText gives it.
    label->setBorderSize(juce::BorderSize<int>(0));
    return label;
}

void PelmoraLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // The text spans the box less the 15 pixels kept clear for the arrow (105 of a 120-wide box)
    // and is centred there.
    label.setBounds(0, 0, box.getWidth() - COMBO_ARROW_SPACE, box.getHeight());
    label.setFont(getComboBoxFont(box));
    label.setJustificationType(juce::Justification::centred);
}

// ---- labels ---------------------------------------------------------------------

// The label's own font and height in the control panel's face.
juce::Font PelmoraLookAndFeel::getLabelFont(juce::Label& label)
{
    return inPanelFace(label.getFont());
}

// ---- sliders --------------------------------------------------------------------

int PelmoraLookAndFeel::getSliderTrackWidth(juce::Slider& slider)
{
    // The same table lookup serves both size methods, so a slider's track width and thumb radius
    // always come from one row.
    return proportionsOf(slider).trackWidth;
}

int PelmoraLookAndFeel::getSliderThumbRadius(juce::Slider& slider)
{
    return proportionsOf(slider).thumbRadius;
}

// Vertical: a dark track, light below the thumb. Horizontal: an outlined
// track with a red bar from its centre to the thumb. The track is placed
// from the slider's origin across the style's cross axis.
void PelmoraLookAndFeel::drawLinearSliderBackground(juce::Graphics& g, int x, int y, int width, int height,
                                                    float sliderPos, float minSliderPos, float maxSliderPos,
                                                    juce::Slider::SliderStyle style, juce::Slider& slider)
{
    const auto tw = static_cast<float>(getSliderTrackWidth(slider));
    const juce::PathStrokeType outline(1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    if (style == juce::Slider::LinearVertical) {
        juce::Path track;
        // Centred across the slider's width and running the full height from y, with ends rounded
        // by half the track width.
        track.addRoundedRectangle((static_cast<float>(width) - tw) * 0.5f, static_cast<float>(y), tw,
                                  static_cast<float>(height), tw * 0.5f);
        g.setColour(juce::Colour(DARK_GREY));
        g.fillPath(track);
        g.setColour(juce::Colour(MID_GREY));
        g.strokePath(track, outline);

        // The lit part runs from the thumb down to the bottom. For example, y 0, height 100 and
        // sliderPos 30.4 give a 70-high fill starting at 30.4.
        const float below = static_cast<float>(y + height) - std::floor(sliderPos);
        fillRounded(g, {(static_cast<float>(width) - tw) * 0.5f, sliderPos, tw, below}, tw * 0.5f,
                    juce::Colour(MID_GREY));
    } else if (style == juce::Slider::LinearHorizontal) {
        juce::Path track;
        track.addRoundedRectangle(static_cast<float>(x), (static_cast<float>(height) - tw) * 0.5f,
                                  static_cast<float>(width), tw, tw * 0.5f);
        g.setColour(juce::Colour(MID_GREY));
        g.strokePath(track, outline);

        // The red bar grows from the centre toward the thumb. With x 0 and width 200, a thumb at
        // 60 gives a bar from 60 of length 40, and a thumb at 150 a bar from 100 of length 50.
        const float centre = static_cast<float>(x) + static_cast<float>(width) * 0.5f;
        const int halfWidth = width / 2;
        const float left = sliderPos <= centre ? sliderPos : centre;
        const float length = std::abs(sliderPos - static_cast<float>(halfWidth) - static_cast<float>(x));
        // A bar 2 pixels high, centred on the slider's middle height.
        fillRounded(g, {left, static_cast<float>(height) * 0.5f - 1.0f, length, 2.0f}, 1.0f, juce::Colour(BAR_RED));
    } else {
        // Every other style keeps the base class's drawing.
        juce::LookAndFeel_V3::drawLinearSliderBackground(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos,
                                                         style, slider);
    }
}

// A rounded square thumb, shaded by a gradient while a mouse button is held.
void PelmoraLookAndFeel::drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                               juce::Slider& slider)
{
    const bool vertical = style == juce::Slider::LinearVertical;
    if (!vertical && style != juce::Slider::LinearHorizontal) {
        juce::LookAndFeel_V3::drawLinearSliderThumb(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos,
                                                    style, slider);
        return;
    }
    const auto r = static_cast<float>(getSliderThumbRadius(slider));
    // A square of side twice the radius, centred on sliderPos along the slider's axis and on the
    // middle across it.
    const juce::Rectangle<float> thumb =
        vertical ? juce::Rectangle<float>(static_cast<float>(width) * 0.5f - r, sliderPos - r, 2.0f * r, 2.0f * r)
                 : juce::Rectangle<float>(sliderPos - r, static_cast<float>(height) * 0.5f - r, 2.0f * r, 2.0f * r);
    // Vertical thumbs use the slider's thumb colour, which the constructor sets to light grey;
    // horizontal thumbs always use light grey.
    const juce::Colour colour =
        vertical ? slider.findColour(juce::Slider::thumbColourId, false) : juce::Colour(LIGHT_GREY);
    fillRounded(g, thumb, r * 0.5f, colour);

    if (slider.isMouseButtonDown()) {
        // Inset 4 pixels on each side. A radius of 10 gives a 20 square with a 12 square overlay
        // and corner 3; a radius of 7 gives a 6 square overlay with the corner held at 1.
        const auto pressed = thumb.reduced(4.0f);
        g.setGradientFill(juce::ColourGradient::vertical(juce::Colours::black.withAlpha(0.25f), pressed.getY(),
                                                         juce::Colour(0x00ffffff), pressed.getBottom()));
        g.fillRoundedRectangle(pressed, std::max(1.0f, r - 7.0f));
    }
}

// ---- progress bars --------------------------------------------------------------

// A dark rounded track, its filled part lighter once wider than the corners.
void PelmoraLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar&, int width, int height, double progress,
                                         const juce::String& textToShow)
{
    const juce::Rectangle<float> area(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    fillRounded(g, area, PROGRESS_CORNER, juce::Colour(PROGRESS_TRACK));

    // With width 200, a progress of 0.05 gives 10 pixels, which is not above the 12-pixel corner,
    // so no fill is drawn; a progress of 0.1 gives 20 pixels and a lighter fill.
    const auto fillWidth = static_cast<float>(static_cast<double>(width) * progress);
    if (fillWidth > PROGRESS_CORNER)
        fillRounded(g, area.withWidth(fillWidth), PROGRESS_CORNER, juce::Colour(PROGRESS_FILL));

    if (textToShow.isNotEmpty()) {
        // The text colour contrasts with both the track and the fill, since the text can lie over
        // either; the font height is 60% of the bar's height.
        g.setColour(juce::Colour::contrasting(juce::Colour(PROGRESS_TRACK), juce::Colour(PROGRESS_FILL)));
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, area, juce::Justification::centred, false);
    }
}
