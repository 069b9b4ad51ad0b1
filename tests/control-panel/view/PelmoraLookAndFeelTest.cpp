// The control panel's look-and-feel: fonts, faces, the combo box, tick box,
// sliders and progress bar, drawn into images and read back.
#include "control-panel/view/ControlPanelDefs.h"

#include "tests/control-panel/view/PanelTestSupport.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

// The panel's light colour as opaque ARGB. Expected shaded colours below are built by overlaying
// black on it rather than written as literals, so changing it moves all of them together.
constexpr uint32_t LIGHT = 0xffd8d8d8;

// Fixture on WithPanelLook, which supplies `look`. blank() returns a cleared, fully transparent
// ARGB image, so any pixel with nonzero alpha in it was drawn by the call under test.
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
    // The button is 35 high, yet the font is expected to be a fixed 10, so the button font does
    // not scale with the height passed in.
    const auto buttonFont = look.getTextButtonFont(button, 35);
    EXPECT_FLOAT_EQ(buttonFont.getHeight(), 10.0f);
    const auto menuFont = look.getPopupMenuFont();
    EXPECT_FLOAT_EQ(menuFont.getHeight(), 12.0f);
    // Whatever their heights, all three fonts must use the face typefaceName() resolved and the
    // Light style.
    for (const auto& font : {labelFont, buttonFont, menuFont}) {
        EXPECT_EQ(font.getTypefaceName(), PelmoraLookAndFeel::typefaceName());
        EXPECT_EQ(font.getTypefaceStyle(), "Light");
    }
}

TEST_F(LookTest, AMissingArialIsReplacedByTheInstalledMetricCompatibleFace)
{
    // The expected face mirrors a fallback order so the test passes on any machine: the configured
    // fontName if it is installed, else Liberation Sans, else JUCE's default sans serif.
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
    // More than 50 inked pixels in the 120 by 30 snapshot shows the label really rendered glyphs
    // with the resolved face, not merely that a name was picked.
    EXPECT_GT(inkIn(label.createComponentSnapshot(label.getLocalBounds()), {0, 0, 120, 30}), 50);
}

TEST_F(LookTest, ComboBoxFontIs13HighUnlessTheBoxSaysOtherwise)
{
    juce::ComboBox box;
    box.setBounds(0, 0, 120, 30);
    // 13 is the default height. A FONT_HEIGHT_PROPERTY in the box's own properties overrides it,
    // here with 20.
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
    // Of the 120-wide box the text gets only 105, stopping 15 pixels short of the right edge to
    // leave that strip for the arrow. Origin and height are unchanged.
    EXPECT_EQ(label->getBounds(), juce::Rectangle<int>(0, 0, 105, 30));
    EXPECT_EQ(label->getBorderSize(), juce::BorderSize<int>(0));
    EXPECT_EQ(label->getJustificationType(), juce::Justification(juce::Justification::centred));
    // The label takes the same default height of 13 that getComboBoxFont gives.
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
        // Disabled means the light face with 15% black overlaid. The expected value is computed
        // with the same overlay, so only the blending rule is checked.
        const uint32_t face =
            enabled ? LIGHT : juce::Colour(LIGHT).overlaidWith(juce::Colours::black.withAlpha(0.15f)).getARGB();
        // One sample is at the left middle and one at (115, 5) near the top right, so the face
        // fill reaches behind the arrow's area too.
        EXPECT_TRUE(closeTo(image.getPixelAt(10, 15), face));
        EXPECT_TRUE(closeTo(image.getPixelAt(115, 5), face));
        const uint32_t arrow =
            enabled ? 0xff333333
                    : juce::Colour(0xff333333).overlaidWith(juce::Colours::black.withAlpha(0.15f)).getARGB();
        // (109, 13) lies on the arrow. A wider tolerance of 8 is allowed there, and the message
        // prints the colour found.
        EXPECT_TRUE(closeTo(image.getPixelAt(109, 13), arrow, 8)) << image.getPixelAt(109, 13).toDisplayString(true);
    }
}

TEST_F(LookTest, ButtonFaceIsShadedWhenDisabledOrHoveredButNotWhenPressed)
{
    struct Case {
        bool enabled, over, down;
    };
    // The cases are rest, pressed, hovered, disabled, and disabled while hovered and pressed. The
    // last one checks that the two shades stack.
    const std::vector<Case> cases = {
        {true, false, false}, {true, false, true}, {true, true, false}, {false, false, false}, {false, true, true},
    };
    juce::TextButton button;
    button.setBounds(0, 0, 150, 35);
    for (const auto& c : cases) {
        button.setEnabled(c.enabled);
        auto image = blank(150, 35);
        juce::Graphics g(image);
        // The red colour passed in is ignored: the expected face is built from LIGHT alone.
        look.drawButtonBackground(g, button, juce::Colours::red, c.over, c.down);
        // Disabled overlays 15% black, and hovering then overlays another 10% on top of that.
        // Pressing adds nothing, so {true, false, true} expects plain LIGHT.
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
        // The font is set on the context before drawing. The loop only looks for a single pixel
        // within 2 of the expected text colour, so glyph shape and placement are not checked.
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
        // The box is requested at x 5, width 30, height 3, but the circle is expected 9 across and
        // centred on the 31-high component. That puts it at x 5 to 14 and y 11 to 20, not at the
        // passed y and height.
        look.drawTickBox(g, toggle, 5.0f, 0.0f, 30.0f, 3.0f, ticked, true, false, false);
        // (9, 15) is the circle's middle. It must be 0xffd0021b when ticked and transparent when
        // not.
        const auto centre = image.getPixelAt(9, 15);
        if (ticked)
            EXPECT_TRUE(closeTo(centre, 0xffd0021b)) << centre.toDisplayString(true);
        else
            EXPECT_EQ(centre.getAlpha(), 0);
        // x 5 is the circle's left edge, so the wide tolerance of 60 allows for blending there.
        EXPECT_TRUE(closeTo(image.getPixelAt(5, 15), LIGHT, 60)) << "ring at x";
        // Rows 0 to 9 and 22 to 30 must stay empty, so nothing is drawn above or below the circle.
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
    // Track width and thumb radius depend on the exact slider name: three names get their own
    // sizes and any other falls back to 10 and 10. "Channel-Pan" falling back shows the match is
    // case sensitive.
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
    // The position is the thumb's pixel x, with min 0 and max 200. The slider's centre is
    // therefore x 100.
    look.drawLinearSliderBackground(g, 0, 0, 200, 20, position, 0, 200, juce::Slider::LinearHorizontal, slider);
    return image;
}

TEST_F(LookTest, AHorizontalSlidersBarRunsBetweenTheCentreAndTheThumb)
{
    const auto atCentre = horizontalBackground(look, 100.0f);
    // With the thumb at the centre the bar has zero length, so the centre pixel must not be the
    // bar colour.
    EXPECT_FALSE(closeTo(atCentre.getPixelAt(100, 10), 0xfffd4754, 40));

    // With the thumb at 40 the bar spans 40 to 100, sampled at 70, and the other side at 130 stays
    // clear. The thumb at 160 mirrors this.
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
        // The position is the thumb's y. Twenty pixels below it the track must be 0xffa1a1a1 and
        // twenty above it 0xff333333, checked with the thumb high (50) and low (150).
        EXPECT_TRUE(closeTo(image.getPixelAt(15, static_cast<int>(position) + 20), 0xffa1a1a1));
        EXPECT_TRUE(closeTo(image.getPixelAt(15, static_cast<int>(position) - 20), 0xff333333));
    }
}

// Holds the left mouse button down on a component on the desktop, as the
// system reports a press to JUCE, until it goes.
class MouseHeldOn {
public:
    // The component must already be on the desktop so that getPeer returns its window. The
    // constructor presses and the destructor releases, so the release is still sent when an ASSERT
    // returns early from the test.
    explicit MouseHeldOn(juce::Component& component) : m_peer(component.getPeer()) { send(true); }
    ~MouseHeldOn() { send(false); }
    // Copying is deleted so that each press gets exactly one release.
    MouseHeldOn(const MouseHeldOn&) = delete;
    MouseHeldOn& operator=(const MouseHeldOn&) = delete;

private:
    void send(bool down)
    {
        const juce::ModifierKeys buttons(down ? juce::ModifierKeys::leftButtonModifier : 0);
        // The event is fed through the peer at (5, 5) in the component, as a system mouse event
        // arrives. The left button is held when down and no button when up.
        m_peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, {5.0f, 5.0f}, buttons,
                                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                 juce::Time::currentTimeMillis());
    }
    juce::ComponentPeer* m_peer;
};

// The thumbs are drawn magnified, so their corners can be measured.
constexpr int SCALE = 16;

juce::Image drawThumb(PelmoraLookAndFeel& look, juce::Slider& slider, juce::Slider::SliderStyle style, int width,
                      int height, float position)
{
    // The image is SCALE times the thumb's size and the transform magnifies drawing to match. Each
    // thumb pixel becomes 16 by 16 image pixels, fine enough to measure corners.
    juce::Image image(juce::Image::ARGB, width * SCALE, height * SCALE, true);
    juce::Graphics g(image);
    g.addTransform(juce::AffineTransform::scale(float(SCALE)));
    // Min is 0 and max is the width, and position is the thumb's centre in unscaled coordinates.
    look.drawLinearSliderThumb(g, 0, 0, width, height, position, 0.0f, float(width), style, slider);
    return image;
}

// The corner size of a rounded rectangle whose top-left corner is at
// `corner` (in image pixels), from where its rounding crosses the diagonal:
// the first pixel along it that `inside` accepts.
template<typename Inside> float cornerSize(juce::Point<int> corner, Inside inside)
{
    // Walks the diagonal one image pixel at a time, capped at 30 thumb pixels, and stops at the
    // first pixel `inside` accepts. For a corner of 5, the crossing is 5 × 0.293 × 16 ≈ 23.4 image
    // pixels in, so k is 23, and (23 + 0.5) / (16 × 0.293) gives about 5.01.
    int k = 0;
    while (k < 30 * SCALE && !inside(corner + juce::Point<int>(k, k)))
        ++k;
    // A corner of size c crosses the diagonal c (1 - 1/sqrt 2) from the corner.
    return (float(k) + 0.5f) / (float(SCALE) * (1.0f - 1.0f / std::sqrt(2.0f)));
}

TEST_F(LookTest, ALinearThumbIsARoundedSquareOfTwiceItsRadiusShadedFromTheTopWhilePressed)
{
    struct Case {
        juce::Slider::SliderStyle style;
        const char* name;
        float radius, pressedCorner;
    };
    // The radii repeat the name table above. pressedCorner is the corner size expected of the
    // pressed shade's inset rectangle.
    const Case cases[] = {
        {juce::Slider::LinearHorizontal, "channel-gain", 10, 3},
        {juce::Slider::LinearHorizontal, "channel-pan", 7, 1},
        {juce::Slider::LinearVertical, "output-gain", 7, 1},
        {juce::Slider::LinearVertical, "other", 10, 3},
    };
    const juce::Colour own(0xff3080c0);
    juce::Component parent; // its thumb colour is not the slider's
    // A red thumb colour on the parent shows whether the thumb inherits colour from its parent.
    parent.setColour(juce::Slider::thumbColourId, juce::Colours::red);
    parent.setBounds(0, 0, 40, 40);
    for (const auto& c : cases) {
        const bool vertical = c.style == juce::Slider::LinearVertical;
        SCOPED_TRACE(std::string(c.name) + (vertical ? " vertical" : " horizontal"));
        juce::Slider slider(c.name);
        slider.setSliderStyle(c.style);
        parent.addAndMakeVisible(slider);
        slider.setBounds(parent.getLocalBounds());
        // Horizontal: 40 x 24 with the thumb at 20; vertical: 24 x 40.
        const int width = vertical ? 24 : 40, height = vertical ? 40 : 24;
        const float r = c.radius;
        // The thumb is a square of side 2r. It is centred across the 24-pixel dimension at 12 and
        // along the slider at position 20. For example, r 7 horizontal gives (13, 5, 14, 14).
        const juce::Rectangle<float> expected = vertical ? juce::Rectangle<float>(12 - r, 20 - r, 2 * r, 2 * r)
                                                         : juce::Rectangle<float>(20 - r, 12 - r, 2 * r, 2 * r);
        // The same rectangle in image pixels: r 7 horizontal becomes (208, 80, 224, 224).
        const auto thumb = (expected * float(SCALE)).toNearestInt();
        const auto centre = thumb.getCentre();

        for (bool ownColour : {false, true}) {
            // The own colour is removed again after the loop, so the next case and the pressed
            // drawing use the defaults.
            if (ownColour)
                slider.setColour(juce::Slider::thumbColourId, own);
            const auto image = drawThumb(look, slider, c.style, width, height, 20.0f);
            // The vertical thumb takes the slider's own colour (not its
            // parent's); the horizontal one is always light.
            const uint32_t colour = vertical && ownColour ? own.getARGB() : LIGHT;
            EXPECT_TRUE(closeTo(image.getPixelAt(centre.x, centre.y), colour)) << ownColour;
            // Its edges, from just inside to just outside.
            for (auto [inside, outside] :
                 {std::pair{juce::Point<int>(thumb.getX() + 2, centre.y), juce::Point<int>(thumb.getX() - 2, centre.y)},
                  {{thumb.getRight() - 3, centre.y}, {thumb.getRight() + 1, centre.y}},
                  {{centre.x, thumb.getY() + 2}, {centre.x, thumb.getY() - 2}},
                  {{centre.x, thumb.getBottom() - 3}, {centre.x, thumb.getBottom() + 1}}}) {
                EXPECT_TRUE(closeTo(image.getPixelAt(inside.x, inside.y), colour)) << inside.toString();
                EXPECT_EQ(image.getPixelAt(outside.x, outside.y).getAlpha(), 0) << outside.toString();
            }
            // Half coverage counts as inside, so the antialiased boundary is found at its
            // midpoint.
            const auto covered = [&](juce::Point<int> p) { return image.getPixelAt(p.x, p.y).getAlpha() >= 128; };
            // The corner size must be half the radius, within 0.3 thumb pixels: 5 for r 10 and 3.5
            // for r 7.
            EXPECT_NEAR(cornerSize(thumb.getTopLeft(), covered), r * 0.5f, 0.3f);
        }
        slider.removeColour(juce::Slider::thumbColourId);

        // Pressed: the thumb less 4 on every side is shaded from black at a
        // quarter at its top to nothing at its bottom. (A press needs a
        // window: the slider leaves its parent for one.)
        juce::Image pressed;
        slider.addToDesktop(0);
        {
            // The press lasts only for this block, so the release is sent before the slider leaves
            // the desktop.
            MouseHeldOn held(slider);
            // Stops the case if the press did not register, since the image would then show no
            // shade to measure.
            ASSERT_TRUE(slider.isMouseButtonDown());
            pressed = drawThumb(look, slider, c.style, width, height, 20.0f);
        }
        slider.removeFromDesktop();
        // Inset by 4 thumb pixels, which is 64 image pixels.
        const auto shade = thumb.reduced(4 * SCALE);
        auto redAt = [&](int x, int y) { return int(pressed.getPixelAt(x, y).getRed()); };
        const int light = juce::Colour(LIGHT).getRed();
        // The red channel of LIGHT under 25% black, which is the shade's darkest value at its top.
        const int quarter = juce::Colour(LIGHT).overlaidWith(juce::Colours::black.withAlpha(0.25f)).getRed();
        EXPECT_NEAR(redAt(centre.x, shade.getY()), quarter, 3);
        // Halfway down, the red must sit near the mean of the two ends, so the gradient runs
        // roughly linearly.
        EXPECT_NEAR(redAt(centre.x, shade.getCentreY()), (light + quarter) / 2, 4);
        EXPECT_NEAR(redAt(centre.x, shade.getBottom() - 1), light, 3);
        // Two image pixels outside the inset, above, left and right, the red is exactly LIGHT's,
        // so the shade starts right at the inset.
        EXPECT_EQ(redAt(centre.x, shade.getY() - 2), light) << "the shade starts 4 inside";
        EXPECT_EQ(redAt(shade.getX() - 2, shade.getY() + 2 * SCALE), light);
        EXPECT_EQ(redAt(shade.getRight() + 1, shade.getY() + 2 * SCALE), light);
        // The shade's corner, from where the diagonal is darker by half of
        // what its row is shaded inside.
        const auto shaded = [&](juce::Point<int> p) {
            // A point counts as shaded once it is darker than LIGHT by at least half of what the
            // centre of its own row is. This cancels the vertical gradient, so cornerSize sees
            // only the rounding.
            return light - redAt(p.x, p.y) >= (light - redAt(centre.x, p.y)) / 2;
        };
        // The shade's corner is 3 for radius 10 and 1 for radius 7.
        EXPECT_NEAR(cornerSize(shade.getTopLeft(), shaded), c.pressedCorner, 0.3f);
    }
}

TEST_F(LookTest, ProgressFillsOnlyBeyondTwelvePixelsAndTextOnlyWhenGiven)
{
    double value = 0;
    juce::ProgressBar bar(value);
    // Progress is a fraction of the 300 pixels: 0.04 gives 12 pixels and stays unfilled, while
    // 0.041 gives 12.3 and fills. So a fill appears only beyond 12 pixels.
    for (auto [progress, filled] : {std::pair{0.04, false}, {0.041, true}, {0.5, true}}) {
        auto image = blank(300, 25);
        juce::Graphics g(image);
        look.drawProgressBar(g, bar, 300, 25, progress, {});
        // (6, 12) lies within the first 12 pixels. It shows 0xff979797 only when a fill was drawn,
        // otherwise 0xff2e2e2e.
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
    // Counts pixels that differ in the middle strip, x 100 to 199 and y 5 to 19. More than 20
    // means text was drawn when given, and the blank plain bar shows none is drawn without it.
    for (int x = 100; x < 200; ++x)
        for (int y = 5; y < 20; ++y)
            differing += plain.getPixelAt(x, y) != withText.getPixelAt(x, y);
    EXPECT_GT(differing, 20);
}

TEST_F(LookTest, WidgetsTakeThePanelsColours)
{
    // Every colour the constructor sets.
    const std::pair<int, uint32_t> colours[] = {
        {juce::Label::textColourId, LIGHT},
        {juce::Label::textWhenEditingColourId, LIGHT},
        {juce::Label::outlineWhenEditingColourId, 0xff979797},
        {juce::TextEditor::focusedOutlineColourId, 0x00ffffff},
        {juce::TextEditor::highlightColourId, LIGHT},
        {juce::TextEditor::highlightedTextColourId, 0xff000000},
        {juce::CaretComponent::caretColourId, 0xff9a9a9a},
        {juce::ScrollBar::thumbColourId, LIGHT},
        {juce::ComboBox::backgroundColourId, 0xffdfdfdf},
        {juce::ComboBox::buttonColourId, 0xffdfdfdf},
        {juce::TextButton::textColourOffId, LIGHT},
        {juce::TextButton::textColourOnId, 0xff000000},
        {juce::ToggleButton::textColourId, LIGHT},
        {juce::PopupMenu::highlightedBackgroundColourId, LIGHT},
        {juce::PopupMenu::backgroundColourId, 0xff575757},
        {juce::PopupMenu::textColourId, LIGHT},
        {juce::PopupMenu::highlightedTextColourId, 0xff575757},
        {juce::Slider::thumbColourId, LIGHT},
    };
    // Reads the colours registered on the look itself rather than on a component. The id is
    // printed in hex on failure.
    for (auto [id, colour] : colours)
        EXPECT_EQ(look.findColour(id).getARGB(), colour) << std::hex << id;
    // The native alert windows it asks for do not exist on Linux, where JUCE
    // always answers false.
}

} // namespace
