// POSIX implementation of the platform layer (the Linux builds).
#include "platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Platform
{

static sockaddr_in toSockAddr(const IPv4Address& address)
{
    sockaddr_in name;
    memset(&name, 0, sizeof(name));
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = address.addr;
    name.sin_port = htons(address.port);
    return name;
}

// Descriptor numbers from here on are never given to clients: the lower of
// FD_SETSIZE and the soft descriptor limit, less the reserve (admitsClient).
static int clientDescriptorCeiling = FD_SETSIZE;
static const int kReservedDescriptors = 16;

void startSockets()
{
    int ceiling = FD_SETSIZE;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(ceiling))
        ceiling = static_cast<int>(limit.rlim_cur);
    clientDescriptorCeiling = ceiling;
}

int openTCPSocket()
{
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

bool bindSocket(int sock, const IPv4Address& address)
{
    // A text that is no address comes back from inet_addr as all bits set.
    // Linux would bind a TCP socket to that broadcast address and serve where
    // nobody can reach it; refuse it as Windows does.
    if (address.addr == INADDR_NONE)
    {
        errno = EADDRNOTAVAIL;
        return false;
    }
    sockaddr_in name = toSockAddr(address);
    return bind(sock, reinterpret_cast<sockaddr*>(&name), sizeof(name)) != -1;
}

bool listenSocket(int sock, int backlog)
{
    return listen(sock, backlog) != -1;
}

int acceptSocket(int sock, IPv4Address& outPeer)
{
    sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    socklen_t peerLen = sizeof(peer);
    int client = accept(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (client != -1)
    {
        outPeer.addr = peer.sin_addr.s_addr;
        outPeer.port = ntohs(peer.sin_port);
    }
    return client;
}

bool connectSocket(int sock, const IPv4Address& address)
{
    sockaddr_in name = toSockAddr(address);
    return connect(sock, reinterpret_cast<sockaddr*>(&name), sizeof(name)) != -1;
}

bool setNonBlocking(int sock)
{
    int on = 1;
    return ioctl(sock, FIONBIO, &on) != -1;
}

void closeSocket(int sock)
{
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

bool shutdownSend(int sock)
{
    return shutdown(sock, SHUT_WR) != -1;
}

int recvSocket(int sock, byte* buffer, uint32 length)
{
    return static_cast<int>(recv(sock, buffer, length, 0));
}

int sendSocket(int sock, const byte* buffer, uint32 length)
{
    return static_cast<int>(send(sock, buffer, length, MSG_NOSIGNAL));
}

uint32 inetAddr(const char* text)
{
    return inet_addr(text);
}

UTF8String inetNtoa(uint32 addr)
{
    in_addr a;
    a.s_addr = addr;
    return UTF8String(inet_ntoa(a));
}

int lastSocketError()
{
    return errno;
}

UTF8String socketErrorText(int code)
{
    char buffer[1025];
    memset(buffer, 0, sizeof(buffer));
    const char* text = strerror_r(code, buffer, 1024);
    return UTF8String(text != 0 ? text : buffer);
}

bool isWouldBlock(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}

bool isConnectInProgress(int code)
{
    return code == EAGAIN || code == EINPROGRESS;
}

bool isAddressInUse(int code)
{
    return code == EADDRINUSE;
}

SocketSet::SocketSet() : storage(new fd_set)
{
    clear();
}

SocketSet::~SocketSet()
{
    delete static_cast<fd_set*>(storage);
}

void SocketSet::clear()
{
    FD_ZERO(static_cast<fd_set*>(storage));
}

bool SocketSet::fits(int sock)
{
    return sock >= 0 && sock < FD_SETSIZE;
}

bool SocketSet::admitsClient(int sock)
{
    return sock >= 0 && sock < clientDescriptorCeiling - kReservedDescriptors;
}

bool SocketSet::add(int sock)
{
    if (!fits(sock))
        return false;
    FD_SET(sock, static_cast<fd_set*>(storage));
    return true;
}

bool SocketSet::contains(int sock) const
{
    if (!fits(sock))
        return false;
    return FD_ISSET(sock, static_cast<fd_set*>(storage)) != 0;
}

int selectSockets(int highest, SocketSet* readSet, SocketSet* writeSet, time_msecs timeoutMS)
{
    timeval timeout;
    timeout.tv_sec = static_cast<time_t>(timeoutMS / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((timeoutMS % 1000) * 1000);
    return select(highest + 1,
                  readSet != 0 ? static_cast<fd_set*>(readSet->raw()) : 0,
                  writeSet != 0 ? static_cast<fd_set*>(writeSet->raw()) : 0,
                  0, &timeout);
}

time_secs wallClockSeconds()
{
    return time(0);
}

bool millisecondClock(time_msecs& outMS)
{
    timeval now;
    if (gettimeofday(&now, 0) != 0)
        return false;
    outMS = static_cast<uint64>(now.tv_sec) * 1000 + static_cast<uint64>(now.tv_usec) / 1000;
    return true;
}

void sleepMilliseconds(uint32 ms)
{
    // usleep takes microseconds; sleep in slices so that long waits do not
    // overflow its argument.
    while (ms > 0)
    {
        uint32 slice = ms > 1000 ? 1000 : ms;
        usleep(static_cast<useconds_t>(slice) * 1000);
        ms -= slice;
    }
}

UTF8String localTimeText(time_secs when)
{
    char buffer[513];
    tm local;
    if (localtime_r(&when, &local) == 0)
        return UTF8String();
    size_t len = strftime(buffer, 512, "%c", &local);
    return UTF8String(buffer, len);
}

bool equalIgnoreCase(const char* left, const char* right)
{
    return strcasecmp(left, right) == 0;
}

void writeStdOut(const char* text)
{
    // Standard output to a file, a pipe or the journal is fully buffered:
    // without the flush lines would show up in blocks, late, and be lost
    // when the daemon is stopped from outside.
    fputs(text, stdout);
    fflush(stdout);
}

}
