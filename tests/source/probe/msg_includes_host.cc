// Planted: the message layer reaching up into host services.
#include "host/util.h"
