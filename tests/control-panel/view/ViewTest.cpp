// The device view and the no-hardware view: layout, texts, items, enabling
// and the picks they report.
#include "control-panel/view/DeviceView.h"
#include "control-panel/view/NoHardwareConnected.h"

#include "tests/control-panel/view/PanelTestSupport.h"

#include <string>
#include <vector>

namespace {

// Records each pick prefixed with the box it came from, in arrival order, so one vector checks
// both content and order.
class PickRecorder : public DeviceViewListener {
public:
    void sampleRateSelected(const std::string& label) override { picks.push_back("rate " + label); }
    void bufferSizeSelected(const std::string& text) override { picks.push_back("size " + text); }
    std::vector<std::string> picks;
};

class ViewTest : public WithPanelLook { };

TEST_F(ViewTest, TwoRowsOfLabelAndBoxEachHalfTheWidthLessTheMargin)
{
    // Both widths give the same layout: 280 less two 20-pixel margins leaves 240, halved to 120.
    // At 281 the odd pixel is dropped. Rows sit at y 20 and y 55, each 30 high.
    for (int width : {280, 281}) {
        SCOPED_TRACE(width);
        // The config's first flag enables the sample-rate box and the second the buffer-size box,
        // as the next test shows.
        DeviceView view({true, true});
        view.setSize(width, 105);
        EXPECT_EQ(view.getSampleRateLabel().getBounds(), juce::Rectangle<int>(20, 20, 120, 30));
        EXPECT_EQ(view.getSampleRateBox().getBounds(), juce::Rectangle<int>(140, 20, 120, 30));
        EXPECT_EQ(view.getBufferSizeLabel().getBounds(), juce::Rectangle<int>(20, 55, 120, 30));
        EXPECT_EQ(view.getBufferSizeBox().getBounds(), juce::Rectangle<int>(140, 55, 120, 30));
    }
    DeviceView wide({true, true});
    wide.setSize(400, 105);
    // At 400 the halves grow to 180 each, so the label has no fixed width.
    EXPECT_EQ(wide.getBufferSizeBox().getBounds(), juce::Rectangle<int>(200, 55, 180, 30));
}

TEST_F(ViewTest, TheLabelsNameTheBoxesAndTheConfigEnablesThem)
{
    DeviceView view({false, true});
    EXPECT_EQ(view.getSampleRateLabel().getText(), "Sample rate: ");
    EXPECT_EQ(view.getBufferSizeLabel().getText(), "Buffer size: ");
    EXPECT_FALSE(view.getSampleRateBox().isEnabled());
    EXPECT_TRUE(view.getBufferSizeBox().isEnabled());
    DeviceView other({true, false});
    EXPECT_TRUE(other.getSampleRateBox().isEnabled());
    EXPECT_FALSE(other.getBufferSizeBox().isEnabled());
}

TEST_F(ViewTest, ItemsAreReplacedInOrderWithIdsFromOne)
{
    DeviceView view({true, true});
    view.setSampleRates({"44.1 kHz", "48 kHz"});
    // The second call replaces the items rather than appending: three remain, with ids 1 to 3.
    view.setSampleRates({"48 kHz", "96 kHz", "192 kHz"});
    auto& box = view.getSampleRateBox();
    ASSERT_EQ(box.getNumItems(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(box.getItemId(i), i + 1);
    EXPECT_EQ(box.getItemText(2), "192 kHz");

    view.setBufferSizes({});
    EXPECT_EQ(view.getBufferSizeBox().getNumItems(), 0);
    // With no items the box still takes text set directly.
    view.getBufferSizeBox().setText("256", juce::dontSendNotification);
    EXPECT_EQ(view.getBufferSizeBox().getText(), "256");
}

TEST_F(ViewTest, APickReachesEveryListenerAndAProgramSetTextNone)
{
    DeviceView view({true, true});
    PickRecorder first, second;
    view.addListener(&first);
    view.addListener(&second);
    view.setSampleRates({"44.1 kHz", "96 kHz"});
    view.setBufferSizes({"32", "64"});

    // Text set without notification reports nothing. Only the two synchronous selections, id 2
    // ("96 kHz") and id 1 ("32"), reach the listeners.
    view.getSampleRateBox().setText("44.1 kHz", juce::dontSendNotification);
    view.getSampleRateBox().setSelectedId(2, juce::sendNotificationSync);
    view.getBufferSizeBox().setSelectedId(1, juce::sendNotificationSync);
    // Each listener gets the same two picks in the same order.
    for (const auto* r : {&first, &second})
        EXPECT_EQ(r->picks, (std::vector<std::string>{"rate 96 kHz", "size 32"}));
}

TEST_F(ViewTest, NoHardwareConnectedIsOneCentredLineOverTheWholeView)
{
    NoHardwareConnected view;
    view.setSize(280, 105);
    EXPECT_EQ(view.getLabel().getText(), "No Hardware Connected");
    EXPECT_EQ(view.getLabel().getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_EQ(view.getLabel().getBounds(), view.getLocalBounds());
    const auto image = view.createComponentSnapshot(view.getLocalBounds());
    // The top 40 rows stay empty while the middle strip has ink, so the single line sits
    // vertically centred.
    EXPECT_EQ(inkIn(image, {0, 0, 280, 40}), 0);
    EXPECT_GT(inkIn(image, {60, 40, 160, 25}), 100) << "no text drawn in the middle";
}

} // namespace
