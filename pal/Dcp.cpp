/*
 * Holds the message text for each DCP category in enum order, so a category value from 0 to 8
 * indexes it directly; cacheDcpSupport reads it when a support probe throws.
 */
#include "pal/Dcp.h"

const char* const dcp_category_name[9] = {
    "System", "Peak", "Mixer", "Router", "NVM", "DD2 Name", "DD2 Clock", "DD2 Audio", "DD2 MIDI",
};
