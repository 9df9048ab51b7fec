// PLACEHOLDER: replaced by the socket helpers.
#include "mapper/net.h"
int Net_ResolveHost(sockaddr_in*, const char*) { return -1; }
int Net_ResolvePort(sockaddr_in*, const char*) { return -1; }
int Net_Listen(const char*) { return -1; }
int Net_Connect(const char*, const char*) { return -1; }
bool Net_ReadFully(int, void*, size_t) { return false; }
bool Net_WriteFully(int, const void*, size_t) { return false; }
uint64_t Net_Ntoh64(const uint8_t*) { return 0; }
int Net_LocalPort(int) { return -1; }
int Net_PeerPort(int) { return -1; }
