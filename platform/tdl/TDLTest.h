// What tests can see of the driver-logger stand-in.
#pragma once

#include <cstdint>
#include <vector>

namespace TdlTest {

struct Record {
    unsigned level;
    unsigned messageId;
    uint64_t args[4];
};

int openCount();
// Sets the enabled-levels word; takes effect only while a connection is open
// (the word reads as 0 after the last close).
void setLevels(uint32_t levels);
// The levels that every new first open starts with.
void setLevelsOnOpen(uint32_t levels);
std::vector<Record> records();
void clearRecords();

} // namespace TdlTest
