/*
 * Checks VelloranLookAndFeel by rendering into images and comparing pixels with the GuiDefs
 * colours through sameColour's per-channel tolerance. LookTest inherits the fixture that installs
 * the look as the default, so components snapshotted here draw through it. Progress bars are drawn
 * by calling drawProgressBar directly, while buttons and labels are real components captured with
 * createComponentSnapshot. Font choice and the fallback typeface are checked without drawing.
 */
#include "tests/updater/view/ViewTestSupport.h"

#include <string>

namespace {

class LookTest : public WithUpdaterLook {
protected:
    // Draws a 300 x 25 bar at `progress` the way the progress bar asks for it.
    juce::Image drawBar(double progress, const juce::String& text = {})
    {
        // true clears the image to transparent, so any pixel not painted keeps alpha 0.
        juce::Image image(juce::Image::ARGB, 300, 25, true);
        juce::Graphics g(image);
        // ProgressBar holds a reference to a double, so value must outlive bar; both are local to
        // this call.
        double value = progress;
        juce::ProgressBar bar(value);
        look.drawProgressBar(g, bar, 300, 25, progress, text);
        return image;
    }

    // Pixels whose colour is far from `colour` inside `area`.
    static int pixelsUnlike(const juce::Image& image, juce::Rectangle<int> area, uint32_t colour, int tolerance = 40)
    {
        // Scans the half-open area row by row, so a 100 x 15 area tests 1500 pixels.
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (!sameColour(image.getPixelAt(x, y), colour, tolerance))
                    ++count;
        return count;
    }
};

struct BarCase {
    std::string name;
    double progress;
    // Whether the fill colour should appear at x = 6 in the middle row.
    bool filled;
};

// 300 wide: 0.04 is a 12.0-pixel fill, the widest that is not drawn.
const std::vector<BarCase> BAR_CASES = {
    {"empty", 0.0, false},
    {"exactly 12 pixels", 0.04, false},
    {"just over 12 pixels", 0.041, true},
    {"indeterminate", -1.0, false},
    {"half", 0.5, true},
    {"full", 1.0, true},
};

TEST_F(LookTest, ProgressBarFillsOnlyBeyondTwelvePixels)
{
    for (const auto& c : BAR_CASES) {
        SCOPED_TRACE(c.name);
        const auto image = drawBar(c.progress);
        // The square corners outside the rounded track show the background.
        EXPECT_TRUE(sameColour(image.getPixelAt(0, 0), GuiDefs::Colours::background));
        EXPECT_TRUE(sameColour(image.getPixelAt(299, 24), GuiDefs::Colours::background));
        // x = 6 lies inside the first 12 pixels, so it shows fill only when the fill is wider than
        // 12. For example, 0.041 gives 12.3 pixels and shows fill, while 0.04 gives exactly 12 and
        // shows the track.
        EXPECT_TRUE(sameColour(image.getPixelAt(6, 12),
                               c.filled ? GuiDefs::Colours::progressBarFill : GuiDefs::Colours::progressBarFillBg));
        // For example, 0.5 gives 150, so x = 156 must be track and x = 144 fill.
        const double fillEnd = 300.0 * c.progress;
        // At 1.0 the fill ends at 300, so fillEnd + 6 would fall outside the image. Below 290 the
        // point 6 pixels past the end is still inside it.
        if (c.filled && fillEnd < 290.0) {
            EXPECT_TRUE(
                sameColour(image.getPixelAt(static_cast<int>(fillEnd) + 6, 12), GuiDefs::Colours::progressBarFillBg));
        }
        if (c.filled) {
            EXPECT_TRUE(
                sameColour(image.getPixelAt(static_cast<int>(fillEnd) - 6, 12), GuiDefs::Colours::progressBarFill));
        }
    }
}

TEST_F(LookTest, ProgressTextIsDrawnOnlyWhenGiven)
{
    // A 100 x 15 block in the middle of the bar, where text would land.
    const juce::Rectangle<int> middle(100, 5, 100, 15);
    // At 0.0 with no text, every pixel in the block is the track colour.
    EXPECT_EQ(pixelsUnlike(drawBar(0.0), middle, GuiDefs::Colours::progressBarFillBg), 0);
    // More than 20 differing pixels count as text drawn.
    EXPECT_GT(pixelsUnlike(drawBar(0.0, "50%"), middle, GuiDefs::Colours::progressBarFillBg), 20);
}

TEST_F(LookTest, ABarWithoutTextShowsItsPercentage)
{
    double value = 0.0;
    // A real component passes its own text to the look; at 0 that text still puts ink in the
    // middle block.
    juce::ProgressBar bar(value);
    bar.setBounds(0, 0, 300, 25);
    const auto image = bar.createComponentSnapshot(bar.getLocalBounds());
    EXPECT_GT(pixelsUnlike(image, {100, 5, 100, 15}, GuiDefs::Colours::progressBarFillBg), 20);
}

TEST_F(LookTest, ButtonFaceIsFlatSquareGreyWhateverTheState)
{
    juce::TextButton button("", "");
    button.setBounds(0, 0, 150, 35);
    const auto rest = button.createComponentSnapshot(button.getLocalBounds());
    // The four corners and a point inside all have the face colour, so the face is square and
    // fills the whole button.
    for (auto [x, y] : {std::pair{0, 0}, {149, 0}, {0, 34}, {149, 34}, {5, 17}})
        EXPECT_TRUE(sameColour(rest.getPixelAt(x, y), GuiDefs::Colours::sectionLine)) << x << "," << y;

    for (auto [over, down] : {std::pair{true, false}, {false, true}, {true, true}}) {
        juce::Image image(juce::Image::ARGB, 150, 35, true);
        juce::Graphics g(image);
        // red is passed as the background colour and must be ignored in every hover and pressed
        // combination.
        look.drawButtonBackground(g, button, juce::Colours::red, over, down);
        EXPECT_TRUE(sameColour(image.getPixelAt(0, 0), GuiDefs::Colours::sectionLine));
        EXPECT_TRUE(sameColour(image.getPixelAt(75, 17), GuiDefs::Colours::sectionLine));
    }

    button.setEnabled(false);
    const auto disabled = button.createComponentSnapshot(button.getLocalBounds());
    EXPECT_TRUE(sameColour(disabled.getPixelAt(0, 0), GuiDefs::Colours::sectionLine));
}

TEST_F(LookTest, ButtonTextIsLightGreyOnTheFace)
{
    juce::TextButton button("", "");
    button.setButtonText("Update firmware");
    button.setBounds(0, 0, 150, 35);
    const auto image = button.createComponentSnapshot(button.getLocalBounds());
    int light = 0;
    for (int y = 0; y < 35; ++y)
        for (int x = 0; x < 150; ++x)
            if (sameColour(image.getPixelAt(x, y), GuiDefs::Colours::text, 24))
                ++light;
    EXPECT_GT(light, 20);
}

// Bounding box of the pixels a transparent component's snapshot covers.
juce::Rectangle<int> inkBounds(const juce::Image& image)
{
    // Stays empty if no pixel is more than half opaque; the union grows one pixel at a time.
    juce::Rectangle<int> ink;
    bool any = false;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > 128) {
                const juce::Rectangle<int> p(x, y, 1, 1);
                ink = any ? ink.getUnion(p) : p;
                any = true;
            }
    return ink;
}

TEST_F(LookTest, ALabelDrawsVisibleTextInTheTextColour)
{
    juce::Label label("", "Velloran Brevic connected");
    label.setJustificationType(juce::Justification::centred);
    label.setBounds(0, 0, 300, 50);
    const auto image = label.createComponentSnapshot(label.getLocalBounds());

    const auto ink = inkBounds(image);
    // Text 300 wide that draws under 100 pixels of ink means the face produced no glyphs.
    EXPECT_GT(ink.getWidth(), 100) << "no glyphs drawn: the chosen face has none";
    EXPECT_GT(ink.getHeight(), 5);
    bool textColour = false;
    for (int y = ink.getY(); y < ink.getBottom() && !textColour; ++y)
        for (int x = ink.getX(); x < ink.getRight() && !textColour; ++x)
            textColour = sameColour(image.getPixelAt(x, y), GuiDefs::Colours::text, 8);
    EXPECT_TRUE(textColour);
}

TEST_F(LookTest, TheVersionLabelDrawsSmallTextAtTheBottomRight)
{
    // A bus and view of its own, since LookTest does not provide the ViewTest members.
    PublishedEvents bus;
    MainComponentViewImpl view(&bus);
    auto screen = hiddenScreen();
    screen[SubComponents::VersionLabel] = shown("1.4.0");
    view.updateView(screen);

    auto& version = dynamic_cast<juce::Label&>(*view.getWidget(SubComponents::VersionLabel));
    const auto image = version.createComponentSnapshot(version.getLocalBounds());
    const auto ink = inkBounds(image);
    ASSERT_FALSE(ink.isEmpty());
    // The version label is 300 x 35 at index 0. Ink beyond x = 200, reaching x = 285 and y = 25,
    // and at most 12 tall means small text aligned bottom right.
    EXPECT_GT(ink.getX(), 200);
    EXPECT_GE(ink.getRight(), 285);
    EXPECT_GE(ink.getBottom(), 25);
    EXPECT_LE(ink.getHeight(), 12);
}

TEST_F(LookTest, FontsKeepTheLabelsSizeInTheUpdatersFace)
{
    juce::Label label;
    // A 12-point font squeezed to 0.8 width. The look must keep the size and scale but replace the
    // face and style.
    label.setFont(juce::Font(12.0f).withHorizontalScale(0.8f));
    const auto font = look.getLabelFont(label);
    EXPECT_FLOAT_EQ(font.getHeight(), 12.0f);
    EXPECT_FLOAT_EQ(font.getHorizontalScale(), 0.8f);
    EXPECT_EQ(font.getTypefaceName(), VelloranLookAndFeel::typefaceName());
    EXPECT_EQ(font.getTypefaceStyle(), "Light");

    juce::TextButton button;
    const auto buttonFont = look.getTextButtonFont(button, 35);
    // The button font keeps JUCE's default height while taking the updater's face in the Light
    // style.
    EXPECT_FLOAT_EQ(buttonFont.getHeight(), juce::Font().getHeight());
    EXPECT_EQ(buttonFont.getTypefaceName(), VelloranLookAndFeel::typefaceName());
    EXPECT_EQ(buttonFont.getTypefaceStyle(), "Light");
}

TEST_F(LookTest, AMissingFaceIsReplacedByAnInstalledOne)
{
    const auto installed = juce::Font::findAllTypefaceNames();
    const auto face = VelloranLookAndFeel::typefaceName();
    // Whatever face is chosen must exist on this system, or be the default sans-serif.
    EXPECT_TRUE(installed.contains(face) || face == juce::Font::getDefaultSansSerifFontName()) << face;
    // Only checked where Helvetica is missing and Nimbus Sans is installed; there the fallback
    // must be Nimbus Sans.
    if (!installed.contains("Helvetica") && installed.contains("Nimbus Sans")) {
        EXPECT_EQ(face, "Nimbus Sans");
    }
}

} // namespace
