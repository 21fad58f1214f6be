#include "socketops.h"

#include "kitchensink.h"
#include "platform.h"

namespace SocketOps
{

void gracefulClose(int handle)
{
    if (handle == -1)
        return;
    Platform::closeSocket(handle);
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

// Wait until `sock` is ready for reading or writing; false when it is not
// (time-out or a failing select).
static bool waitReady(int sock, bool forWriting, time_msecs timeoutMS)
{
    Platform::SocketSet set;
    set.add(sock);
    int result = forWriting ? Platform::selectSockets(sock, 0, &set, timeoutMS)
                            : Platform::selectSockets(sock, &set, 0, timeoutMS);
    return result > 0 && set.contains(sock);
}

// A handle that no descriptor set can hold is refused before any wait.
static const char kUnfitSocket[] = "Socket handle does not fit the descriptor set.";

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
    const time_msecs start = KitchenSink::getSystemRunningTimeMS();
    for (;;)
    {
        if (waitReady(sock, true, timeoutMS))
        {
            int sent = Platform::sendSocket(sock, stream.getReadPtr() + (length - remaining), remaining);
            if (sent < 0)
            {
                int code = 0;
                UTF8String errText = formatLastSocketError(&code);
                if (!Platform::isWouldBlock(code))
                {
                    outError.clear();
                    outError << "Cannot write to socket. Socket error: " << errText;
                    return false;
                }
            }
            else
                remaining -= static_cast<uint32>(sent);
        }
        if (remaining == 0)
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

    uint32 remaining = byteCount;
    const time_msecs start = KitchenSink::getSystemRunningTimeMS();
    byte buffer[4096];
    for (;;)
    {
        if (waitReady(sock, false, timeoutMS))
        {
            uint32 want = remaining < sizeof(buffer) ? remaining : static_cast<uint32>(sizeof(buffer));
            int got = Platform::recvSocket(sock, buffer, want);
            if (got < 0)
            {
                int code = 0;
                UTF8String errText = formatLastSocketError(&code);
                if (!Platform::isWouldBlock(code))
                {
                    outError.clear();
                    outError << "Cannot read from socket. Socket error: " << errText;
                    return false;
                }
            }
            else if (got == 0)
            {
                outError = "Socket read EOF.";
                return false;
            }
            else
            {
                outStream.pushBytesBack(buffer, static_cast<uint32>(got));
                remaining -= static_cast<uint32>(got);
            }
        }
        if (remaining == 0)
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

}
