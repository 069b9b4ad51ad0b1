/*
 * Renders an expected screen with the updater's own view into an image, and lists the rectangles
 * that a pixel comparison should skip. render first hides every known element, then shows each
 * listed widget with its fixed text and each progress bar with empty text, and paints the view at
 * its window size onto the window's background colour. ignoredRegions and the renderer both read
 * widget rectangles from the firmware-updater bounds table.
 */
#include "tests/updater/app/E2eHarness.h"

#include "updater/EventPublisher.h"
#include "updater/view/GuiDefs.h"
#include "updater/view/MainComponentViewImpl.h"

namespace e2e {

// ---- screens --------------------------------------------------------------------

namespace {

// The view needs a publisher to be built, but a rendered screen has no one to listen, so every
// event is dropped.
class NoBus : public EventPublisher {
public:
    void subscribe(Subscriber) override { }
    void publish(Events::Event) override { }
};

juce::Rectangle<int> boundsOf(SubComponents::SubComponent widget, uint32_t index)
{
    const auto& alternatives = GuiDefs::FirmwareUpdate::firmwareUpdaterBounds.at(widget);
    // An index past the widget's alternatives falls back to the first: index 3 with two
    // alternatives uses alternative 0. at() throws for a widget missing from the table.
    return alternatives.at(index < alternatives.size() ? index : 0).toRectangle();
}

} // namespace

juce::Image render(const ExpectedScreen& expected)
{
    NoBus bus;
    MainComponentViewImpl view(&bus);
    if (expected.large)
        view.makeWindowLarge();
    else
        view.makeWindowSmall();

    SubComponents::Screen screen;
    for (const auto& element : SubComponents::AllElements)
        screen[element.first] = {false, [] { return juce::String(); }, 0};
    for (const auto& shown : expected.shown) {
        const juce::String text = shown.text;
        screen[shown.widget] = {true, [text] { return text; }, shown.boundsIndex};
    }
    for (const auto bar : expected.bars)
        screen[bar] = {true, [] { return juce::String(); }, 0};
    view.updateView(screen);

    juce::Image image(juce::Image::RGB, view.getWidth(), view.getHeight(), true);
    juce::Graphics g(image);
    g.fillAll(juce::Colour(GuiDefs::Colours::background));
    view.paintEntireComponent(g, true);
    return image;
}

std::vector<juce::Rectangle<int>> ignoredRegions(const ExpectedScreen& screen)
{
    std::vector<juce::Rectangle<int>> regions;
    // A bar's region is always its first alternative's rectangle, whatever index the screen would
    // use.
    for (const auto bar : screen.bars)
        regions.push_back(boundsOf(bar, 0));
    return regions;
}

} // namespace e2e
