// How fast this build reads a long stream from a loopback peer, as the
// daemon reads a Murmur reply. Built for Linux and for Windows, where it
// tells what wine costs for each pass of the read loop.
//
//   recvrate <IP> <PORT> <BYTES> bare|timed
//
// Connects to IP:PORT, reads BYTES bytes and prints the rate.
//   bare:  a bare loop, a select of at most one second before each receive
//          of at most 4096 bytes into one buffer; the bytes are not kept.
//   timed: SocketOps::readTCPStream into a stream, as the engine reads an
//          Ice message body (with a deadline of ten minutes instead of 2 s).
// bench/run_recvrate.sh starts the peer and runs both modes on both builds.
#include "kitchensink.h"
#include "platform.h"
#include "socketops.h"

#include <cstdio>
#include <cstring>

namespace
{

bool readBare(int sock, uint64 byteCount, uint64& outPasses, UTF8String& outError)
{
    byte buffer[4096];
    uint64 remaining = byteCount;
    outPasses = 0;
    while (remaining > 0)
    {
        Platform::SocketSet readSet;
        readSet.add(sock);
        if (Platform::selectSockets(sock, &readSet, 0, 1000) < 0)
        {
            outError = "select failed";
            return false;
        }
        uint32 want = remaining < sizeof(buffer) ? static_cast<uint32>(remaining) : sizeof(buffer);
        int got = Platform::recvSocket(sock, buffer, want);
        ++outPasses;
        if (got > 0)
            remaining -= static_cast<uint64>(got);
        else if (got == 0)
        {
            outError = "end of stream before the count";
            return false;
        }
        else if (!Platform::isWouldBlock(Platform::lastSocketError()))
        {
            outError = "recv failed";
            return false;
        }
    }
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc != 5 || (std::strcmp(argv[4], "bare") != 0 && std::strcmp(argv[4], "timed") != 0))
    {
        std::fprintf(stderr, "recvrate <IP> <PORT> <BYTES> bare|timed\n");
        return 2;
    }
    const bool bare = std::strcmp(argv[4], "bare") == 0;
    const uint32 byteCount = KitchenSink::stringToUInt32(argv[3]);

    Platform::startSockets();
    int sock = -1;
    UTF8String error;
    if (!SocketOps::connectNonBlocking(argv[1], argv[2], 5, sock, error))
    {
        std::fprintf(stderr, "connect: %s\n", error.c_str());
        return 1;
    }

    time_msecs started = 0, ended = 0;
    uint64 passes = 0;
    Platform::millisecondClock(started);
    bool ok;
    if (bare)
        ok = readBare(sock, byteCount, passes, error);
    else
    {
        ByteStream stream;
        ok = SocketOps::readTCPStream(sock, byteCount, 600000, stream, error) && stream.getLength() == byteCount;
    }
    Platform::millisecondClock(ended);
    Platform::closeSocket(sock);
    if (!ok)
    {
        std::fprintf(stderr, "read: %s\n", error.c_str());
        return 1;
    }

    const double secs = static_cast<double>(ended - started) / 1000.0;
    const double blocks = (byteCount + 4095) / 4096;
    std::printf("%-5s %u bytes in %.3f s: %.1f MB/s, %.0f us per 4096 bytes", argv[4], byteCount, secs,
                secs > 0 ? byteCount / secs / 1e6 : 0.0, blocks > 0 ? secs * 1e6 / blocks : 0.0);
    if (bare)
        std::printf(" (%llu receives)", static_cast<unsigned long long>(passes));
    std::printf("\n");
    return 0;
}
