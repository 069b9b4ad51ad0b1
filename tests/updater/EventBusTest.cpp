// The event bus, one pass at a time: the test thread is the message thread
// and runs each pending delivery itself.
#include "updater/EventPublisher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

Events::Event ev(uint32_t n)
{
    // Allows values such as 100 that may not be named events.
    return static_cast<Events::Event>(n);
}

std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    // Inclusive at both ends, so range(0, 6) holds seven values.
    std::vector<uint32_t> out;
    for (uint32_t n = first; n <= last; ++n)
        out.push_back(n);
    return out;
}

// A subscriber placed before the recording one.
enum class Other {
    None,
    PublishesOnOne,
    ThrowsOnTwo
};

struct Step {
    enum Kind {
        Publish,
        Deliver,
        Subscribe
    } kind;
    // For Publish, the values to publish; for Deliver, exactly what the recorder must receive in
    // that pass; unused for Subscribe.
    std::vector<uint32_t> values; // published, or what the recorder gets in this pass
    // Matched as a substring of everything written to standard error during the step.
    std::string report = {};      // expected on standard error ("" = nothing)
};

struct BusCase {
    const char* name;
    Other other;
    bool recorderFromStart;
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const BusCase& c)
{
    return os << c.name;
}

// Seven events fit in the ring; further ones are reported as "Event bus full" yet still delivered
// in later passes, in order. A pass delivers at most seven, so a burst of 20 drains as 7, 7 and 6.
// A subscriber's throw ends its pass: the event already begun is consumed, and the rest come in
// the next pass.
const std::vector<BusCase> BUS_CASES = {
    {"seven wait in the ring, the eighth overflows and follows in the next pass",
     Other::None,
     true,
     {{Step::Publish, range(0, 6)},
      {Step::Publish, {7}, "Event bus full"},
      {Step::Deliver, range(0, 6)},
      {Step::Deliver, {7}},
      {Step::Deliver, {}}}},
    {"a run across the end of the ring arrives in one pass",
     Other::None,
     true,
     {{Step::Publish, range(0, 5)},
      {Step::Deliver, range(0, 5)},
      {Step::Publish, {6, 7, 8, 9}},
      {Step::Deliver, {6, 7, 8, 9}}}},
    {"an event a subscriber publishes comes in a later pass",
     Other::PublishesOnOne,
     true,
     {{Step::Publish, {1, 2}}, {Step::Deliver, {1, 2}}, {Step::Deliver, {100}}, {Step::Deliver, {}}}},
    {"a throwing subscriber consumes what had begun, the rest follow",
     Other::ThrowsOnTwo,
     true,
     {{Step::Publish, {1, 2, 3, 4}},
      {Step::Deliver, {1}, "Event subscriber failed: no 2"},
      {Step::Deliver, {3, 4}},
      {Step::Deliver, {}}}},
    {"a long burst waits in order and drains seven per pass",
     Other::None,
     true,
     {{Step::Publish, range(0, 19), "Event bus full"},
      {Step::Deliver, range(0, 6)},
      {Step::Deliver, range(7, 13)},
      {Step::Deliver, range(14, 19)},
      {Step::Deliver, {}}}},
    {"an event published while others overflow queues behind them",
     Other::None,
     true,
     {{Step::Publish, range(0, 9), "Event bus full"},
      {Step::Deliver, range(0, 6)},
      {Step::Publish, {10}},
      {Step::Deliver, {7, 8, 9, 10}}}},
    {"events published before anyone subscribes are delivered",
     Other::None,
     false,
     {{Step::Publish, {1, 2}}, {Step::Subscribe, {}}, {Step::Deliver, {1, 2}}}},
    {"with no subscriber pending events are consumed",
     Other::None,
     false,
     {{Step::Publish, {1, 2}}, {Step::Deliver, {}}, {Step::Subscribe, {}}, {Step::Deliver, {}}}},
};

class EventBusTable : public ::testing::TestWithParam<BusCase> { };

TEST_P(EventBusTable, DeliversInOrder)
{
    const BusCase& c = GetParam();
    // No message loop runs here; each deliverPendingNow call on the test thread is one delivery
    // pass.
    EventPublisherImpl bus;
    std::vector<uint32_t> got;
    std::vector<uint32_t> otherGot;

    if (c.other != Other::None) {
        // Subscribed before the recorder, so it sees each event first. Its throw on 2 stops 2
        // reaching the recorder.
        bus.subscribe([&, other = c.other](Events::Event e) {
            otherGot.push_back(e);
            if (other == Other::PublishesOnOne && e == 1)
                bus.publish(ev(100));
            if (other == Other::ThrowsOnTwo && e == 2)
                throw std::runtime_error("no 2");
        });
    }
    // Kept as a lambda so a Subscribe step can attach the recorder partway through a case.
    auto subscribeRecorder = [&] { bus.subscribe([&](Events::Event e) { got.push_back(e); }); };
    if (c.recorderFromStart)
        subscribeRecorder();

    int stepNo = 0;
    for (const Step& step : c.steps) {
        SCOPED_TRACE("step " + std::to_string(stepNo++));
        ::testing::internal::CaptureStderr();
        got.clear();
        switch (step.kind) {
        case Step::Publish:
            for (uint32_t v : step.values)
                bus.publish(ev(v));
            break;
        case Step::Deliver:
            bus.deliverPendingNow();
            EXPECT_EQ(got, step.values);
            break;
        case Step::Subscribe:
            subscribeRecorder();
            break;
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (step.report.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(step.report), std::string::npos) << err;
        }
    }
    if (c.other == Other::ThrowsOnTwo) {
        // The other subscriber saw each of 1 to 4 exactly once, including across the pass its
        // throw ended.
        EXPECT_EQ(otherGot, (std::vector<uint32_t>{1, 2, 3, 4})); // 2 was not offered twice
    }
}

INSTANTIATE_TEST_SUITE_P(Bus, EventBusTable, ::testing::ValuesIn(BUS_CASES));

} // namespace
