// TCP helpers shared by the engine, the server loop and the probes: graceful
// close, socket error text, and timed exact reads and whole writes on a
// non-blocking socket.
#ifndef SKARVELL_SOCKETOPS_H
#define SKARVELL_SOCKETOPS_H

#include "bytestream.h"
#include "types.h"

namespace SocketOps
{

void gracefulClose(int handle);

// Read the last socket error now: its code and the system's text.
void formatLastSocketError(int& outLastErr, UTF8String& outLastErrStr);
// The same as one text: "(code): \"system text \"". The code goes to *outErr
// when outErr is not null.
UTF8String formatLastSocketError(int* outErr);

// True when every byte of `stream` was sent before the deadline.
bool writeTCPStream(int sock, const ByteStream& stream, time_msecs timeoutMS, UTF8String& outError);
// True when exactly `byteCount` bytes arrived; they are appended to
// `outStream`, and nothing beyond them is taken from the socket.
bool readTCPStream(int sock, uint32 byteCount, time_msecs timeoutMS, ByteStream& outStream, UTF8String& outError);

}

#endif
