/*
 * Lays out and drives the device view's two labelled combo boxes. The constructor enables each box
 * from the config and registers the view as the listener of both. comboBoxChanged then turns a
 * change in either box into a call on every registered DeviceViewListener, passing the box's text.
 * The controller refills the boxes through setSampleRates and setBufferSizes, which clear them
 * without notification.
 */
#include "control-panel/view/DeviceView.h"

namespace {

const char* const SAMPLE_RATE_TEXT = "Sample rate: ";
const char* const BUFFER_SIZE_TEXT = "Buffer size: ";

// Layout: both rows start 20 from the left and the top, each label and box
// takes half the width less 20, and the rows are 30 high, 5 apart.
constexpr int MARGIN = 20;
constexpr int ROW_HEIGHT = 30;
constexpr int ROW_GAP = 5;

void fill(juce::ComboBox& box, const std::vector<std::string>& texts)
{
    box.clear(juce::dontSendNotification);
    // Ids start at 1 because a JUCE ComboBox treats id 0 as no item. An empty list leaves the box
    // with no items.
    int id = 1;
    for (const auto& text : texts)
        box.addItem(juce::String(text), id++);
}

} // namespace

DeviceView::DeviceView(const DeviceViewConfig& config)
    : m_sampleRateLabel(juce::String(), juce::String()),
      m_bufferSizeLabel(juce::String(), juce::String()),
      m_sampleRateBox(juce::String()),
      m_bufferSizeBox(juce::String()),
      m_config(config)
{
    addAndMakeVisible(m_sampleRateLabel);
    m_sampleRateLabel.setText(SAMPLE_RATE_TEXT, juce::dontSendNotification);
    addAndMakeVisible(m_sampleRateBox);
    m_sampleRateBox.setEnabled(m_config.sampleRateEnabled);
    m_sampleRateBox.addListener(this);

    addAndMakeVisible(m_bufferSizeLabel);
    m_bufferSizeLabel.setText(BUFFER_SIZE_TEXT, juce::dontSendNotification);
    addAndMakeVisible(m_bufferSizeBox);
    m_bufferSizeBox.setEnabled(m_config.bufferSizeEnabled);
    m_bufferSizeBox.addListener(this);
}

DeviceView::~DeviceView() = default;

void DeviceView::resized()
{
    // With the 280-wide window, half is 140. The sample-rate row is then label (20,20,120,30) and
    // box (140,20,120,30), and the buffer-size row sits 35 lower at y 55 with the same sizes. The
    // second row is placed from the first row's bounds, so the first row must be set first.
    const int half = getWidth() / 2;
    m_sampleRateLabel.setBounds(MARGIN, MARGIN, half - MARGIN, ROW_HEIGHT);
    m_sampleRateBox.setBounds(m_sampleRateLabel.getRight(), MARGIN, half - MARGIN, m_sampleRateLabel.getHeight());
    m_bufferSizeLabel.setBounds(m_sampleRateLabel.getX(), m_sampleRateLabel.getBottom() + ROW_GAP,
                                m_sampleRateLabel.getWidth(), m_sampleRateLabel.getHeight());
    m_bufferSizeBox.setBounds(m_bufferSizeLabel.getRight(), m_bufferSizeLabel.getY(), m_sampleRateBox.getWidth(),
                              m_sampleRateBox.getHeight());
}

void DeviceView::setSampleRates(const std::vector<std::string>& labels)
{
    fill(m_sampleRateBox, labels);
}

void DeviceView::setBufferSizes(const std::vector<std::string>& texts)
{
    fill(m_bufferSizeBox, texts);
}

void DeviceView::comboBoxChanged(juce::ComboBox* box)
{
    // The pick is passed on as the box's displayed text, not its item id, so listeners get back
    // the same strings the model supplied.
    const std::string text = box->getText().toStdString();
    if (box == &m_sampleRateBox) {
        for (DeviceViewListener* listener : listeners())
            listener->sampleRateSelected(text);
    } else if (box == &m_bufferSizeBox) {
        for (DeviceViewListener* listener : listeners())
            listener->bufferSizeSelected(text);
    }
}
