// Timed reads and writes, graceful close and socket error text, on real
// loopback TCP connections. The side under test is non-blocking, as every
// caller sets it up; the peer is a plain blocking socket, driven from the
// test or from a thread.
#include "growthlimit.h"
#include "kitchensink.h"
#include "socketops.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

typedef std::chrono::steady_clock Clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string contents(const ByteStream& s)
{
    if (s.getLength() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(s.getReadPtr()), s.getLength());
}

std::string pattern(size_t length, unsigned seed = 0)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xFF);
    return bytes;
}

void sendAll(int sock, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string socketErrorText(int code)
{
    return "(" + std::to_string(code) + "): \"" + strerror(code) + " \"";
}

// A connected loopback pair: `tested` is non-blocking, `peer` blocking.
class SocketOpsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(-1, listener);
        sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, listen(listener, 1));
        socklen_t len = sizeof(addr);
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));

        tested = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(-1, tested);
        ASSERT_EQ(0, connect(tested, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        peer = accept(listener, 0, 0);
        close(listener);
        ASSERT_NE(-1, peer);
        int on = 1;
        ASSERT_EQ(0, ioctl(tested, FIONBIO, &on));
    }

    void TearDown() override
    {
        if (peerThread.joinable())
            peerThread.join();
        closePeer();
        if (tested != -1)
            close(tested);
    }

    void closePeer()
    {
        if (peer != -1)
            close(peer);
        peer = -1;
    }

    // The peer resets the connection instead of closing it in order.
    void resetPeer()
    {
        linger hard = {1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        closePeer();
    }

    int tested = -1;
    int peer = -1;
    std::thread peerThread;
};

const time_msecs kTimeout = 150;
// A timed operation ends at its deadline, or one whole wait later; the rest
// is the margin of a slow, busy machine.
const long kLatest = 2 * static_cast<long>(kTimeout) + 350;

}  // namespace

// ---- reading ----

TEST_F(SocketOpsTest, ReadTakesExactlyTheBytesAskedFor)
{
    const std::string sent = pattern(50);
    sendAll(peer, sent);

    ByteStream stream;
    UTF8String error = "stale";
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 40, kTimeout, stream, error));
    EXPECT_EQ("", error);
    EXPECT_EQ(sent.substr(0, 40), contents(stream));

    // The rest stays on the connection for the next read.
    ByteStream rest;
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 10, kTimeout, rest, error));
    EXPECT_EQ(sent.substr(40), contents(rest));
}

TEST_F(SocketOpsTest, ReadAppendsToWhatTheStreamHolds)
{
    const std::string sent = pattern(40, 7);
    sendAll(peer, sent);

    ByteStream stream;
    stream.pushBytesBack("abc", 3);
    UTF8String error;
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 40, kTimeout, stream, error));
    EXPECT_EQ(43u, stream.getLength());
    EXPECT_EQ("abc" + sent, contents(stream));
}

TEST_F(SocketOpsTest, ReadOfALargeBodyAtOnceAndInChunks)
{
    // All at once (more than one receive buffer), with bytes behind it.
    const std::string body = pattern(10000, 3);
    sendAll(peer, body + "next");
    ByteStream stream;
    UTF8String error;
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 10000, kTimeout, stream, error));
    EXPECT_TRUE(contents(stream) == body);
    ByteStream next;
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 4, kTimeout, next, error));
    EXPECT_EQ("next", contents(next));

    // In four chunks with pauses between them.
    const std::string slow = pattern(10000, 9);
    const int peerSocket = peer;
    peerThread = std::thread([peerSocket, slow]() {
        for (size_t offset = 0; offset < slow.size(); offset += 2500)
        {
            sendAll(peerSocket, slow.substr(offset, 2500));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ByteStream chunks;
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 10000, 2000, chunks, error)) << error;
    EXPECT_TRUE(contents(chunks) == slow);
}

// A large read from a peer that sends it in small pieces: the stream holds
// exactly what was sent, and its block grew ahead of the bytes, a handful of
// times in all, never past the length the read ends at. Growing to the exact
// length on every receive would take one block per receive.
TEST_F(SocketOpsTest, LargeReadInSmallPiecesGrowsTheStreamAFewTimes)
{
    const std::string sent = pattern(3 * 1024 * 1024 + 5, 11);
    const int peerSocket = peer;
    peerThread = std::thread([peerSocket, sent]() {
        int on = 1;
        setsockopt(peerSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        for (size_t offset = 0; offset < sent.size(); offset += 700)
            sendAll(peerSocket, sent.substr(offset, 700));
    });
    ByteStream stream;
    stream.pushBytesBack("abc", 3);
    UTF8String error;
    GrowthLimit counted(static_cast<size_t>(-1));
    EXPECT_TRUE(SocketOps::readTCPStream(tested, static_cast<uint32>(sent.size()), 5000, stream, error)) << error;
    EXPECT_TRUE(contents(stream) == "abc" + sent);
    EXPECT_EQ(stream.getLength(), stream.getCapacity());
    EXPECT_LE(counted.requested(), 32);
}

// The room ahead follows what arrives, not what the read was asked for: a
// read of 64 MiB that gets 10000 bytes holds a block of less than twice
// them. A doubled block the heap refuses does not end the read while the
// exact growth still fits.
TEST_F(SocketOpsTest, ReadGrowsTheStreamWithWhatArrives)
{
    const std::string few = pattern(10000, 12);
    sendAll(peer, few);
    ByteStream claimed;
    UTF8String error;
    EXPECT_FALSE(SocketOps::readTCPStream(tested, 64u * 1024 * 1024, kTimeout, claimed, error));
    EXPECT_EQ("Operation timed out.", error);
    EXPECT_TRUE(contents(claimed) == few);
    EXPECT_LT(claimed.getCapacity(), 2u * 10000);

    // All 20000 bytes are there, so every receive takes 4096: the stream
    // grows to 4096 and 8192, is refused 16384 but gets the exact 12288,
    // and is refused 16384 again.
    const std::string sent = pattern(20000, 13);
    sendAll(peer, sent);
    ByteStream limited;
    {
        GrowthLimit limit(16000);
        EXPECT_FALSE(SocketOps::readTCPStream(tested, 20000, kTimeout, limited, error));
    }
    EXPECT_EQ("Cannot store the bytes read: out of memory.", error);
    EXPECT_TRUE(contents(limited) == sent.substr(0, 12288));
}

// A stream that cannot grow ends the read at once with its own text; what
// it stored before stays, and nothing is reported as read that was not
// stored.
TEST_F(SocketOpsTest, ReadFailsWhenTheStreamCannotGrow)
{
    // Two receive buffers' worth waiting on the connection: the first 4096
    // bytes fit the limit, the rest does not.
    const std::string sent = pattern(5000, 5);
    sendAll(peer, sent);
    ByteStream stream;
    stream.pushBytesBack("abc", 3);
    UTF8String error;
    const Clock::time_point start = Clock::now();
    {
        GrowthLimit limit(3 + 4096);
        EXPECT_FALSE(SocketOps::readTCPStream(tested, 5000, 2000, stream, error));
        EXPECT_EQ(1, limit.refused());
    }
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ("Cannot store the bytes read: out of memory.", error);
    EXPECT_TRUE(contents(stream) == "abc" + sent.substr(0, 4096));

    // Not even the first byte finds room.
    sendAll(peer, "xyz");
    ByteStream empty;
    GrowthLimit none(0);
    EXPECT_FALSE(SocketOps::readTCPStream(tested, 3, 2000, empty, error));
    EXPECT_EQ("Cannot store the bytes read: out of memory.", error);
    EXPECT_EQ(0u, empty.getLength());
    EXPECT_EQ(nullptr, empty.getReadPtr());
}

TEST_F(SocketOpsTest, ReadFromAPeerThatClosesEarly)
{
    const std::string sent = pattern(30);
    sendAll(peer, sent);
    closePeer();

    ByteStream stream;
    UTF8String error;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SocketOps::readTCPStream(tested, 40, 2000, stream, error));
    EXPECT_EQ("Socket read EOF.", error);
    EXPECT_EQ(sent, contents(stream));
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(SocketOpsTest, ReadFromAPeerThatResets)
{
    resetPeer();
    ByteStream stream;
    UTF8String error;
    EXPECT_FALSE(SocketOps::readTCPStream(tested, 10, kTimeout, stream, error));
    EXPECT_EQ("Cannot read from socket. Socket error: " + socketErrorText(ECONNRESET), error);
    EXPECT_EQ(0u, stream.getLength());
}

TEST_F(SocketOpsTest, ReadFromASilentPeerTimesOut)
{
    const std::string sent = pattern(30);
    sendAll(peer, sent);

    ByteStream stream;
    UTF8String error;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SocketOps::readTCPStream(tested, 40, kTimeout, stream, error));
    const long elapsed = msSince(start);
    EXPECT_EQ("Operation timed out.", error);
    EXPECT_EQ(sent, contents(stream));
    EXPECT_GE(elapsed, static_cast<long>(kTimeout) - 1);
    EXPECT_LE(elapsed, kLatest);
}

TEST_F(SocketOpsTest, ReadDeadlineHoldsAgainstATricklingPeer)
{
    // A byte every 40 ms keeps every single wait short; the deadline still
    // ends the read.
    const int peerSocket = peer;
    peerThread = std::thread([peerSocket]() {
        for (int i = 0; i < 20; ++i)
        {
            if (send(peerSocket, "x", 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    ByteStream stream;
    UTF8String error;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SocketOps::readTCPStream(tested, 1000, kTimeout, stream, error));
    const long elapsed = msSince(start);
    EXPECT_EQ("Operation timed out.", error);
    EXPECT_GE(stream.getLength(), 1u);
    EXPECT_LT(stream.getLength(), 20u);
    EXPECT_GE(elapsed, static_cast<long>(kTimeout) - 1);
    EXPECT_LE(elapsed, kLatest);
}

TEST_F(SocketOpsTest, ReadWithTimeoutZero)
{
    // Nothing there: one pass, then the deadline.
    ByteStream stream;
    UTF8String error;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(SocketOps::readTCPStream(tested, 5, 0, stream, error));
    EXPECT_EQ("Operation timed out.", error);
    EXPECT_LT(msSince(start), 500);

    // Bytes already there: read at once.
    sendAll(peer, "hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 5, 0, stream, error));
    EXPECT_EQ("hello", contents(stream));
}

TEST_F(SocketOpsTest, ReadWithoutSocketOrWithoutBytes)
{
    ByteStream stream;
    stream.pushBytesBack("abc", 3);
    UTF8String error = "stale";
    EXPECT_FALSE(SocketOps::readTCPStream(-1, 10, kTimeout, stream, error));
    EXPECT_EQ("", error);
    EXPECT_EQ("abc", contents(stream));

    // Nothing asked: true at once, even though the peer is silent.
    error = "stale";
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 0, 5000, stream, error));
    EXPECT_EQ("", error);
    EXPECT_EQ("abc", contents(stream));
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(SocketOpsTest, FailingWaitsAreRetriedUntilTheDeadline)
{
    // A descriptor number that is no longer open: every select fails at
    // once, and only the deadline ends the operation.
    const int stale = dup(tested);
    ASSERT_NE(-1, stale);
    close(stale);

    ByteStream stream;
    UTF8String error;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SocketOps::readTCPStream(stale, 10, kTimeout, stream, error));
    const long elapsed = msSince(start);
    EXPECT_EQ("Operation timed out.", error);
    EXPECT_GE(elapsed, static_cast<long>(kTimeout) - 1);
    EXPECT_LE(elapsed, kLatest);
}

// ---- writing ----

TEST_F(SocketOpsTest, WriteSendsEveryByteInOrder)
{
    // Far more than the socket buffers hold, so the write takes many passes.
    const std::string body = pattern(4 * 1024 * 1024, 5);
    ByteStream stream;
    stream.pushBytesBack(body.data(), static_cast<uint32>(body.size()));

    std::string received;
    const int peerSocket = peer;
    const size_t expected = body.size();
    peerThread = std::thread([peerSocket, expected, &received]() {
        char buffer[65536];
        while (received.size() < expected)
        {
            ssize_t n = recv(peerSocket, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    UTF8String error = "stale";
    EXPECT_TRUE(SocketOps::writeTCPStream(tested, stream, 5000, error));
    EXPECT_EQ("", error);
    peerThread.join();
    EXPECT_TRUE(received == body) << "received " << received.size() << " of " << body.size() << " bytes";
}

TEST_F(SocketOpsTest, WriteToAPeerThatDoesNotReadTimesOut)
{
    int small = 4096;
    setsockopt(tested, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string body = pattern(8 * 1024 * 1024);
    ByteStream stream;
    stream.pushBytesBack(body.data(), static_cast<uint32>(body.size()));

    UTF8String error;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SocketOps::writeTCPStream(tested, stream, kTimeout, error));
    const long elapsed = msSince(start);
    EXPECT_EQ("Operation timed out.", error);
    EXPECT_GE(elapsed, static_cast<long>(kTimeout) - 1);
    EXPECT_LE(elapsed, kLatest);
}

TEST_F(SocketOpsTest, WriteToAPeerThatClosedFailsWithoutBrokenPipeSignal)
{
    closePeer();

    // In a child with the default broken-pipe action, which ends a process
    // that receives the signal; the child reports its results through a pipe.
    int results[2];
    ASSERT_EQ(0, pipe(results));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0)
    {
        close(results[0]);
        signal(SIGPIPE, SIG_DFL);
        ByteStream stream;
        stream.pushBytesBack("first", 5);
        UTF8String error;
        // The first bytes reach the closed peer, which answers with a reset;
        // later writes then fail.
        bool ok = SocketOps::writeTCPStream(tested, stream, kTimeout, error);
        for (int i = 0; ok && i < 50; ++i)
        {
            usleep(10 * 1000);
            ok = SocketOps::writeTCPStream(tested, stream, kTimeout, error);
        }
        const std::string report = std::string(ok ? "1" : "0") + error;
        if (write(results[1], report.data(), report.size()) < 0)
            _exit(3);
        _exit(0);
    }
    close(results[1]);
    std::string report;
    char buffer[1024];
    ssize_t n;
    while ((n = read(results[0], buffer, sizeof(buffer))) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(results[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_FALSE(WIFSIGNALED(status)) << "the writer died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_FALSE(report.empty());
    EXPECT_EQ('0', report[0]) << "every write succeeded";
    const std::string error = report.substr(1);
    EXPECT_TRUE(error == "Cannot write to socket. Socket error: " + socketErrorText(EPIPE) ||
                error == "Cannot write to socket. Socket error: " + socketErrorText(ECONNRESET))
        << error;
}

TEST_F(SocketOpsTest, WriteWithoutSocketOrWithoutBytes)
{
    ByteStream stream;
    stream.pushBytesBack("abc", 3);
    UTF8String error = "stale";
    EXPECT_FALSE(SocketOps::writeTCPStream(-1, stream, kTimeout, error));
    EXPECT_EQ("", error);

    ByteStream empty;
    error = "stale";
    EXPECT_TRUE(SocketOps::writeTCPStream(tested, empty, kTimeout, error));
    EXPECT_EQ("", error);

    // A writable socket needs no wait, even with time-out 0.
    EXPECT_TRUE(SocketOps::writeTCPStream(tested, stream, 0, error));
    char buffer[3];
    ASSERT_EQ(3, recv(peer, buffer, 3, MSG_WAITALL));
    EXPECT_EQ("abc", std::string(buffer, 3));
}

// ---- handles the descriptor sets cannot hold ----

TEST_F(SocketOpsTest, HandleBeyondTheDescriptorSetIsRefused)
{
    const int high = 1100;
    static_assert(FD_SETSIZE <= 1100, "the test handle must lie beyond the descriptor set");
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur <= static_cast<rlim_t>(high))
    {
        rlimit raised = limit;
        raised.rlim_cur = high + 1;
        if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur)
            raised.rlim_max = raised.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit: " << strerror(errno);
    }
    ASSERT_EQ(-1, fcntl(high, F_GETFD)) << "descriptor " << high << " is already in use";
    ASSERT_EQ(high, dup2(tested, high));

    // Bytes are waiting, so a read that went ahead would find them.
    sendAll(peer, "waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ByteStream stream;
    UTF8String readError, writeError;
    ByteStream toSend;
    toSend.pushBytesBack("data", 4);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(SocketOps::readTCPStream(high, 7, kTimeout, stream, readError));
    EXPECT_FALSE(SocketOps::writeTCPStream(high, toSend, kTimeout, writeError));
    const long elapsed = msSince(start);
    close(high);

    EXPECT_EQ("Socket handle does not fit the descriptor set.", readError);
    EXPECT_EQ("Socket handle does not fit the descriptor set.", writeError);
    EXPECT_EQ(0u, stream.getLength());
    EXPECT_LT(elapsed, static_cast<long>(kTimeout));

    // Nothing was taken from the connection and nothing sent on it.
    ByteStream still;
    UTF8String error;
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 7, kTimeout, still, error));
    EXPECT_EQ("waiting", contents(still));
    char probe;
    EXPECT_EQ(-1, recv(peer, &probe, 1, MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno);
}

// ---- discarding unread input ----

namespace
{

// Waits until `count` bytes wait unread on `sock` (at most two seconds).
bool waitUnread(int sock, int count)
{
    const Clock::time_point start = Clock::now();
    int unread = 0;
    while (ioctl(sock, FIONREAD, &unread) == 0 && unread < count && msSince(start) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return unread >= count;
}

}  // namespace

TEST_F(SocketOpsTest, DiscardTakesWhatHasArrivedUpToTheCap)
{
    EXPECT_EQ(0u, SocketOps::discardPending(-1, 65536));

    // Nothing has arrived: nothing taken, no wait.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0u, SocketOps::discardPending(tested, 65536));
    EXPECT_LT(msSince(start), 1000);

    // Less than the cap, in more than one chunk of its buffer.
    sendAll(peer, pattern(9000, 1));
    ASSERT_TRUE(waitUnread(tested, 9000));
    EXPECT_EQ(9000u, SocketOps::discardPending(tested, 65536));
    EXPECT_EQ(0u, SocketOps::discardPending(tested, 65536));

    // More than the cap: exactly the cap goes, the rest stays in order.
    const std::string sent = pattern(10000, 2);
    sendAll(peer, sent);
    ASSERT_TRUE(waitUnread(tested, 10000));
    EXPECT_EQ(4196u, SocketOps::discardPending(tested, 4196));
    ByteStream rest;
    UTF8String error;
    EXPECT_TRUE(SocketOps::readTCPStream(tested, 10000 - 4196, kTimeout, rest, error)) << error;
    EXPECT_TRUE(contents(rest) == sent.substr(4196));
    EXPECT_EQ(0u, SocketOps::discardPending(tested, 0));

    // Bytes before the end of stream: they go, the end stops the loop.
    sendAll(peer, "tail");
    closePeer();
    start = Clock::now();
    EXPECT_EQ(4u, SocketOps::discardPending(tested, 65536));
    EXPECT_EQ(0u, SocketOps::discardPending(tested, 65536));
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(SocketOpsTest, DiscardOnAResetConnectionStopsAtTheError)
{
    resetPeer();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(0u, SocketOps::discardPending(tested, 65536));
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(SocketOpsTest, DiscardBeforeTheCloseDeliversTheWholeAnswer)
{
    // The peer sends more than the tested side reads, then waits while a
    // large answer fills the socket buffers, and reads it to the end. Closing
    // over the unread bytes would reset the connection and cut the answer.
    sendAll(peer, "xml" + std::string(2000, 'x'));
    ASSERT_TRUE(waitUnread(tested, 2003));
    char word[3];
    ASSERT_EQ(3, recv(tested, word, sizeof(word), 0));

    const std::string answer = pattern(2 * 1024 * 1024, 4);
    ByteStream stream;
    stream.pushBytesBack(answer.data(), static_cast<uint32>(answer.size()));
    std::string received;
    int endError = -1;
    const int peerSocket = peer;
    peerThread = std::thread([peerSocket, &received, &endError]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char buffer[65536];
        for (;;)
        {
            ssize_t n = recv(peerSocket, buffer, sizeof(buffer), 0);
            if (n <= 0)
            {
                endError = n == 0 ? 0 : errno;
                return;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    UTF8String error;
    ASSERT_TRUE(SocketOps::writeTCPStream(tested, stream, 5000, error)) << error;
    EXPECT_EQ(2000u, SocketOps::discardPending(tested, 65536));
    SocketOps::gracefulClose(tested);
    tested = -1;
    peerThread.join();

    EXPECT_EQ(0, endError) << strerror(endError);
    EXPECT_TRUE(received == answer) << "received " << received.size() << " of " << answer.size() << " bytes";
}

// ---- close and error text ----

TEST_F(SocketOpsTest, GracefulCloseEndsTheConnection)
{
    SocketOps::gracefulClose(-1);  // nothing to do

    SocketOps::gracefulClose(tested);
    EXPECT_EQ(-1, fcntl(tested, F_GETFD));
    EXPECT_EQ(EBADF, errno);
    tested = -1;

    char buffer[4];
    timeval wait = {2, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    EXPECT_EQ(0, recv(peer, buffer, sizeof(buffer), 0));
}

TEST(SocketErrorText, ConnectionRefusedOnLoopback)
{
    // A port that was just free: bound, then released without listening.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(-1, probe);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len));
    close(probe);

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(-1, sock);
    ASSERT_EQ(-1, connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(ECONNREFUSED, errno);
    int code = 0;
    const UTF8String text = SocketOps::formatLastSocketError(&code);
    close(sock);
    EXPECT_EQ(111, code);
    EXPECT_EQ("(111): \"Connection refused \"", text);
}

TEST(SocketErrorText, BothForms)
{
    errno = ECONNRESET;
    int code = -7;
    UTF8String text = "stale";
    SocketOps::formatLastSocketError(code, text);
    EXPECT_EQ(ECONNRESET, code);
    EXPECT_EQ(strerror(ECONNRESET), text);

    errno = EPIPE;
    EXPECT_EQ(socketErrorText(EPIPE), SocketOps::formatLastSocketError(0));

    // A code the system has no name for still gives a text of that shape.
    errno = 4242;
    EXPECT_EQ(socketErrorText(4242), SocketOps::formatLastSocketError(&code));
    EXPECT_EQ(4242, code);
}
