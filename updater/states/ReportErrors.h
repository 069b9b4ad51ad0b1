#pragma once

#include <exception>
#include <iostream>
#include <string>

// Runs `body` where no exception may leave: JUCE callbacks and the bodies of
// the controller's threads. An exception is written to standard error as
// "<context>: <cause>", or "<context>" alone when it is not a
// std::exception. Returns whether `body` ended normally.
template<typename Body> bool runReportingErrors(const std::string& context, Body&& body)
{
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        std::cerr << context << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << context << std::endl;
    }
    return false;
}
