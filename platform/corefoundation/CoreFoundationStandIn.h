// What the other platform layers (IOKit) use of the CoreFoundation layer
// beyond its public functions. Not part of the platform interface.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <map>
#include <string>

namespace CoreFoundationStandIn {

// A dictionary of string keys and values (one reference to the caller).
CFMutableDictionaryRef createDictionary(std::map<std::string, std::string> entries);
// False when the dictionary is not one of these or lacks the key.
bool dictionaryValue(CFDictionaryRef dictionary, const std::string& key, std::string* value);

// Signals the source and wakes every run loop that holds it, as a message
// arriving on a port-based source does.
void signalAndWake(CFRunLoopSourceRef source);

// The state behind the test controls (CoreFoundationTest.h), which only tests
// link.
void setResourcesOverride(const std::string& path);
long liveObjects();
void setObserverCreationFailures(unsigned count);

} // namespace CoreFoundationStandIn
