// The control panel's look-and-feel: fonts, faces, the combo box, tick box,
// sliders and progress bar, drawn into images and read back.
#include "control-panel/view/ControlPanelDefs.h"

#include "tests/control-panel/view/PanelTestSupport.h"

#include <string>
#include <vector>

namespace {

constexpr uint32_t LIGHT = 0xffd8d8d8;

class LookTest : public WithPanelLook {
protected:
    static juce::Image blank(int w, int h) { return juce::Image(juce::Image::ARGB, w, h, true); }
};

TEST_F(LookTest, FontsAreInThePanelsFaceAtTheirHeights)
{
    juce::Label label;
    label.setFont(juce::Font(21.0f));
    const auto labelFont = look.getLabelFont(label);
    EXPECT_FLOAT_EQ(labelFont.getHeight(), 21.0f);
    juce::TextButton button;
    const auto buttonFont = look.getTextButtonFont(button, 35);
    EXPECT_FLOAT_EQ(buttonFont.getHeight(), 10.0f);
    const auto menuFont = look.getPopupMenuFont();
    EXPECT_FLOAT_EQ(menuFont.getHeight(), 12.0f);
    for (const auto& font : {labelFont, buttonFont, menuFont}) {
        EXPECT_EQ(font.getTypefaceName(), PelmoraLookAndFeel::typefaceName());
        EXPECT_EQ(font.getTypefaceStyle(), "Light");
    }
}

TEST_F(LookTest, AMissingArialIsReplacedByTheInstalledMetricCompatibleFace)
{
    const auto installed = juce::Font::findAllTypefaceNames();
    const auto face = PelmoraLookAndFeel::typefaceName();
    if (installed.contains(ControlPanelDefs::fontName))
        EXPECT_EQ(face, juce::String(ControlPanelDefs::fontName));
    else if (installed.contains("Liberation Sans"))
        EXPECT_EQ(face, "Liberation Sans");
    else
        EXPECT_EQ(face, juce::Font::getDefaultSansSerifFontName());
    // Whatever the face, a label draws glyphs with it.
    juce::Label label("", "Sample rate: ");
    label.setBounds(0, 0, 120, 30);
    EXPECT_GT(inkIn(label.createComponentSnapshot(label.getLocalBounds()), {0, 0, 120, 30}), 50);
}

TEST_F(LookTest, ComboBoxFontIs13HighUnlessTheBoxSaysOtherwise)
{
    juce::ComboBox box;
    box.setBounds(0, 0, 120, 30);
    EXPECT_FLOAT_EQ(look.getComboBoxFont(box).getHeight(), 13.0f);
    box.getProperties().set(PelmoraLookAndFeel::FONT_HEIGHT_PROPERTY, 20);
    EXPECT_FLOAT_EQ(look.getComboBoxFont(box).getHeight(), 20.0f);
}

TEST_F(LookTest, ComboBoxTextLeavesRoomForTheArrowAndIsCentredWithoutBorder)
{
    juce::ComboBox box;
    box.setBounds(0, 0, 120, 30);
    std::unique_ptr<juce::Label> label(look.createComboBoxTextBox(box));
    look.positionComboBoxText(box, *label);
    EXPECT_EQ(label->getBounds(), juce::Rectangle<int>(0, 0, 105, 30));
    EXPECT_EQ(label->getBorderSize(), juce::BorderSize<int>(0));
    EXPECT_EQ(label->getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_FLOAT_EQ(label->getFont().getHeight(), 13.0f);
}

TEST_F(LookTest, ComboBoxIsALightFaceWithADarkArrowShadedWhenDisabled)
{
    juce::ComboBox box;
    box.setBounds(0, 0, 120, 30);
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        box.setEnabled(enabled);
        auto image = blank(120, 30);
        juce::Graphics g(image);
        look.drawComboBox(g, 7, 7, false, 0, 0, 1, 1, box); // the geometry passed in is not used
        const uint32_t face =
            enabled ? LIGHT : juce::Colour(LIGHT).overlaidWith(juce::Colours::black.withAlpha(0.15f)).getARGB();
        EXPECT_TRUE(closeTo(image.getPixelAt(10, 15), face));
        EXPECT_TRUE(closeTo(image.getPixelAt(115, 5), face));
        const uint32_t arrow =
            enabled ? 0xff333333
                    : juce::Colour(0xff333333).overlaidWith(juce::Colours::black.withAlpha(0.15f)).getARGB();
        EXPECT_TRUE(closeTo(image.getPixelAt(109, 13), arrow, 8)) << image.getPixelAt(109, 13).toDisplayString(true);
    }
}

TEST_F(LookTest, ButtonFaceIsShadedWhenDisabledOrHoveredButNotWhenPressed)
{
    struct Case {
        bool enabled, over, down;
    };
    const std::vector<Case> cases = {
        {true, false, false}, {true, false, true}, {true, true, false}, {false, false, false}, {false, true, true},
    };
    juce::TextButton button;
    button.setBounds(0, 0, 150, 35);
    for (const auto& c : cases) {
        button.setEnabled(c.enabled);
        auto image = blank(150, 35);
        juce::Graphics g(image);
        look.drawButtonBackground(g, button, juce::Colours::red, c.over, c.down);
        juce::Colour expected(LIGHT);
        if (!c.enabled)
            expected = expected.overlaidWith(juce::Colours::black.withAlpha(0.15f));
        if (c.over)
            expected = expected.overlaidWith(juce::Colours::black.withAlpha(0.1f));
        EXPECT_TRUE(closeTo(image.getPixelAt(75, 17), expected.getARGB()))
            << c.enabled << c.over << c.down << " " << image.getPixelAt(75, 17).toDisplayString(true);
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "the corners are rounded";
    }
}

TEST_F(LookTest, ButtonTextIsLightWhilePressedAndBlackAtRest)
{
    juce::TextButton button("", "");
    button.setButtonText("OK");
    button.setBounds(0, 0, 60, 30);
    for (bool down : {false, true}) {
        auto image = blank(60, 30);
        juce::Graphics g(image);
        g.setFont(20.0f);
        look.drawButtonText(g, button, false, down);
        bool found = false;
        for (int y = 0; y < 30 && !found; ++y)
            for (int x = 0; x < 60 && !found; ++x)
                found = closeTo(image.getPixelAt(x, y), down ? LIGHT : 0xff000000, 2);
        EXPECT_TRUE(found) << down;
    }
}

TEST_F(LookTest, ATickedBoxIsARedDiscInALightRingCentredOnTheComponent)
{
    juce::ToggleButton toggle;
    toggle.setBounds(0, 0, 40, 31); // the circle's top is (31 - 9) / 2 = 11
    for (bool ticked : {true, false}) {
        auto image = blank(40, 31);
        juce::Graphics g(image);
        look.drawTickBox(g, toggle, 5.0f, 0.0f, 30.0f, 3.0f, ticked, true, false, false);
        const auto centre = image.getPixelAt(9, 15);
        if (ticked)
            EXPECT_TRUE(closeTo(centre, 0xffd0021b)) << centre.toDisplayString(true);
        else
            EXPECT_EQ(centre.getAlpha(), 0);
        EXPECT_TRUE(closeTo(image.getPixelAt(5, 15), LIGHT, 60)) << "ring at x";
        EXPECT_EQ(inkIn(image, {0, 0, 40, 10}), 0);
        EXPECT_EQ(inkIn(image, {0, 22, 40, 9}), 0);
    }
}

TEST_F(LookTest, SliderProportionsFollowTheSlidersName)
{
    struct Row {
        const char* name;
        int track, thumb;
    };
    const Row rows[] = {
        {"channel-gain", 10, 10}, {"channel-pan", 6, 7},   {"output-gain", 8, 7},
        {"other", 10, 10},        {"Channel-Pan", 10, 10},
    };
    for (const auto& row : rows) {
        juce::Slider slider(row.name);
        EXPECT_EQ(look.getSliderTrackWidth(slider), row.track) << row.name;
        EXPECT_EQ(look.getSliderThumbRadius(slider), row.thumb) << row.name;
    }
}

// The red bar of a horizontal slider 200 wide, 20 high, thumb at `position`.
juce::Image horizontalBackground(PelmoraLookAndFeel& look, float position)
{
    juce::Slider slider;
    slider.setBounds(0, 0, 200, 20);
    juce::Image image(juce::Image::ARGB, 200, 20, true);
    juce::Graphics g(image);
    look.drawLinearSliderBackground(g, 0, 0, 200, 20, position, 0, 200, juce::Slider::LinearHorizontal, slider);
    return image;
}

TEST_F(LookTest, AHorizontalSlidersBarRunsBetweenTheCentreAndTheThumb)
{
    const auto atCentre = horizontalBackground(look, 100.0f);
    EXPECT_FALSE(closeTo(atCentre.getPixelAt(100, 10), 0xfffd4754, 40));

    const auto left = horizontalBackground(look, 40.0f);
    EXPECT_TRUE(closeTo(left.getPixelAt(70, 9), 0xfffd4754, 10));
    EXPECT_FALSE(closeTo(left.getPixelAt(130, 9), 0xfffd4754, 40));
    const auto right = horizontalBackground(look, 160.0f);
    EXPECT_TRUE(closeTo(right.getPixelAt(130, 9), 0xfffd4754, 10));
    EXPECT_FALSE(closeTo(right.getPixelAt(70, 9), 0xfffd4754, 40));
    // The track is outlined, not filled.
    EXPECT_EQ(left.getPixelAt(150, 7).getAlpha(), 0);
}

TEST_F(LookTest, AVerticalSlidersTrackIsLightBelowTheThumb)
{
    juce::Slider slider;
    slider.setBounds(0, 0, 30, 200);
    for (float position : {50.0f, 150.0f}) {
        auto image = blank(30, 200);
        juce::Graphics g(image);
        look.drawLinearSliderBackground(g, 0, 0, 30, 200, position, 0, 200, juce::Slider::LinearVertical, slider);
        EXPECT_TRUE(closeTo(image.getPixelAt(15, static_cast<int>(position) + 20), 0xffa1a1a1));
        EXPECT_TRUE(closeTo(image.getPixelAt(15, static_cast<int>(position) - 20), 0xff333333));
    }
}

TEST_F(LookTest, ProgressFillsOnlyBeyondTwelvePixelsAndTextOnlyWhenGiven)
{
    double value = 0;
    juce::ProgressBar bar(value);
    for (auto [progress, filled] : {std::pair{0.04, false}, {0.041, true}, {0.5, true}}) {
        auto image = blank(300, 25);
        juce::Graphics g(image);
        look.drawProgressBar(g, bar, 300, 25, progress, {});
        EXPECT_TRUE(closeTo(image.getPixelAt(6, 12), filled ? 0xff979797 : 0xff2e2e2e)) << progress;
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "nothing behind the corners";
    }
    auto plain = blank(300, 25);
    auto withText = blank(300, 25);
    {
        juce::Graphics g(plain);
        look.drawProgressBar(g, bar, 300, 25, 0.0, {});
        juce::Graphics h(withText);
        look.drawProgressBar(h, bar, 300, 25, 0.0, "50%");
    }
    int differing = 0;
    for (int x = 100; x < 200; ++x)
        for (int y = 5; y < 20; ++y)
            differing += plain.getPixelAt(x, y) != withText.getPixelAt(x, y);
    EXPECT_GT(differing, 20);
}

TEST_F(LookTest, WidgetsTakeThePanelsColours)
{
    const std::pair<int, uint32_t> colours[] = {
        {juce::Label::textColourId, LIGHT},
        {juce::Label::outlineWhenEditingColourId, 0xff979797},
        {juce::TextEditor::focusedOutlineColourId, 0x00ffffff},
        {juce::CaretComponent::caretColourId, 0xff9a9a9a},
        {juce::ComboBox::backgroundColourId, 0xffdfdfdf},
        {juce::TextButton::textColourOffId, LIGHT},
        {juce::TextButton::textColourOnId, 0xff000000},
        {juce::PopupMenu::backgroundColourId, 0xff575757},
        {juce::PopupMenu::highlightedTextColourId, 0xff575757},
        {juce::Slider::thumbColourId, LIGHT},
    };
    for (auto [id, colour] : colours)
        EXPECT_EQ(look.findColour(id).getARGB(), colour) << std::hex << id;
    // The native alert windows it asks for do not exist on Linux, where JUCE
    // always answers false.
}

} // namespace
