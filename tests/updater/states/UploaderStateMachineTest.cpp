// The erase / program / reset / verify sub-machine on its own: which entries
// run, what the parent is told, where it ends.
#include "updater/states/UploaderStateMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace UploaderStates;
using Events::Event;

// Marks a step that calls the parent's entry function instead of the handler, so that step's
// parentMayMove is never compared.
constexpr int ENTER_PARENT = -1; // a step that enters the parent state instead of delivering an event

// One call and what it must leave behind: the entry functions run during it, compared in order and
// in full (an empty list means none may run), the handler's return value, and the sub-state
// afterwards.
struct Step {
    int event; // an Events::Event, or enterParent
    std::vector<std::string> entries;
    // Compared with the bool the sub-state handler returns for this event.
    bool parentMayMove; // the handler's answer (ignored for enterParent)
    UploaderStates::State after;
};

struct Trace {
    const char* name;
    std::vector<Step> steps;
};

// Each trace runs on a fresh machine that starts in Idle. The repeated entry shows that entering
// the parent from Disconnected starts over at Erasing, and the last trace shows that
// PowerModeToggleRequested starts a run from Idle just as entering the parent does.
const std::vector<Trace> TRACES = {
    {"complete run",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::EraseComplete, {"uploading"}, false, Writing},
      {Events::WriteComplete, {"resetting"}, false, Resetting},
      {Events::DeviceUnmounted, {}, false, Resetting}, // the reset takes it off the bus
      {Events::DeviceMounted, {"verification"}, false, Verifying},
      {Events::VerificationComplete, {}, true, Idle}}},
    {"double click", {{ENTER_PARENT, {"erasing"}, false, Erasing}, {Events::UpdateRequested, {}, false, Erasing}}},
    {"unplugged while erasing, then back",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::DeviceUnmounted, {"disconnected"}, false, Disconnected},
      {Events::DeviceMounted, {}, true, Idle}}},
    {"unplugged while writing, then a second interface leaves",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::EraseComplete, {"uploading"}, false, Writing},
      {Events::DeviceUnmounted, {"disconnected"}, false, Disconnected},
      {Events::DeviceUnmounted, {}, true, Disconnected}}},
    {"no return after the reset",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::EraseComplete, {"uploading"}, false, Writing},
      {Events::WriteComplete, {"resetting"}, false, Resetting},
      {Events::ResetTimedOut, {"reset time-out"}, false, NotReturnedAfterReset},
      {Events::DeviceMounted, {}, true, Idle}}},
    {"unplugged while verifying",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::EraseComplete, {"uploading"}, false, Writing},
      {Events::WriteComplete, {"resetting"}, false, Resetting},
      {Events::DeviceMounted, {"verification"}, false, Verifying},
      {Events::DeviceMounted, {}, true, Verifying}, // a further interface
      {Events::DeviceUnmounted, {}, true, Idle}}},
    {"the model reports failure",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::EraseComplete, {"uploading"}, false, Writing},
      {Events::WriteComplete, {"resetting"}, false, Resetting},
      {Events::UploadFailed, {"failed"}, false, Failed},
      {Events::ResetTimedOut, {}, true, Failed},
      {Events::DeviceMounted, {}, true, Idle}}},
    {"unplugged while erasing, the failure delivered first",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::UploadFailed, {"failed"}, false, Failed},
      {Events::DeviceUnmounted, {"disconnected"}, false, Disconnected},
      {Events::DeviceMounted, {}, true, Idle}}},
    {"unplugged while writing, the failure delivered last",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::EraseComplete, {"uploading"}, false, Writing},
      {Events::DeviceUnmounted, {"disconnected"}, false, Disconnected},
      {Events::UploadFailed, {}, true, Disconnected},
      {Events::DeviceMounted, {}, true, Idle}}},
    {"a finished run left behind is dropped on the next entry",
     {{ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::DeviceUnmounted, {"disconnected"}, false, Disconnected},
      {ENTER_PARENT, {"erasing"}, false, Erasing},
      {Events::EraseComplete, {"uploading"}, false, Writing}}},
    {"events without a run",
     {{Events::EraseComplete, {}, false, Idle},
      {Events::DeviceMounted, {}, false, Idle},
      {Events::PowerModeToggleRequested, {"erasing"}, false, Erasing}}},
};

// Gives googletest a readable form of the parameter for failure messages.
std::ostream& operator<<(std::ostream& os, const Trace& trace)
{
    return os << trace.name;
}

// Parameterised over TRACES: googletest runs RunsTheEntriesInOrder once for each trace.
class UploaderTrace : public ::testing::TestWithParam<Trace> { };

TEST_P(UploaderTrace, RunsTheEntriesInOrder)
{
    std::vector<std::string> entries;
    // Each callback pushes its own name, so the list shows which entries ran and in what order.
    // The argument order of initialise below fixes which name belongs to which entry slot.
    const auto entry = [&entries](const char* name) { return [&entries, name] { entries.push_back(name); }; };
    UploaderStateMachine uploader;
    uploader.initialise(entry("erasing"), entry("uploading"), entry("resetting"), entry("verification"),
                        entry("disconnected"), entry("reset time-out"), entry("failed"));
    EXPECT_EQ(uploader.getState(), Idle);
    // Both are fetched once and reused for every step, so they must keep acting on this same
    // uploader.
    const auto parentEntry = uploader.getEntryFunction();
    const auto handler = uploader.getSubStateHandler();

    int index = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // Cleared first so each step is checked only against the entries its own call ran.
        entries.clear();
        if (step.event == ENTER_PARENT) {
            parentEntry();
        } else {
            EXPECT_EQ(handler(static_cast<Event>(step.event)), step.parentMayMove);
        }
        EXPECT_EQ(entries, step.entries);
        EXPECT_EQ(uploader.getState(), step.after);
    }
}

// Instances are named by index because the trace names contain spaces, which googletest does not
// accept in parameter names.
INSTANTIATE_TEST_SUITE_P(Traces, UploaderTrace, ::testing::ValuesIn(TRACES),
                         [](const ::testing::TestParamInfo<Trace>& info) {
                             return "trace" + std::to_string(info.index);
                         });

} // namespace
