// Planted: the disk library reaching up into a tool.
#include "mapper/server.h"
