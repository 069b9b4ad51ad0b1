#pragma once

#include "updater/PowerMode.h"

#include <functional>
#include <string>

// What the controller needs of the device model. Queries and commands throw
// std::runtime_error when no supported interface is present (for instance
// when it left a moment ago). Message thread only, except the progress
// callback, which the model calls on its worker threads.
class UpdaterModel {
public:
    // The flash operation a progress report belongs to.
    enum class Step {
        Erase,
        Program
    };
    // Percentage 0..100 of `step`; each step starts at 0 and ends at 100.
    using ProgressCallback = std::function<void(unsigned percent, Step step)>;

    virtual ~UpdaterModel() = default;

    virtual std::string getModelName() const = 0;
    virtual std::string getVersion() const = 0;
    // "" for a model without a latest version.
    virtual std::string getLatestVersion() const = 0;
    virtual bool supportsCurrentSwitching() const = 0;
    virtual PowerMode getPowerMode() const = 0;

    // Start a run on a worker thread; it reports EraseComplete, WriteComplete
    // (then resets the interface) or UploadFailed on the event bus.
    virtual void updateFirmware() = 0;
    virtual void setPowerMode(PowerMode mode) = 0;

    // True while a run's worker thread runs (erasing, programming, resetting),
    // whatever the screens show.
    virtual bool workerRunning() const = 0;

    // The interface a run wrote comes back from its reset behind any other
    // one. From pinWrittenInterface (the reset) until unpinWrittenInterface
    // (the end of the check that follows) the model answers for that
    // interface while it is present, and for the first one otherwise.
    virtual void pinWrittenInterface() = 0;
    virtual void unpinWrittenInterface() = 0;
};
