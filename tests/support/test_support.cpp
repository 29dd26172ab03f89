// Helpers shared by the tests.
#include "test_support.h"
