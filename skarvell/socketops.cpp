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
