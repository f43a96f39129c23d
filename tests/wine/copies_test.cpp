// Copies of a plug-in in one process.
#include "tests/wine/wine_test_support.h"
