// One JUCE message manager for the whole test program, owned by the thread
// that runs the tests, which is therefore the message thread. No window is
// ever created.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class JuceTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new JuceTestEnvironment);

} // namespace
