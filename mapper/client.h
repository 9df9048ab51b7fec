// The kernel block-device client: the child process of an export. It connects
// to the export server, does the client side of the greeting, configures the
// NBD device with the partition's size (and, while "export.flush" is on, tells
// the driver that the server takes flushes and FUA writes), hands it the
// socket and waits in the driver for as long as the device is in use.
#pragma once

// Returns after a normal end; every failure ends the process with status 1.
// `peerFd` is the write end of the pipe on which the client tells the server
// the local port of its connection (-1: none), after binding the socket and
// before connecting it. It stays open while the client runs, so that the
// server learns from its end that the client is gone; it is closed at once
// when no port can be sent. With `readOnly` the device is also marked
// read-only for the block layer while it is mapped, so that the kernel
// refuses writes itself.
void RunClient(const char* port, const char* device, bool quiet, bool readOnly, int peerFd);
