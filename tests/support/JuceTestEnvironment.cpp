// One JUCE message manager for the whole test program, owned by the thread
// that runs the tests, which is therefore the message thread. Linked into a
// test program (target test_juce_environment), it registers itself.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class JuceTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { m_juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> m_juce;
};

::testing::Environment* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new JuceTestEnvironment);

} // namespace
