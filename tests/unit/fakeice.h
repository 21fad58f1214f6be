// Test helpers for the engine of our own: building Ice 1.0 wire bytes by hand
// (values, Murmur records, proxies, messages), parsing the requests the
// engine writes, and a fake Ice peer on loopback for what a real Murmur
// cannot be made to do (cut replies, silence, garbage, exceptions on demand).
#ifndef SKARVELL_TESTS_FAKEICE_H
#define SKARVELL_TESTS_FAKEICE_H

#include "bytestream.h"
#include "murmurquery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakeice
{

// ---------------------------------------------------------------- bytes ----

inline std::string fromHex(const std::string& text)
{
    std::string out;
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0)
            high = v;
        else
        {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (i != 0)
            out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A stream holding exactly these bytes in a block of exactly their size, so
// that a read past the end is a heap overflow the sanitizer build reports.
inline ByteStream streamOf(const std::string& bytes)
{
    ByteStream stream;
    if (!bytes.empty())
        stream.pushBytesBack(bytes.data(), static_cast<uint32>(bytes.size()));
    return stream;
}

inline std::string bytesOf(const ByteStream& stream)
{
    if (stream.getLength() == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(stream.getReadPtr()), stream.getLength());
}

// Ice encoding 1.0 values, little-endian, appended in call order.
class Wire
{
public:
    Wire& u8(unsigned v)
    {
        b.push_back(static_cast<char>(v & 0xFF));
        return *this;
    }
    Wire& i16(int v)
    {
        return u8(v).u8(v >> 8);
    }
    Wire& u32(uint32 v)
    {
        return u8(v).u8(v >> 8).u8(v >> 16).u8(v >> 24);
    }
    Wire& i32(int v)
    {
        return u32(static_cast<uint32>(v));
    }
    Wire& f32(float v)
    {
        uint32 bits;
        memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Wire& boolean(bool v)
    {
        return u8(v ? 1 : 0);
    }
    Wire& size(uint32 n)
    {
        if (n < 255)
            return u8(n);
        return u8(255).u32(n);
    }
    Wire& str(const std::string& s)
    {
        size(static_cast<uint32>(s.size()));
        b += s;
        return *this;
    }
    Wire& raw(const std::string& s)
    {
        b += s;
        return *this;
    }
    Wire& intSeq(const std::vector<int>& values)
    {
        size(static_cast<uint32>(values.size()));
        for (size_t i = 0; i < values.size(); ++i)
            i32(values[i]);
        return *this;
    }
    Wire& stringMap(const std::vector<std::pair<std::string, std::string> >& entries)
    {
        size(static_cast<uint32>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i)
            str(entries[i].first).str(entries[i].second);
        return *this;
    }

    // One entry of a Murmur::ChannelMap: the key, then the channel record.
    Wire& channel(int key, const MurmurQuery::Channel& c, const std::vector<int>& links = std::vector<int>())
    {
        return i32(key).i32(c.id).str(c.name).i32(c.parent).intSeq(links).str(c.description).boolean(c.temporary).i32(
            c.position);
    }

    // One entry of a Murmur::UserMap in the layout of a server version:
    // prioritySpeaker and recording from 1.2.3, the pings from 1.2.4.
    Wire& user(int key, const MurmurQuery::User& u, bool from123, bool from124,
               const std::string& address = std::string())
    {
        i32(key).i32(u.session).i32(u.userid).boolean(u.mute).boolean(u.deaf).boolean(u.suppress);
        if (from123)
            boolean(u.prioritySpeaker);
        boolean(u.selfMute).boolean(u.selfDeaf);
        if (from123)
            boolean(u.recording);
        i32(u.channel).str(u.name).i32(u.onlinesecs).i32(u.bytespersec).i32(u.version);
        str(u.release).str(u.os).str(u.osversion).str(u.identity).str(u.context).str(u.comment);
        str(address);   // a byte sequence has the shape of a string
        boolean(u.tcponly).i32(u.idlesecs);
        if (from124)
            f32(u.udpPing).f32(u.tcpPing);
        return *this;
    }

    // An endpoint of a proxy: the type, then an encapsulation whose size
    // counts its own four bytes and the two version bytes.
    Wire& endpoint(int type, const std::string& body)
    {
        return i16(type).u32(static_cast<uint32>(6 + body.size())).u8(1).u8(0).raw(body);
    }
    static std::string tcpEndpointBody(const std::string& host, int port, int timeout = -1, bool compress = false)
    {
        return Wire().str(host).i32(port).i32(timeout).boolean(compress).bytes();
    }

    // A proxy of encoding 1.0 with endpoints (each a type and a body), or,
    // without endpoints, an adapter id.
    Wire& proxy(const std::string& name, const std::string& category,
                const std::vector<std::pair<int, std::string> >& endpoints, const std::string& adapterId = "",
                const std::vector<std::string>& facet = std::vector<std::string>(), int mode = 0, bool secure = false)
    {
        str(name).str(category);
        size(static_cast<uint32>(facet.size()));
        for (size_t i = 0; i < facet.size(); ++i)
            str(facet[i]);
        u8(mode).boolean(secure).size(static_cast<uint32>(endpoints.size()));
        for (size_t i = 0; i < endpoints.size(); ++i)
            endpoint(endpoints[i].first, endpoints[i].second);
        if (endpoints.empty())
            str(adapterId);
        return *this;
    }
    Wire& nullProxy()
    {
        return str("").str("");
    }

    const std::string& bytes() const
    {
        return b;
    }
    operator std::string() const
    {
        return b;
    }

private:
    std::string b;
};

// A tree as text: id{users}(children), e.g. 0{a}(1(3),2{b,c}).
inline std::string renderTree(const MurmurQuery::Tree::Node& node)
{
    std::string text = std::to_string(node.c.id);
    if (!node.users.empty())
    {
        text += "{";
        for (std::list<MurmurQuery::User>::const_iterator u = node.users.begin(); u != node.users.end(); ++u)
            text += (u == node.users.begin() ? "" : ",") + u->name;
        text += "}";
    }
    if (!node.children.empty())
    {
        text += "(";
        for (std::list<MurmurQuery::Tree::Node>::const_iterator n = node.children.begin(); n != node.children.end();
             ++n)
            text += (n == node.children.begin() ? "" : ",") + renderTree(*n);
        text += ")";
    }
    return text;
}

// ------------------------------------------------------------- messages ----

// A 14-byte header; every field can be bent for the cases that need it.
struct Header
{
    std::string magic;
    int protoMajor, protoMinor, encodeMajor, encodeMinor, type, compression;
    uint32 size;

    explicit Header(int messageType = 2, uint32 messageSize = 14)
        : magic("IceP"), protoMajor(1), protoMinor(0), encodeMajor(1), encodeMinor(0), type(messageType),
          compression(0), size(messageSize)
    {
    }
    std::string bytes() const
    {
        return Wire()
            .raw(magic)
            .u8(protoMajor)
            .u8(protoMinor)
            .u8(encodeMajor)
            .u8(encodeMinor)
            .u8(type)
            .u8(compression)
            .u32(size)
            .bytes();
    }
};

inline std::string validateMessage()
{
    return Header(3, 14).bytes();
}

// A whole reply: header, request id, status, and the result encapsulation
// (size counting its own 6 head bytes, version 1.0, the values).
inline std::string replyMessage(uint32 requestId, int status, const std::string& values)
{
    const std::string body =
        Wire().u32(requestId).u8(status).u32(static_cast<uint32>(6 + values.size())).u8(1).u8(0).raw(values).bytes();
    return Header(2, static_cast<uint32>(14 + body.size())).bytes() + body;
}

inline uint32 readU32(const std::string& bytes, size_t offset)
{
    return static_cast<uint32>(static_cast<unsigned char>(bytes[offset])) |
           (static_cast<uint32>(static_cast<unsigned char>(bytes[offset + 1])) << 8) |
           (static_cast<uint32>(static_cast<unsigned char>(bytes[offset + 2])) << 16) |
           (static_cast<uint32>(static_cast<unsigned char>(bytes[offset + 3])) << 24);
}

inline void writeU32(std::string& bytes, size_t offset, uint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The first `length` bytes of a reply with its message size and its result
// size made to agree with the cut (a reply that is short but consistent).
inline std::string consistentCut(const std::string& reply, size_t length)
{
    std::string cut = reply.substr(0, length);
    if (cut.size() >= 14)
        writeU32(cut, 10, static_cast<uint32>(cut.size()));
    if (cut.size() >= 23)
        writeU32(cut, 19, static_cast<uint32>(cut.size() - 19));
    return cut;
}

// ------------------------------------------------------------- requests ----

// A request as the engine writes it, taken apart.
struct IceRequest
{
    std::string raw;
    uint32 id;
    std::string name, category;
    std::vector<std::string> facet;
    std::string operation;
    int mode;
    std::map<std::string, std::string> context;
    uint32 paramsSize;
    int paramsMajor, paramsMinor;
    std::string params;

    IceRequest() : id(0), mode(-1), paramsSize(0), paramsMajor(-1), paramsMinor(-1) {}
};

class Cursor
{
public:
    explicit Cursor(const std::string& bytes, size_t start = 0) : b(bytes), pos(start), ok(true) {}
    bool good() const
    {
        return ok;
    }
    size_t offset() const
    {
        return pos;
    }
    unsigned u8()
    {
        if (!need(1))
            return 0;
        return static_cast<unsigned char>(b[pos++]);
    }
    uint32 u32()
    {
        if (!need(4))
            return 0;
        uint32 v = readU32(b, pos);
        pos += 4;
        return v;
    }
    uint32 size()
    {
        unsigned first = u8();
        return first == 255 ? u32() : first;
    }
    std::string str()
    {
        uint32 n = size();
        if (!need(n))
            return std::string();
        std::string s = b.substr(pos, n);
        pos += n;
        return s;
    }
    std::string rest()
    {
        std::string s = b.substr(pos);
        pos = b.size();
        return s;
    }

private:
    bool need(size_t n)
    {
        if (!ok || b.size() - pos < n)
            ok = false;
        return ok;
    }
    const std::string& b;
    size_t pos;
    bool ok;
};

// True when `raw` is one well-formed request message, nothing missing and
// nothing left over.
inline bool parseRequest(const std::string& raw, IceRequest& out)
{
    out = IceRequest();
    out.raw = raw;
    if (raw.size() < 14 || raw.compare(0, 4, "IceP") != 0 || raw[4] != 1 || raw[5] != 0 || raw[6] != 1 ||
        raw[7] != 0 || raw[8] != 0 || raw[9] != 0 || readU32(raw, 10) != raw.size())
        return false;
    Cursor c(raw, 14);
    out.id = c.u32();
    out.name = c.str();
    out.category = c.str();
    uint32 facets = c.size();
    for (uint32 i = 0; c.good() && i < facets; ++i)
        out.facet.push_back(c.str());
    out.operation = c.str();
    out.mode = static_cast<int>(c.u8());
    uint32 entries = c.size();
    for (uint32 i = 0; c.good() && i < entries; ++i)
    {
        std::string key = c.str();
        out.context[key] = c.str();
    }
    out.paramsSize = c.u32();
    out.paramsMajor = static_cast<int>(c.u8());
    out.paramsMinor = static_cast<int>(c.u8());
    out.params = c.rest();
    return c.good() && out.paramsSize == 6 + out.params.size();
}

// -------------------------------------------------------------- sockets ----

inline bool sendAll(int sock, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Exactly `count` bytes within the deadline; false on end of stream,
// failure or time-out.
inline bool recvExact(int sock, size_t count, std::string& out, int timeoutMS)
{
    const std::chrono::steady_clock::time_point end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (count > 0)
    {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd pfd = {sock, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(sock, buffer, count < sizeof(buffer) ? count : sizeof(buffer), 0);
        if (n <= 0)
            return false;
        out.append(buffer, static_cast<size_t>(n));
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Reads and drops until the other side closes; false when it did not
// within the deadline.
inline bool waitForEof(int sock, int timeoutMS)
{
    const std::chrono::steady_clock::time_point end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;)
    {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd pfd = {sock, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
    }
}

// A listening socket on 127.0.0.1 with a port the system chose.
inline int listenLoopback(int& outPort)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(sock, 16) != 0)
    {
        close(sock);
        return -1;
    }
    socklen_t len = sizeof(addr);
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    outPort = ntohs(addr.sin_port);
    return sock;
}

// A loopback port that was free a moment ago and has no listener.
inline int unusedPort()
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    close(sock);
    return ntohs(addr.sin_port);
}

// ------------------------------------------------------------ fake peers ----

// Accepts connections on loopback in a thread of its own and hands each,
// one after the other, to the handler; closes it when the handler returns.
class FakeIceServer
{
public:
    typedef std::function<void(int sock)> Handler;

    explicit FakeIceServer(Handler handler) : handler(handler), listener(-1), portNo(0), stop(false), acceptCount(0)
    {
        listener = listenLoopback(portNo);
        thread = std::thread(&FakeIceServer::loop, this);
    }
    ~FakeIceServer()
    {
        stop = true;
        thread.join();
        close(listener);
    }
    int port() const
    {
        return portNo;
    }
    std::string endpoint() const
    {
        return "tcp -h 127.0.0.1 -p " + std::to_string(portNo);
    }
    int accepted() const
    {
        return acceptCount;
    }

private:
    FakeIceServer(const FakeIceServer&);
    FakeIceServer& operator=(const FakeIceServer&);

    void loop()
    {
        while (!stop)
        {
            pollfd pfd = {listener, POLLIN, 0};
            if (poll(&pfd, 1, 5) <= 0)
                continue;
            int sock = accept(listener, 0, 0);
            if (sock < 0)
                continue;
            ++acceptCount;
            handler(sock);
            close(sock);
        }
    }

    Handler handler;
    int listener;
    int portNo;
    std::atomic<bool> stop;
    std::atomic<int> acceptCount;
    std::thread thread;
};

// What the fake Murmur does for one request: send these bytes, then go on
// reading requests, close the connection, or hold it open in silence until
// the engine closes it.
struct Answer
{
    enum After
    {
        Continue,
        Close,
        Hold
    };
    std::string bytes;
    After after;
    Answer(const std::string& b = std::string(), After a = Continue) : bytes(b), after(a) {}
};

// The values the fake Murmur serves by default.
struct Sample
{
    static MurmurQuery::Channel channel(int id, const std::string& name, int parent, int position = 0,
                                        const std::string& description = "", bool temporary = false)
    {
        MurmurQuery::Channel c;
        c.id = id;
        c.name = name;
        c.parent = parent;
        c.position = position;
        c.description = description;
        c.temporary = temporary;
        return c;
    }
    static MurmurQuery::User user(int session, const std::string& name, int channel)
    {
        MurmurQuery::User u;
        u.session = session;
        u.userid = session * 10;
        u.name = name;
        u.channel = channel;
        u.mute = session % 2 == 1;
        u.prioritySpeaker = true;
        u.recording = true;
        u.selfDeaf = true;
        u.onlinesecs = 60 * session;
        u.bytespersec = 1000 + session;
        u.version = 0x010204;
        u.release = "1.2." + std::to_string(session);
        u.os = "Linux";
        u.osversion = "6.1";
        u.identity = "id" + std::to_string(session);
        u.context = "ctx";
        u.comment = "comment of " + name;
        u.tcponly = session % 3 == 0;
        u.idlesecs = session + 7;
        u.udpPing = 1.5f * session;
        u.tcpPing = 0.25f * session;
        return u;
    }
    static std::string channels()
    {
        return Wire()
            .size(4)
            .channel(0, channel(0, "Root", -1, 0, "the root"))
            .channel(3, channel(3, "AFK", 0, 9, "", true))
            .channel(1, channel(1, "Lobby", 0, 2), std::vector<int>(1, 3))
            .channel(4, channel(4, "Inner", 1, 0, "deep"))
            .bytes();
    }
    static std::string users(bool from123, bool from124)
    {
        return Wire()
            .size(3)
            .user(1, user(1, "alice", 1), from123, from124, fromHex("0000000000000000 0000ffff7f000001"))
            .user(2, user(2, "bob", 0), from123, from124)
            .user(3, user(3, "carol", 4), from123, from124, fromHex("0a000001"))
            .bytes();
    }
    static std::string bootedServers()
    {
        std::vector<std::pair<int, std::string> > endpoints(1, std::make_pair(1, Wire::tcpEndpointBody("127.0.0.1",
                                                                                                           6502)));
        return Wire().size(1).proxy("1", "s", endpoints).bytes();
    }
};

// A Murmur that speaks only the wire protocol: it greets every connection
// with a validate-connection message and answers each request through the
// responder registered for its operation name. The defaults answer like a
// Murmur 1.2.4 with one booted server "s/1"; tests replace what they need.
class FakeMurmur
{
public:
    typedef std::function<Answer(const IceRequest&)> Responder;

    FakeMurmur() : greeting(validateMessage()), closedByEngine(0), server(std::bind(&FakeMurmur::serve, this,
                                                                                      std::placeholders::_1))
    {
        answer("ice_isA", Wire().boolean(true));
        answer("getVersion", Wire().i32(1).i32(2).i32(4).str("1.2.4"));
        answer("getBootedServers", Sample::bootedServers());
        answer("getDefaultConf", Wire().stringMap(defaultConf()));
        answer("getAllConf", Wire().stringMap(serverConf()));
        answer("getChannels", Sample::channels());
        answer("getUsers", Sample::users(true, true));
    }

    static std::vector<std::pair<std::string, std::string> > defaultConf()
    {
        std::vector<std::pair<std::string, std::string> > conf;
        conf.push_back(std::make_pair("port", "64738"));
        conf.push_back(std::make_pair("users", "100"));
        conf.push_back(std::make_pair("registername", ""));
        return conf;
    }
    static std::vector<std::pair<std::string, std::string> > serverConf()
    {
        std::vector<std::pair<std::string, std::string> > conf;
        conf.push_back(std::make_pair("registername", "Fake \xc3\xa9"));
        conf.push_back(std::make_pair("port", "64739"));
        return conf;
    }

    // What every connection receives first.
    void setGreeting(const Answer& first)
    {
        std::lock_guard<std::mutex> lock(mutex);
        greeting = first;
    }
    void respond(const std::string& operation, Responder responder)
    {
        std::lock_guard<std::mutex> lock(mutex);
        responders[operation] = responder;
    }
    // A success reply with these values, under the request's own id.
    void answer(const std::string& operation, const std::string& values)
    {
        respond(operation, [values](const IceRequest& r) { return Answer(replyMessage(r.id, 0, values)); });
    }
    // These exact bytes, whatever the request.
    void answerRaw(const std::string& operation, const std::string& bytes, Answer::After after = Answer::Continue)
    {
        respond(operation, [bytes, after](const IceRequest&) { return Answer(bytes, after); });
    }

    std::vector<IceRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    std::vector<std::string> operations() const
    {
        std::vector<std::string> names;
        std::vector<IceRequest> all = requests();
        for (size_t i = 0; i < all.size(); ++i)
            names.push_back(std::to_string(all[i].id) + " " + all[i].operation);
        return names;
    }
    void clearRequests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }
    // Requests that were no well-formed request message.
    int malformed() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return malformedCount;
    }
    // Connections that the engine closed while the fake still listened.
    int closedByPeer() const
    {
        return closedByEngine;
    }
    int accepted() const
    {
        return server.accepted();
    }
    std::string endpoint() const
    {
        return server.endpoint();
    }
    int port() const
    {
        return server.port();
    }

private:
    bool finish(int sock, Answer::After after)
    {
        if (after == Answer::Close)
            return false;
        if (after == Answer::Hold)
        {
            if (waitForEof(sock, 10000))
                ++closedByEngine;
            return false;
        }
        return true;
    }

    void serve(int sock)
    {
        Answer first;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = greeting;
        }
        if (!sendAll(sock, first.bytes) || !finish(sock, first.after))
            return;
        for (;;)
        {
            std::string raw;
            if (!recvExact(sock, 14, raw, 10000))
            {
                ++closedByEngine;
                return;
            }
            const uint32 size = readU32(raw, 10);
            if (size > 14 && !recvExact(sock, size - 14, raw, 10000))
                return;
            IceRequest request;
            Responder responder;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!parseRequest(raw, request))
                    ++malformedCount;
                log.push_back(request);
                std::map<std::string, Responder>::const_iterator it = responders.find(request.operation);
                if (it != responders.end())
                    responder = it->second;
            }
            Answer reply = responder ? responder(request) : Answer(std::string(), Answer::Close);
            if (!sendAll(sock, reply.bytes) || !finish(sock, reply.after))
                return;
        }
    }

    mutable std::mutex mutex;
    Answer greeting;
    std::map<std::string, Responder> responders;
    std::vector<IceRequest> log;
    int malformedCount = 0;
    std::atomic<int> closedByEngine;
    FakeIceServer server;   // last: its thread starts once everything above exists
};

}

#endif
