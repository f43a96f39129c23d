// The integration DLL with a hung lighting window.
#include "tests/wine/wine_test_support.h"
