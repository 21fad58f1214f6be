// Windows implementation of the platform layer (skarvell-static and the
// daemon probe): Winsock 2.2, the tick count, Sleep and the C runtime's
// 64-bit time functions.

// A Winsock descriptor set is a list of sockets; the headers size it at 64
// unless told otherwise. This must come before any header that may pull in
// winsock2.h.
#define FD_SETSIZE 512

#include "platform.h"

#include <winsock2.h>
#include <windows.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#if FD_SETSIZE != 512
#error "a Winsock header was included before FD_SETSIZE was set"
#endif

namespace Platform
{

// Socket handles travel as int. Winsock hands out small handle values in
// practice; INVALID_SOCKET and any value that would not survive the round
// trip through an int become -1.
static SOCKET toSocket(int sock)
{
    return sock < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(sock));
}

static int fromSocket(SOCKET sock)
{
    if (sock == INVALID_SOCKET)
        return -1;
    if (sock > static_cast<SOCKET>(INT_MAX))
    {
        closesocket(sock);
        WSASetLastError(WSAEMFILE);
        return -1;
    }
    return static_cast<int>(sock);
}

static sockaddr_in toSockAddr(const IPv4Address& address)
{
    sockaddr_in name;
    memset(&name, 0, sizeof(name));
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = address.addr;
    name.sin_port = htons(address.port);
    return name;
}

void startSockets()
{
    // Winsock 2.2, once per process. The result is not looked at: a failed
    // start-up shows up as the error of the first socket call. There is no
    // matching clean-up; the process end releases it.
    static bool started = false;
    if (started)
        return;
    started = true;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

int openTCPSocket()
{
    return fromSocket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

bool bindSocket(int sock, const IPv4Address& address)
{
    // A text that is no address comes back from inet_addr as all bits set;
    // never listen on that broadcast address, whatever the stack would allow.
    if (address.addr == INADDR_NONE)
    {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return false;
    }
    sockaddr_in name = toSockAddr(address);
    return bind(toSocket(sock), reinterpret_cast<sockaddr*>(&name), sizeof(name)) != SOCKET_ERROR;
}

bool listenSocket(int sock, int backlog)
{
    return listen(toSocket(sock), backlog) != SOCKET_ERROR;
}

int acceptSocket(int sock, IPv4Address& outPeer)
{
    sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    int peerLen = sizeof(peer);
    int client = fromSocket(accept(toSocket(sock), reinterpret_cast<sockaddr*>(&peer), &peerLen));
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
    return connect(toSocket(sock), reinterpret_cast<sockaddr*>(&name), sizeof(name)) != SOCKET_ERROR;
}

bool setNonBlocking(int sock)
{
    u_long on = 1;
    return ioctlsocket(toSocket(sock), FIONBIO, &on) != SOCKET_ERROR;
}

void closeSocket(int sock)
{
    SOCKET s = toSocket(sock);
    shutdown(s, SD_BOTH);
    closesocket(s);
}

bool shutdownSend(int sock)
{
    return shutdown(toSocket(sock), SD_SEND) != SOCKET_ERROR;
}

int recvSocket(int sock, byte* buffer, uint32 length)
{
    return recv(toSocket(sock), reinterpret_cast<char*>(buffer), static_cast<int>(length), 0);
}

int sendSocket(int sock, const byte* buffer, uint32 length)
{
    // Windows raises no signal for a send to a closed connection: flags 0.
    return send(toSocket(sock), reinterpret_cast<const char*>(buffer), static_cast<int>(length), 0);
}

uint32 inetAddr(const char* text)
{
    return static_cast<uint32>(inet_addr(text));
}

UTF8String inetNtoa(uint32 addr)
{
    in_addr a;
    a.s_addr = addr;
    const char* text = inet_ntoa(a);
    return UTF8String(text != 0 ? text : "");
}

int lastSocketError()
{
    return WSAGetLastError();
}

UTF8String socketErrorText(int code)
{
    char buffer[1025];
    memset(buffer, 0, sizeof(buffer));
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, 0, static_cast<DWORD>(code), 0, buffer, 1024, 0);
    return UTF8String(buffer);
}

bool isWouldBlock(int code)
{
    return code == WSAEWOULDBLOCK;
}

bool isConnectInProgress(int code)
{
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

bool isAddressInUse(int code)
{
    return code == WSAEADDRINUSE;
}

static fd_set* asSet(void* storage)
{
    return static_cast<fd_set*>(storage);
}

SocketSet::SocketSet() : storage(new fd_set)
{
    clear();
}

SocketSet::~SocketSet()
{
    delete asSet(storage);
}

void SocketSet::clear()
{
    asSet(storage)->fd_count = 0;
}

bool SocketSet::fits(int sock)
{
    // A Winsock set lists sockets instead of indexing bits: any handle can
    // enter one (while it has room).
    return sock >= 0;
}

bool SocketSet::admitsClient(int sock)
{
    // Handle values are no indices, so no number needs keeping free: the
    // engine's waits use a set of their own, and the server loop puts its
    // listening socket into its set first.
    return fits(sock);
}

bool SocketSet::add(int sock)
{
    if (!fits(sock))
        return false;
    if (contains(sock))
        return true;
    fd_set* set = asSet(storage);
    if (set->fd_count >= FD_SETSIZE)
        return false;
    set->fd_array[set->fd_count] = toSocket(sock);
    ++set->fd_count;
    return true;
}

bool SocketSet::contains(int sock) const
{
    if (!fits(sock))
        return false;
    const fd_set* set = asSet(storage);
    const SOCKET s = toSocket(sock);
    for (u_int i = 0; i < set->fd_count; ++i)
    {
        if (set->fd_array[i] == s)
            return true;
    }
    return false;
}

int selectSockets(int highest, SocketSet* readSet, SocketSet* writeSet, time_msecs timeoutMS)
{
    timeval timeout;
    timeout.tv_sec = static_cast<long>(timeoutMS / 1000);
    timeout.tv_usec = static_cast<long>((timeoutMS % 1000) * 1000);
    // Winsock ignores the first argument; it is passed as on POSIX.
    return select(highest + 1,
                  readSet != 0 ? asSet(readSet->raw()) : 0,
                  writeSet != 0 ? asSet(writeSet->raw()) : 0,
                  0, &timeout);
}

time_secs wallClockSeconds()
{
    return static_cast<time_secs>(_time64(0));
}

bool millisecondClock(time_msecs& outMS)
{
    // Milliseconds since the system started; 32 bits wide, so it wraps after
    // about 49.7 days.
    outMS = static_cast<time_msecs>(GetTickCount());
    return true;
}

void sleepMilliseconds(uint32 ms)
{
    Sleep(ms);
}

UTF8String localTimeText(time_secs when)
{
    char buffer[513];
    __time64_t t = static_cast<__time64_t>(when);
    struct tm* local = _localtime64(&t);
    if (local == 0)
        return UTF8String();
    size_t len = strftime(buffer, 512, "%c", local);
    return UTF8String(buffer, len);
}

bool equalIgnoreCase(const char* left, const char* right)
{
    return _stricmp(left, right) == 0;
}

void writeStdOut(const char* text)
{
    // The C runtime buffers standard output fully when it is no console
    // (and treats line buffering as full buffering): flush every text, so
    // that the log is complete when the daemon is stopped from outside.
    fprintf(stdout, "%s", text);
    fflush(stdout);
}

}
