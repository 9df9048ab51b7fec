// PLACEHOLDER: replaced by the export server.
#include "mapper/server.h"
void ServeConnection(const PartitionRecord*, int, bool, int) {}
void ServeRequests(DiskHandle*, int, const PartitionRecord*, bool) {}
