// Planted: the export core reaching up into the tool it serves.
#include "mapper/term.h"
