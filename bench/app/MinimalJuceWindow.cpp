// The smallest JUCE program with a window: one 400 x 260 DocumentWindow with
// a painted content component, nothing else. bench_updater_startup measures
// it beside VelloranUpdater so that the updater's own start-up cost shows
// apart from JUCE's and the X server's.
#include <juce_gui_basics/juce_gui_basics.h>

namespace {

const char* const windowTitle = "Velloran Bench Minimal Window";

class Content : public juce::Component {
public:
    Content() { setSize(400, 260); }
    void paint(juce::Graphics& g) override
    {
        g.fillAll(juce::Colours::darkslategrey);
        g.setColour(juce::Colours::white);
        g.drawText("minimal", getLocalBounds(), juce::Justification::centred);
    }
};

class Window : public juce::DocumentWindow {
public:
    Window() : DocumentWindow(windowTitle, juce::Colours::black, DocumentWindow::closeButton)
    {
        setUsingNativeTitleBar(false);
        setContentOwned(new Content, true);
        centreWithSize(400, 260);
        setVisible(true);
    }
    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
};

class MinimalApplication : public juce::JUCEApplication {
public:
    const juce::String getApplicationName() override { return "VelloranBenchMinimalWindow"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override { window = std::make_unique<Window>(); }
    void shutdown() override { window.reset(); }

private:
    std::unique_ptr<Window> window;
};

} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new MinimalApplication();
}

int main(int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
