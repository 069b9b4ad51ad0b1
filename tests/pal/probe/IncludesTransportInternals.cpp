// Built only by the test that checks a program cannot reach a transport's
// internal header: this file must fail to compile.
#include "pal/mac/USBDevice.h"

int main()
{
    return 0;
}
