// The link coming back by itself when the lighting program restarts.
#include "tests/wine/wine_test_support.h"
