// Planted: one tool reaching into another.
#include "disktool/cli.h"
