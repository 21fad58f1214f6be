// The message layer of the engine of our own: the header and request-body
// builders, every request the engine sends (byte for byte), the message
// reader on a real loopback connection, and the reply checks.
#include "fakeice.h"
#include "growthlimit.h"
#include "murmurquerynoice.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>

using namespace fakeice;

namespace
{

// Builds the parameter head that the request builders write after the context: a byte count and an
// encoding version, 1.0 unless a test asks for another.
ICEProto::InputParameters params(uint32 size, byte major = 1, byte minor = 0)
{
    ICEProto::InputParameters p;
    p.size = size;
    p.encodeMajor = major;
    p.encodeMinor = minor;
    return p;
}

// A getVersion body for request 7 to identity "Meta" with empty category and facet, mode 2, the
// given context and a head of size 6 with no parameter bytes; returned as a string so tests can
// compare and slice it.
std::string getVersionBody(const ICEProto::InvokeContext& context)
{
    return bytesOf(MurmurQueryNoICE::makeICERequestBody(7, "Meta", "", "", "getVersion", 2, context, params(6)));
}

}

TEST(IceFraming, HeaderAndTheGetVersionBody)
{
    // A header comes out with the magic, protocol 1.0, encoding 1.0, no compression and a message
    // size of 0; only the type differs between calls, while the full requests checked further down
    // carry their real length in that size field.
    const ICEProto::Header h = MurmurQueryNoICE::makeICEHeader(ICEProto::HeaderMessageTypeReply);
    EXPECT_EQ("IceP", std::string(reinterpret_cast<const char*>(h.magicNumber), 4));
    EXPECT_EQ(1, h.protoMajor);
    EXPECT_EQ(0, h.protoMinor);
    EXPECT_EQ(1, h.encodeMajor);
    EXPECT_EQ(0, h.encodeMinor);
    EXPECT_EQ(2, h.messageType);
    EXPECT_EQ(0, h.compressionStatus);
    EXPECT_EQ(0u, h.messageSize);
    // Type codes as checked here: request 0, reply 2, validate connection 3, close connection 4.
    EXPECT_EQ(0, MurmurQueryNoICE::makeICEHeader(ICEProto::HeaderMessageTypeRequest).messageType);
    EXPECT_EQ(3, MurmurQueryNoICE::makeICEHeader(ICEProto::HeaderMessageTypeValidateConnection).messageType);
    EXPECT_EQ(4, MurmurQueryNoICE::makeICEHeader(ICEProto::HeaderMessageTypeCloseConnection).messageType);

    // Read left to right: the four-byte little-endian request id, the identity name with a
    // one-byte size, two single zero bytes for the empty category and facet, the operation with
    // size 0a (ten letters), mode 02, a context count of 00, then the parameter head: size 6 as
    // four bytes and encoding 1.0.
    EXPECT_EQ("07 00 00 00 04 4d 65 74 61 00 00 0a 67 65 74 56 65 72 73 69 6f 6e 02 00 06 00 00 00 01 00",
              toHex(getVersionBody(ICEProto::InvokeContext())));
}

TEST(IceFraming, SizesAndContextsInTheBody)
{
    // The context starts at byte 23 of a getVersion body for request 7.
    const std::string head = getVersionBody(ICEProto::InvokeContext()).substr(0, 23);
    // Everything after the context is the same parameter head in every case, so only the middle
    // has to be built per case.
    const std::string tail = fromHex("06 00 00 00 01 00");

    // Each case pairs a value length with the size prefix it must get: below 255 the size is one
    // byte; from 255 up it is ff followed by four little-endian bytes, e.g. 300 = 0x012c gives ff
    // 2c 01 00 00 and 70000 = 0x011170 gives ff 70 11 01 00.
    struct Case
    {
        size_t valueLength;
        const char* sizeHex;
    } cases[] = {{0, "00"},         {1, "01"},         {254, "fe"},           {255, "ff ff 00 00 00"},
                 {256, "ff 00 01 00 00"}, {300, "ff 2c 01 00 00"}, {70000, "ff 70 11 01 00"}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const std::string value(cases[i].valueLength, 'v');
        ICEProto::InvokeContext context;
        context["secret"] = value;
        // Expected: entry count 01, key size 06, the key, the value's size prefix, the value, then
        // the unchanged tail.
        EXPECT_EQ(head + fromHex("01 06") + "secret" + fromHex(cases[i].sizeHex) + value + tail,
                  getVersionBody(context))
            << "value of " << cases[i].valueLength << " bytes";
    }

    // Entries go out in ascending key order, whatever the order of insertion.
    ICEProto::InvokeContext two;
    two["zeta"] = "1";
    two["alpha"] = "22";
    EXPECT_EQ(head + fromHex("02 05") + "alpha" + fromHex("02") + "22" + fromHex("04") + "zeta" + fromHex("01") +
                  "1" + tail,
              getVersionBody(two));

    // 300 entries: the count itself takes five bytes.
    ICEProto::InvokeContext many;
    std::string entries;
    // Zero-padded keys k000 to k299 sort as text in the same order as their numbers, so entries
    // built in loop order match the ascending order the body uses; key holds the four characters
    // and the terminating NUL.
    for (int i = 0; i < 300; ++i)
    {
        char key[8];
        snprintf(key, sizeof(key), "k%03d", i);
        many[key] = "";
        // Each entry is key size 04, the key, and 00 for the empty value.
        entries += std::string("\x04", 1) + key + std::string("\x00", 1);
    }
    // The count 300 takes the same long form as a size: ff, then 0x012c little-endian.
    EXPECT_EQ(head + fromHex("ff 2c 01 00 00") + entries + tail, getVersionBody(many));

    // An identity name of 255 bytes: its size is five bytes as well.
    const std::string longName(255, 'n');
    // After id 7 and the five-byte size come the name, two zero bytes for the empty category and
    // facet, then operation size 07 for getTree and the same mode, context and head as before.
    EXPECT_EQ(fromHex("07 00 00 00 ff ff 00 00 00") + longName + fromHex("00 00 07") + "getTree" +
                  fromHex("02 00 06 00 00 00 01 00"),
              bytesOf(MurmurQueryNoICE::makeICERequestBody(7, longName, "", "", "getTree", 2,
                                                           ICEProto::InvokeContext(), params(6))));
}

TEST(IceFraming, ParameterHeadAndBytesAreWrittenUnchanged)
{
    // The builder tests nothing: a head that disagrees with the bytes is
    // written as given, and the bytes follow it one for one.
    const std::string paramBytes = fromHex("00 ff 61 62 63");
    // Mode 9 and a head claiming 99 bytes with encoding 2.7 are passed through even though only
    // five parameter bytes follow.
    const ByteStream body = MurmurQueryNoICE::makeICERequestBody(
        0xA1B2C3D4u, "n", "c", "", "op", 9, ICEProto::InvokeContext(), params(99, 2, 7), streamOf(paramBytes));
    // The id 0xA1B2C3D4 lands low byte first as d4 c3 b2 a1, 99 is written as 63 00 00 00, and
    // encoding 2.7 as 02 07.
    EXPECT_EQ("d4 c3 b2 a1 01 6e 01 63 00 02 6f 70 09 00 63 00 00 00 02 07 00 ff 61 62 63", toHex(bytesOf(body)));
}

TEST(IceFraming, IceIsARequestIsFixed)
{
    MurmurQueryNoICE engine;
    // A format string with %s where the request id goes; the header size 0x38 is the 56 bytes the
    // loop expects of every such request.
    const char* expected =
        "49 63 65 50 01 00 01 00 00 00 38 00 00 00"   // header, 56 bytes
        "%s"                                           // request id
        "04 4d 65 74 61 00 00 07 69 63 65 5f 69 73 41" // Meta, no category, no facet, ice_isA
        "01 00 15 00 00 00 01 00"                      // mode 1, no context, 21-byte parameters
        "0e 3a 3a 4d 75 72 6d 75 72 3a 3a 4d 65 74 61"; // ::Murmur::Meta
    const struct
    {
        uint32 id;
        const char* idHex;
    } ids[] = {{1, "01 00 00 00"}, {0xA1B2C3D4u, "d4 c3 b2 a1"}};
    // Two ids, one small and one with every byte distinct, show that only the id bytes change and
    // that they are written little-endian.
    for (size_t i = 0; i < 2; ++i)
    {
        char hex[400];
        snprintf(hex, sizeof(hex), expected, ids[i].idHex);
        const std::string request = bytesOf(engine.makeICEIsARequest(ids[i].id));
        EXPECT_EQ(56u, request.size());
        // Passing the expected text through fromHex and back through toHex puts it in the same
        // spacing as the request's hex, since the pieces of the format string are joined without
        // spaces between them.
        EXPECT_EQ(toHex(fromHex(hex)), toHex(request));
    }
}

// The requests that carry the secret: the secret is the one of the last
// successful connect, so the engine connects to a fake Murmur first.
TEST(IceFraming, SecretRequestsByteForByte)
{
    // The fake server only has to accept the connect; the requests themselves are built locally
    // from the stored secret.
    FakeMurmur murmur;
    MurmurQueryNoICE engine;
    UTF8String error;

    // An empty secret still makes a context entry, with an empty value.
    ASSERT_TRUE(engine.connect(murmur.endpoint(), "", error)) << error;
    // Header size 0x34 is 52 bytes and the id is 9; the context is count 01, key size 06,
    // "secret", and 00 for the empty value.
    EXPECT_EQ("49 63 65 50 01 00 01 00 00 00 34 00 00 00 "
              "09 00 00 00 04 4d 65 74 61 00 00 0a 67 65 74 56 65 72 73 69 6f 6e 02 "
              "01 06 73 65 63 72 65 74 00 06 00 00 00 01 00",
              toHex(bytesOf(engine.makeICEGetVersionRequest(9))));
    // Closing between connects lets each connect below set a new secret.
    engine.close();

    // Lengths trace the size prefix: 52 plus the secret, plus four more once the secret reaches
    // 255 bytes, so 254 gives 306, 255 gives 52 + 255 + 4 = 311 and 300 gives 356.
    const struct
    {
        size_t secretLength;
        uint32 messageLength;
        const char* sizeHex;
    } secrets[] = {{0, 52, "00"}, {254, 306, "fe"}, {255, 311, "ff ff 00 00 00"}, {300, 356, "ff 2c 01 00 00"}};
    for (size_t i = 0; i < sizeof(secrets) / sizeof(secrets[0]); ++i)
    {
        const std::string secret(secrets[i].secretLength, 's');
        ASSERT_TRUE(engine.connect(murmur.endpoint(), secret, error)) << error;
        EXPECT_EQ(secret, engine.getUserSecret());
        const std::string request = bytesOf(engine.makeICEGetVersionRequest(2));
        EXPECT_EQ(secrets[i].messageLength, request.size());
        // Offset 10 is the four-byte message size in the header, after the magic, two version
        // pairs, the type and the compression byte.
        EXPECT_EQ(secrets[i].messageLength, readU32(request, 10));
        // The context starts at byte 37: 14 header bytes, 4 id bytes, 5 for the name, 2 for the
        // empty strings, 11 for the operation and 1 mode byte.
        EXPECT_EQ(fromHex("01 06") + "secret" + fromHex(secrets[i].sizeHex) + secret + fromHex("06 00 00 00 01 00"),
                  request.substr(37)) << "secret of " << secrets[i].secretLength << " bytes";
        engine.close();
    }

    // Every maker, with a secret of two bytes and server identities of
    // several shapes; the lengths are 38 + identity + operation + secret.
    ASSERT_TRUE(engine.connect(murmur.endpoint(), "pw", error)) << error;
    // Identities of several shapes: name and category, both empty, and a 300-byte name whose size
    // needs the five-byte form.
    MurmurQuery::Server plain, empty, longName;
    plain.name = "1";
    plain.category = "s";
    longName.name = std::string(300, 'n');
    longName.category = "cat";
    // Built in a lambda so it can be const while only its name is set.
    const MurmurQuery::Server meta = [] {
        MurmurQuery::Server s;
        s.name = "Meta";
        return s;
    }();

    // One row per request maker: the operation and target expected in the body, the total length,
    // and a call that builds the request for a given id.
    struct Maker
    {
        const char* operation;
        const MurmurQuery::Server* target;
        uint32 expectedLength;
        std::function<ByteStream(uint32)> make;
    };
    // Each length is 38 plus the characters of name, category, operation and secret; for the long
    // name that is 49 (38 plus getChannels) plus 300 + 3 for name and category, plus 4 because a
    // size of 300 takes five bytes instead of one, 358 in all.
    const std::vector<Maker> makers = {
        {"getVersion", &meta, 54, [&](uint32 id) { return engine.makeICEGetVersionRequest(id); }},
        {"getBootedServers", &meta, 60, [&](uint32 id) { return engine.makeICEGetBootedServersRequest(id); }},
        {"getDefaultConf", &meta, 58, [&](uint32 id) { return engine.makeICEGetDefaultConfRequest(id); }},
        {"getAllConf", &plain, 52, [&](uint32 id) { return engine.makeICEGetAllConfRequest(id, plain); }},
        {"getChannels", &plain, 53, [&](uint32 id) { return engine.makeICEGetChannelsRequest(id, plain); }},
        {"getUsers", &plain, 50, [&](uint32 id) { return engine.makeICEGetUsersRequest(id, plain); }},
        {"getUsers", &empty, 48, [&](uint32 id) { return engine.makeICEGetUsersRequest(id, empty); }},
        {"getChannels", &longName, 49 + 300 + 4 + 3 + 2,
         [&](uint32 id) { return engine.makeICEGetChannelsRequest(id, longName); }},
    };
    for (size_t i = 0; i < makers.size(); ++i)
    {
        const Maker& m = makers[i];
        const std::string request = bytesOf(m.make(0x01020304u));
        // The body every maker must produce: id, name and category, empty facet, operation, mode
        // 2, one context entry holding the secret "pw", then the head of size 6 and encoding 1.0.
        const std::string body = Wire()
                                     .u32(0x01020304u)
                                     .str(m.target->name)
                                     .str(m.target->category)
                                     .u8(0)
                                     .str(m.operation)
                                     .u8(2)
                                     .u8(1)
                                     .str("secret")
                                     .str("pw")
                                     .u32(6)
                                     .u8(1)
                                     .u8(0);
        EXPECT_EQ(m.expectedLength, request.size()) << m.operation << " to " << m.target->name.substr(0, 8);
        // The header is a request header, type 0, whose size field holds the full message length.
        EXPECT_EQ(toHex(Header(0, m.expectedLength).bytes() + body), toHex(request))
            << m.operation << " to " << m.target->name.substr(0, 8);
    }
}

// ---- the message reader, on a real loopback connection ----

namespace
{

// A connected pair of loopback TCP sockets: the test writes on peer and the reader under test
// reads from tested.
class LoopbackPair
{
public:
    LoopbackPair() : tested(-1), peer(-1)
    {
        int port = 0;
        // listenLoopback hands back the chosen port, which the connect below aims at.
        int listener = listenLoopback(port);
        tested = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<unsigned short>(port));
        // The connect runs blocking before accept; the listener's backlog lets it complete, so
        // accept then returns the server end at once.
        connect(tested, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        peer = accept(listener, 0, 0);
        close(listener);
        // Only after the connection is up is tested made non-blocking, so every read from it must
        // wait for data itself rather than sit in recv.
        fcntl(tested, F_SETFL, fcntl(tested, F_GETFL) | O_NONBLOCK);
    }
    ~LoopbackPair()
    {
        close(tested);
        close(peer);
    }
    // What the tested side can still read, up to the end of the stream.
    std::string rest()
    {
        std::string left;
        char buffer[256];
        for (;;)
        {
            // Each round waits up to two seconds; the loop ends when nothing arrives in that time,
            // at end of stream or when recv fails, so after the peer's shutdown it returns right
            // after the last byte.
            pollfd pfd = {tested, POLLIN, 0};
            if (poll(&pfd, 1, 2000) <= 0)
                break;
            ssize_t n = recv(tested, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            left.append(buffer, static_cast<size_t>(n));
        }
        return left;
    }
    int tested;
    int peer;
};

// Makes the bytes of a reply header (type 2) of the given size after letting bend change one
// field; the captureless lambdas in the cases convert to this function pointer.
std::string headerWith(void (*bend)(Header&), uint32 size)
{
    Header h(2, size);
    bend(h);
    return h.bytes();
}

}

TEST(IceFraming, ReaderTakesExactlyOneMessage)
{
    const std::string unsupported = "Unsupported or invalid ICE protocol version.";
    // The size in the error text is printed in decimal, against a limit of 64 MiB.
    auto tooLarge = [](const char* size) {
        return std::string("ICE message size of ") + size + " bytes exceeds the limit of 67108864 bytes.";
    };
    const std::string body6 = "BODY..";
    struct Case
    {
        const char* name;
        std::string already;   // in the stream before the read
        std::string sent;      // then the peer closes its side
        bool ok;
        std::string error;     // "stale" when the read leaves it alone
        int messageLength;     // bytes the stream gains; -1: not examined
        std::string left;      // still unread on the socket afterwards
    };
    // Sizes from 0 to 14 mean a header with no body: exactly 14 bytes are taken and "XYZ" stays
    // unread. A larger size reads that many bytes in all, whatever the type. A header that fails
    // the magic, version, encoding or compression check, or whose size is past the limit, is still
    // stored but its body stays on the socket; the version error wins over the size error.
    const std::vector<Case> cases = {
        {"validate", "", validateMessage(), true, "stale", 14, ""},
        {"size 0", "", Header(3, 0).bytes() + "XYZ", true, "stale", 14, "XYZ"},
        {"size 10", "", Header(3, 10).bytes() + "XYZ", true, "stale", 14, "XYZ"},
        {"size 13", "", Header(3, 13).bytes() + "XYZ", true, "stale", 14, "XYZ"},
        {"size 14", "", Header(3, 14).bytes() + "XYZ", true, "stale", 14, "XYZ"},
        {"reply", "", replyMessage(4, 0, "") + "XYZ", true, "stale", 25, "XYZ"},
        {"type not examined", "", Header(9, 20).bytes() + body6, true, "stale", 20, ""},
        {"appended to a stream", "ab", replyMessage(4, 0, "q") + "X", true, "stale", 26, "X"},
        {"wrong magic", "", headerWith([](Header& h) { h.magic = "IceQ"; }, 20) + body6, false, unsupported, 14,
         body6},
        {"lower-case magic", "", headerWith([](Header& h) { h.magic = "icep"; }, 20) + body6, false, unsupported,
         14, body6},
        {"protocol 1.1", "", headerWith([](Header& h) { h.protoMinor = 1; }, 20) + body6, false, unsupported, 14,
         body6},
        {"protocol 2.0", "", headerWith([](Header& h) { h.protoMajor = 2; }, 20) + body6, false, unsupported, 14,
         body6},
        {"encoding 1.1", "", headerWith([](Header& h) { h.encodeMinor = 1; }, 20) + body6, false, unsupported, 14,
         body6},
        {"encoding 0.0", "", headerWith([](Header& h) { h.encodeMajor = 0; }, 20) + body6, false, unsupported, 14,
         body6},
        {"compressed 1", "", headerWith([](Header& h) { h.compression = 1; }, 20) + body6, false, unsupported, 14,
         body6},
        {"compressed 2", "", headerWith([](Header& h) { h.compression = 2; }, 20) + body6, false, unsupported, 14,
         body6},
        {"nothing", "", "", false, "Unable to read ICE header: \"Socket read EOF.\".", -1, ""},
        {"half a header", "", validateMessage().substr(0, 7), false,
         "Unable to read ICE header: \"Socket read EOF.\".", -1, ""},
        {"short body", "", Header(2, 30).bytes() + "12345", false, "Unable to read ICE body: \"Socket read EOF.\".",
         -1, ""},
        // A size up to the limit is read; past it the header alone is taken
        // and the body stays unread.
        {"size at the limit", "", Header(2, ICEProto::kMaxMessageSize).bytes() + body6, false,
         "Unable to read ICE body: \"Socket read EOF.\".", -1, ""},
        {"size one past the limit", "", Header(2, ICEProto::kMaxMessageSize + 1).bytes() + body6, false,
         tooLarge("67108865"), 14, body6},
        {"size 2 GiB", "", Header(2, 0x80000000u).bytes() + body6, false, tooLarge("2147483648"), 14, body6},
        {"largest size", "", Header(3, 0xFFFFFFFFu).bytes() + body6, false, tooLarge("4294967295"), 14, body6},
        {"appended, past the limit", "ab", Header(2, 0x80000000u).bytes() + body6, false, tooLarge("2147483648"), 14,
         body6},
        {"protocol 1.1 past the limit", "", headerWith([](Header& h) { h.protoMinor = 1; }, 0x80000000u) + body6,
         false, unsupported, 14, body6},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        LoopbackPair pair;
        // The peer shuts its writing side after sending, so on short input the reader meets end of
        // stream instead of waiting out its 2000 ms timeout.
        ASSERT_TRUE(sendAll(pair.peer, c.sent));
        shutdown(pair.peer, SHUT_WR);

        ByteStream stream = streamOf(c.already);
        // Seeded with "stale" so a successful read can be seen to leave the error untouched.
        UTF8String error = "stale";
        EXPECT_EQ(c.ok, MurmurQueryNoICE::readICEMessageFromTCPStream(pair.tested, 2000, stream, error)) << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        // Any earlier stream bytes must stay in front, followed by exactly messageLength bytes of
        // what was sent.
        if (c.messageLength >= 0)
        {
            EXPECT_EQ(toHex(c.already + c.sent.substr(0, static_cast<size_t>(c.messageLength))),
                      toHex(bytesOf(stream)))
                << c.name;
        }
        // Whatever the reader did not take must still be on the socket, proving it read no further
        // than one message.
        EXPECT_EQ(c.left, pair.rest()) << c.name;
    }
}

// A stream that cannot grow fails the header or the body read with the
// read's own text; the header is never examined in bytes that were not
// stored.
TEST(IceFraming, ReaderWhenTheStreamCannotGrow)
{
    const std::string reply = replyMessage(4, 0, "");   // 25 bytes
    const std::string notStored = "\"Cannot store the bytes read: out of memory.\".";
    struct Case
    {
        size_t limit;   // largest block the heap gives
        bool ok;
        std::string error;
    };
    // With a limit below 14 the header cannot be stored and the header read fails; from 14 to 24
    // the header fits but the 25-byte reply does not; at 25 the whole reply is read.
    const std::vector<Case> cases = {
        {0, false, "Unable to read ICE header: " + notStored},
        {13, false, "Unable to read ICE header: " + notStored},
        {14, false, "Unable to read ICE body: " + notStored},
        {24, false, "Unable to read ICE body: " + notStored},
        {25, true, "stale"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        LoopbackPair pair;
        // No shutdown here: the whole reply is sent, so any error comes from storing the bytes,
        // not from end of stream.
        ASSERT_TRUE(sendAll(pair.peer, reply));
        ByteStream stream;
        UTF8String error = "stale";
        GrowthLimit limit(c.limit);
        EXPECT_EQ(c.ok, MurmurQueryNoICE::readICEMessageFromTCPStream(pair.tested, 2000, stream, error));
        EXPECT_EQ(c.error, error);
        if (c.ok)
        {
            EXPECT_EQ(toHex(reply), toHex(bytesOf(stream)));
        }
        else
        {
            // A failed read leaves the stream no longer than the limit allowed.
            EXPECT_LE(stream.getLength(), c.limit);
        }
    }
}

// ---- the checks and the locator of the result data ----

TEST(IceFraming, ChecksAndResultData)
{
    const std::string success = replyMessage(5, 0, "");   // 25 bytes, result size 6
    const std::string withData = replyMessage(5, 0, "abcd");
    // Rewrites the result size at offset 19, which follows the 14-byte header, the four-byte
    // request id and the status byte at 18.
    auto withDataLen = [&](uint32 replyDataLen) {
        std::string m = withData;
        writeU32(m, 19, replyDataLen);
        return m;
    };
    // Returns a copy of the message with one byte replaced, used for the type at offset 8 and the
    // status at offset 18.
    auto withByte = [](std::string m, size_t offset, unsigned value) {
        m[offset] = static_cast<char>(value);
        return m;
    };
    // The header now claims 22 bytes although withData holds 29 (25 plus four value bytes).
    std::string sizeSays22 = withData;
    writeU32(sizeSays22, 10, 22);

    struct Case
    {
        const char* name;
        std::string message;
        bool validate, success, exception;
        bool dataFound;
        uint32 dataLength;
    };
    // The validate check needs only a type byte of 3 at offset 8, so nine bytes pass and eight
    // fail. Status 0 in a reply is success and 1 a user exception; 2 and 7 are neither. The
    // locator returns bytes from offset 23 with length result size minus 4, or 0 below 4, and
    // fails when 19 plus the result size exceeds the message; it ignores type, status and header
    // size. E.g. result size 6 gives 2 bytes.
    const std::vector<Case> cases = {
        {"validate", validateMessage(), true, false, false, false, 0},
        {"nine bytes, type 3", validateMessage().substr(0, 9), true, false, false, false, 0},
        {"eight bytes", validateMessage().substr(0, 8), false, false, false, false, 0},
        {"empty", "", false, false, false, false, 0},
        {"reply of 20 bytes", Header(2, 20).bytes() + fromHex("05 00 00 00 00 06"), false, false, false, false, 0},
        {"empty result", success, false, true, false, true, 2},
        {"four value bytes", withData, false, true, false, true, 6},
        {"user exception", withByte(success, 18, 1), false, false, true, true, 2},
        {"status 2", withByte(success, 18, 2), false, false, false, true, 2},
        {"status 7", withByte(success, 18, 7), false, false, false, true, 2},
        {"a request", withByte(success, 8, 0), false, false, false, true, 2},
        {"a validate with a body", withByte(success, 8, 3), true, false, false, true, 2},
        {"message size says 22", sizeSays22, false, false, false, true, 6},
        {"cut to 22 bytes", withData.substr(0, 22), false, false, false, false, 0},
        {"result size 0", withDataLen(0), false, true, false, true, 0},
        {"result size 3", withDataLen(3), false, true, false, true, 0},
        {"result size 4", withDataLen(4), false, true, false, true, 0},
        {"result size 5", withDataLen(5), false, true, false, true, 1},
        {"result size fills the message", withDataLen(static_cast<uint32>(withData.size() - 19)), false, true,
         false, true, static_cast<uint32>(withData.size() - 23)},
        {"result size one past the message", withDataLen(static_cast<uint32>(withData.size() - 18)), false, true,
         false, false, 0},
        {"result size 2^31", withDataLen(0x80000000u), false, true, false, false, 0},
        {"result size 2^32-1", withDataLen(0xFFFFFFFFu), false, true, false, false, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        const ByteStream stream = streamOf(c.message);
        EXPECT_EQ(c.validate, MurmurQueryNoICE::validateICEMsgValidate(stream)) << c.name;
        EXPECT_EQ(c.success, MurmurQueryNoICE::validateICEMsgReplySuccess(stream)) << c.name;
        EXPECT_EQ(c.exception, MurmurQueryNoICE::validateICEMsgReplyException(stream)) << c.name;

        // Outputs are seeded with a non-null pointer and 77 so every case shows both get written,
        // null and 0 when nothing is found.
        const byte* data = reinterpret_cast<const byte*>(1);
        uint32 length = 77;
        EXPECT_EQ(c.dataFound, MurmurQueryNoICE::findICEReplyData(stream, data, length)) << c.name;
        EXPECT_EQ(c.dataLength, length) << c.name;
        if (c.dataFound)
        {
            // On success data points into the stream itself, 23 bytes past its read position.
            EXPECT_EQ(stream.getReadPtr() + 23, data) << c.name;
        }
        else
        {
            EXPECT_EQ(nullptr, data) << c.name;
        }
    }
}
