// Planted: product code reaching into the tests.
#include "tests/support/mem_disk.h"
