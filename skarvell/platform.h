// The platform layer: every call whose form differs between the POSIX and the
// Windows builds goes through here, so that the rest of the code reads the
// same for both. platform-posix.cpp and platform-win.cpp implement it; each
// build compiles exactly one of them.
#ifndef SKARVELL_PLATFORM_H
#define SKARVELL_PLATFORM_H

#include "types.h"

namespace Platform
{

// An IPv4 address and port. `addr` is in network byte order (as inet_addr
// gives it); `port` is in host byte order.
struct IPv4Address
{
    IPv4Address() : addr(0), port(0) {}
    uint32 addr;
    unsigned short port;
};

// Sockets. A socket handle is an int; -1 means no socket.
// Socket start-up, once at the start of a program: Winsock 2.2 on Windows;
// on POSIX it reads the soft descriptor limit that admitsClient counts from.
void startSockets();
int openTCPSocket();                  // IPv4 TCP stream socket, or -1
bool bindSocket(int sock, const IPv4Address& address);
bool listenSocket(int sock, int backlog);
int acceptSocket(int sock, IPv4Address& outPeer);   // the new socket, or -1
bool connectSocket(int sock, const IPv4Address& address);  // false when connect() failed
bool setNonBlocking(int sock);
void closeSocket(int sock);           // shutdown in both directions, then close
bool shutdownSend(int sock);          // shutdown of the sending direction only
// recv and send as the platform does them: the byte count, 0 at end of stream
// (recv), or -1 with the code in lastSocketError(). send never raises SIGPIPE.
int recvSocket(int sock, byte* buffer, uint32 length);
int sendSocket(int sock, const byte* buffer, uint32 length);

uint32 inetAddr(const char* text);    // all bits set when the text is no address
UTF8String inetNtoa(uint32 addr);

// Errors of the socket calls.
int lastSocketError();
UTF8String socketErrorText(int code); // the system's text, as it delivers it
bool isWouldBlock(int code);          // nothing could be moved now
bool isConnectInProgress(int code);   // a non-blocking connect is under way
bool isAddressInUse(int code);

// A select descriptor set. add() refuses a socket that the set cannot hold
// (a descriptor number at or above FD_SETSIZE on POSIX, a full set on
// Windows), so nothing is ever written outside the set.
class SocketSet
{
public:
    SocketSet();
    ~SocketSet();
    void clear();
    bool add(int sock);
    bool contains(int sock) const;
    static bool fits(int sock);       // whether a socket can ever enter a set
    // Whether an accepted client socket may be kept. On POSIX the top 16
    // numbers below the lower of FD_SETSIZE and the soft descriptor limit
    // (as startSockets read it) are kept for the daemon's own sockets (its
    // connection to Murmur): a new descriptor takes the lowest free number,
    // so however many clients fill the numbers below, the daemon's next
    // socket still finds a free number inside a set. On Windows, whose sets
    // list sockets instead of indexing them, any socket that fits.
    static bool admitsClient(int sock);
    void* raw() const { return storage; }
private:
    SocketSet(const SocketSet&);
    SocketSet& operator=(const SocketSet&);
    void* storage;
};

// select on the two sets (either may be null); `highest` is the largest
// handle in them. Returns what select returns: the number of ready sockets,
// 0 on time-out, -1 on failure.
int selectSockets(int highest, SocketSet* readSet, SocketSet* writeSet, time_msecs timeoutMS);

// Clocks and sleeping.
time_secs wallClockSeconds();
// The millisecond clock that measures socket deadlines; false when it could
// not be read.
bool millisecondClock(time_msecs& outMS);
void sleepMilliseconds(uint32 ms);
// The C library's "%c" text for a wall-clock second in local time; empty when
// it does not fit 512 bytes.
UTF8String localTimeText(time_secs when);

// Text.
bool equalIgnoreCase(const char* left, const char* right);  // ASCII letters only
void writeStdOut(const char* text);

}

#endif
