#include "socketops.h"

#include "kitchensink.h"
#include "platform.h"

namespace SocketOps
{

const char kStoreFailedText[] = "Cannot store the bytes read: out of memory.";

void gracefulClose(int handle)
{
    if (handle == -1)
        return;
    Platform::closeSocket(handle);
}

uint32 discardPending(int handle, uint32 maxBytes, bool* outEnded)
{
    if (outEnded != 0)
        *outEnded = false;
    if (handle == -1)
        return 0;
    byte buffer[4096];
    uint32 discarded = 0;
    while (discarded < maxBytes)
    {
        const uint32 left = maxBytes - discarded;
        const uint32 want = left < sizeof(buffer) ? left : static_cast<uint32>(sizeof(buffer));
        const int got = Platform::recvSocket(handle, buffer, want);
        if (got > 0)
        {
            discarded += static_cast<uint32>(got);
            continue;
        }
        // End of stream or an error ends the connection's input; would-block
        // only means nothing more has arrived yet.
        if (outEnded != 0 && (got == 0 || !Platform::isWouldBlock(Platform::lastSocketError())))
            *outEnded = true;
        break;
    }
    return discarded;
}

void formatLastSocketError(int& outLastErr, UTF8String& outLastErrStr)
{
    outLastErr = 0;
    outLastErrStr.clear();
    int code = Platform::lastSocketError();
    outLastErrStr = Platform::socketErrorText(code);
    outLastErr = code;
}

UTF8String formatLastSocketError(int* outErr)
{
    int code = 0;
    UTF8String systemText;
    formatLastSocketError(code, systemText);
    UTF8String text;
    text << "(" << KitchenSink::int32ToString(code) << "): \"" << systemText << " \"";
    if (outErr != 0)
        *outErr = code;
    return text;
}

// A handle that no descriptor set can hold is refused before any wait.
static const char kUnfitSocket[] = "Socket handle does not fit the descriptor set.";

// What one send or recv did.
enum StepResult
{
    StepMoved,   // bytes moved, or nothing could be moved now (would-block)
    StepFailed   // the operation is over; the step has set the message
};

// The deadline loop both timed operations share: wait up to `timeoutMS` for
// the socket to be ready, let `step` move what it can, stop when `done()`
// says so or the deadline has passed. A select that times out or fails ends
// nothing by itself; only the deadline test does.
template <typename Step, typename Done>
static bool runTimed(int sock, bool forWriting, time_msecs timeoutMS, UTF8String& outError, Step step, Done done)
{
    const time_msecs start = KitchenSink::getSystemRunningTimeMS();
    for (;;)
    {
        Platform::SocketSet set;
        set.add(sock);
        int ready = forWriting ? Platform::selectSockets(sock, 0, &set, timeoutMS)
                               : Platform::selectSockets(sock, &set, 0, timeoutMS);
        if (ready > 0 && set.contains(sock) && step() == StepFailed)
            return false;
        if (done())
        {
            outError.clear();
            return true;
        }
        if (KitchenSink::timeDiffInMSecs(start, KitchenSink::getSystemRunningTimeMS()) >= timeoutMS)
        {
            outError = "Operation timed out.";
            return false;
        }
    }
}

bool writeTCPStream(int sock, const ByteStream& stream, time_msecs timeoutMS, UTF8String& outError)
{
    outError.clear();
    if (sock == -1)
        return false;
    if (stream.getLength() == 0)
        return true;
    if (!Platform::SocketSet::fits(sock))
    {
        outError = kUnfitSocket;
        return false;
    }

    const uint32 length = stream.getLength();
    uint32 remaining = length;
    return runTimed(
        sock, true, timeoutMS, outError,
        [&]() {
            int sent = Platform::sendSocket(sock, stream.getReadPtr() + (length - remaining), remaining);
            if (sent >= 0)
            {
                remaining -= static_cast<uint32>(sent);
                return StepMoved;
            }
            int code = 0;
            UTF8String errText = formatLastSocketError(&code);
            if (Platform::isWouldBlock(code))
                return StepMoved;
            outError.clear();
            outError << "Cannot write to socket. Socket error: " << errText;
            return StepFailed;
        },
        [&]() { return remaining == 0; });
}

// Makes room for `count` more bytes in a stream that a read will carry to
// `finalLength`: the block at least doubles, never past that length, so a
// large read grows it a logarithmic number of times instead of once per
// chunk, and the room ahead is never more than what already arrived. When
// the heap refuses the doubled block, the exact growth of the append that
// follows gets its own try.
static void growAhead(ByteStream& stream, uint32 count, uint64 finalLength)
{
    const uint64 needed = static_cast<uint64>(stream.getLength()) + count;
    if (needed <= stream.getCapacity())
        return;
    uint64 room = static_cast<uint64>(stream.getCapacity()) * 2;
    if (room > finalLength)
        room = finalLength;
    if (room > 0xFFFFFFFFu)
        room = 0xFFFFFFFFu;
    if (room > needed)
        stream.reserve(static_cast<uint32>(room));
}

bool readTCPStream(int sock, uint32 byteCount, time_msecs timeoutMS, ByteStream& outStream, UTF8String& outError)
{
    outError.clear();
    if (sock == -1)
        return false;
    if (byteCount == 0)
        return true;
    if (!Platform::SocketSet::fits(sock))
    {
        outError = kUnfitSocket;
        return false;
    }

    const uint64 finalLength = static_cast<uint64>(outStream.getLength()) + byteCount;
    uint32 remaining = byteCount;
    byte buffer[4096];
    return runTimed(
        sock, false, timeoutMS, outError,
        [&]() {
            // Never more than asked for: what follows stays on the connection.
            uint32 want = remaining < sizeof(buffer) ? remaining : static_cast<uint32>(sizeof(buffer));
            int got = Platform::recvSocket(sock, buffer, want);
            if (got > 0)
            {
                growAhead(outStream, static_cast<uint32>(got), finalLength);
                if (!outStream.pushBytesBack(buffer, static_cast<uint32>(got)))
                {
                    outError = kStoreFailedText;
                    return StepFailed;
                }
                remaining -= static_cast<uint32>(got);
                return StepMoved;
            }
            if (got == 0)
            {
                outError = "Socket read EOF.";
                return StepFailed;
            }
            int code = 0;
            UTF8String errText = formatLastSocketError(&code);
            if (Platform::isWouldBlock(code))
                return StepMoved;
            outError.clear();
            outError << "Cannot read from socket. Socket error: " << errText;
            return StepFailed;
        },
        [&]() { return remaining == 0; });
}

bool connectNonBlocking(const UTF8String& hostText, const UTF8String& portText, int waits, int& outSock,
                        UTF8String& outError)
{
    outError.clear();
    outSock = Platform::openTCPSocket();
    if (outSock == -1)
    {
        outError << "Cannot open socket. Socket error: " << formatLastSocketError(0);
        return false;
    }

    Platform::IPv4Address local;
    if (!Platform::bindSocket(outSock, local))
    {
        outError << "Cannot bind to socket. Socket error: " << formatLastSocketError(0);
        return false;
    }

    if (!Platform::setNonBlocking(outSock))
    {
        outError << "Cannot set asynchronous mode. Socket error: " << formatLastSocketError(0);
        return false;
    }

    Platform::IPv4Address peer;
    peer.addr = Platform::inetAddr(hostText.c_str());
    peer.port = static_cast<unsigned short>(KitchenSink::stringToUInt32(portText) & 0xFFFF);
    if (!Platform::connectSocket(outSock, peer))
    {
        int code = 0;
        UTF8String errText = formatLastSocketError(&code);
        if (!Platform::isConnectInProgress(code))
        {
            outError << "Cannot initialize connection. Socket error: " << errText;
            return false;
        }
    }

    if (!Platform::SocketSet::fits(outSock))
    {
        outError << kUnfitSocket;
        return false;
    }

    bool connected = false;
    for (int i = 0; i < waits && !connected; ++i)
    {
        Platform::SocketSet writeSet;
        writeSet.add(outSock);
        int result = Platform::selectSockets(outSock, 0, &writeSet, 1000);
        if (result > 0)
            connected = true;
        else if (result == 0)
            outError = "Connection timed out";
        else
        {
            outError.clear();
            outError << "Cannot complete connection. Socket error: " << formatLastSocketError(0);
        }
    }
    if (connected)
        outError.clear();
    return connected;
}

}
