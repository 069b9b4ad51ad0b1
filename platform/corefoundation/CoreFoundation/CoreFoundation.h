// Lets code include <CoreFoundation/CoreFoundation.h> as on the other platforms.
#pragma once
#include "../CoreFoundation.h"
