// Lets code include <CoreAudio/CoreAudio.h> as on the other platforms.
#pragma once
#include "../CoreAudio.h"
