// PLACEHOLDER: replaced by the block-device client.
#include "mapper/client.h"
void RunClient(const char*, const char*, bool, int) {}
