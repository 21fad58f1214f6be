// TCP helpers shared by the engine, the server loop and the probes: graceful
// close, discarding unread input, socket error text, and timed exact reads and
// whole writes on a non-blocking socket.
#ifndef SKARVELL_SOCKETOPS_H
#define SKARVELL_SOCKETOPS_H

#include "bytestream.h"
#include "types.h"

namespace SocketOps
{

// The text of a read whose bytes the stream could not store.
extern const char kStoreFailedText[];

void gracefulClose(int handle);

// Read and throw away what has already arrived on a non-blocking socket, at
// most `maxBytes`; stops at would-block, end of stream or any error, and never
// waits. Returns the number of bytes thrown away; *outEnded (when given)
// tells whether it stopped at end of stream or an error, after which nothing
// more will arrive. Closing a TCP socket with unread input resets the
// connection and drops whatever it has not yet delivered, so a server empties
// the socket before the graceful close.
uint32 discardPending(int handle, uint32 maxBytes, bool* outEnded = 0);

// Read the last socket error now: its code and the system's text.
void formatLastSocketError(int& outLastErr, UTF8String& outLastErrStr);
// The same as one text: "(code): \"system text \"". The code goes to *outErr
// when outErr is not null.
UTF8String formatLastSocketError(int* outErr);

// True when every byte of `stream` was sent before the deadline.
bool writeTCPStream(int sock, const ByteStream& stream, time_msecs timeoutMS, UTF8String& outError);
// True when exactly `byteCount` bytes arrived; they are appended to
// `outStream`, and nothing beyond them is taken from the socket. The stream's
// block grows ahead of the bytes, doubling up to the length the read ends
// at, so a large read costs time linear in its size. When the stream cannot
// grow to hold what arrived, the read fails with kStoreFailedText and the
// stream keeps only what it stored before.
bool readTCPStream(int sock, uint32 byteCount, time_msecs timeoutMS, ByteStream& outStream, UTF8String& outError);

// The non-blocking connect sequence shared by the engine and both probes: an
// IPv4 TCP socket bound to any local address and port 0, switched to
// non-blocking mode, connected to `hostText` (dotted IPv4, never resolved)
// and the low 16 bits of `portText`, then up to `waits` one-second waits for
// writability; writability alone counts as connected. `outSock` receives the
// socket as soon as it exists; on failure the caller closes it.
bool connectNonBlocking(const UTF8String& hostText, const UTF8String& portText, int waits, int& outSock,
                        UTF8String& outError);

}

#endif
