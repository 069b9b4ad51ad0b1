// VelloranUpdater's application, window and controller over a scripted
// device model instead of the device library, so that the end-to-end tests
// can bring about what no emulated interface can time: a run that starts
// with no worker to carry it out.
//
//   scripted-updater interface-leaves   a "Velloran Arvo S" (build 1040) is
//                                       shown; "Update firmware" then finds it
//                                       gone, as when it leaves between the
//                                       click and its handling
//   scripted-updater no-worker          the same, but the run starts and no
//                                       worker ever carries it out or reports
#include "updater/app/VelloranUpdaterApplication.h"

#include "updater/FirmwareVersions.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

enum class Scenario {
    InterfaceLeaves,
    NoWorker
};

Scenario s_scenario = Scenario::InterfaceLeaves;

class ScriptedModel : public UpdaterModel {
public:
    std::string getModelName() const override { return present(NAME); }
    std::string getVersion() const override { return present("1040"); }
    std::string getLatestVersion() const override { return present(FirmwareVersions().getLatestVersion(NAME)); }
    bool supportsCurrentSwitching() const override
    {
        present("");
        return false;
    }
    PowerMode getPowerMode() const override
    {
        present("");
        return Standard;
    }
    void updateFirmware() override { startRun(); }
    void setPowerMode(PowerMode) override { startRun(); }
    bool workerRunning() const override { return false; }
    void pinWrittenInterface() override { }
    void unpinWrittenInterface() override { }

private:
    static constexpr const char* NAME = "Velloran Arvo S";

    std::string present(const std::string& answer) const
    {
        if (m_gone)
            throw std::runtime_error("System has no supported devices");
        return answer;
    }

    void startRun()
    {
        present("");
        if (s_scenario == Scenario::InterfaceLeaves) {
            m_gone = true;
            present("");
        }
    }

    bool m_gone = false;
};

} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    MainContentComponent::Options options;
    options.createModel = [](EventPublisher* publisher, UpdaterModel::ProgressCallback) {
        auto model = std::make_shared<ScriptedModel>();
        publisher->publish(Events::DeviceMounted); // the interface is there from the start
        return model;
    };
    return new VelloranUpdaterApplication(options);
}

int main(int argc, char* argv[])
{
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "interface-leaves") {
        s_scenario = Scenario::InterfaceLeaves;
    } else if (scenario == "no-worker") {
        s_scenario = Scenario::NoWorker;
    } else {
        std::fprintf(stderr, "usage: scripted-updater interface-leaves|no-worker\n");
        return 2;
    }
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
