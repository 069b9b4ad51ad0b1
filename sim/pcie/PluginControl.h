// The control FIFO of the simulated PCIe driver's plugins (the Mac and the
// Windows one), which the layers load into a program: SIM_PCIE_CONTROL names
// a FIFO (made by whoever starts the program) that the plugin reads commands
// from, one a line, words separated by blanks. Each line is answered on
// standard error with "sim-pcie: ok <line>", or "sim-pcie: error <line>" when
// it did not succeed; other reports start with "sim-pcie: " too.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sim {

constexpr char PCIE_CONTROL_VARIABLE[] = "SIM_PCIE_CONTROL";

namespace PluginControl {

// Carries out one command (its words, at least one); false when it failed.
using Command = std::function<bool(const std::vector<std::string>& words)>;

// Opens the FIFO, carries out on the calling thread the lines written to it
// before (so they take effect before the program goes on), then reads the
// rest on a thread of its own for the life of the process. False, said on
// standard error, when there is no FIFO to read.
bool start(Command command);

// One report line on standard error, "sim-pcie: " first.
void say(const std::string& line);

// Polls until `condition` holds; false after ten seconds.
bool waitUntil(const std::function<bool()>& condition);

// A decimal number of 32 bits, the whole word; false otherwise.
bool parseNumber(const std::string& word, uint32_t& value);

} // namespace PluginControl

} // namespace sim
