// The engine of our own against fake Ice peers on loopback: the whole
// exchange of a refresh, the state rules, request numbering, the endpoint
// text, and every way a peer can fail it (garbage, exceptions, replies cut
// short, silence, refused connections).
#include "fakeice.h"
#include "murmurquerynoice.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>

using namespace fakeice;

// Short name for the version triple; its toString gives the dotted form compared throughout, such
// as "1.2.4".
typedef MurmurQuery::VersionTriplets Version;

namespace
{

// Appended straight after "Encountered exception on <operation>" with no separator, which is why
// it starts with a space; a reply with status 1 (a user exception) yields this text.
const std::string kSecretHint =
    " result. Please check that the \"ICE secret\" is correct and that the Murmur server version is supported.";
// Expected whenever a header's magic, protocol version, encoding version or compression field is
// bent away from what the engine accepts.
const std::string kUnsupported = "Unsupported or invalid ICE protocol version.";
// The header and body texts differ only by where the peer closed: before the 14 header bytes were
// all in, or after them inside the announced body.
const std::string kHeaderEOF = "Unable to read ICE header: \"Socket read EOF.\".";
const std::string kBodyEOF = "Unable to read ICE body: \"Socket read EOF.\".";
// 2147483648 is 0x80000000 written as the message size; the limit is 64 MiB, so the engine refuses
// at the header instead of waiting for a body that never comes.
const std::string kTooLarge2GiB = "ICE message size of 2147483648 bytes exceeds the limit of 67108864 bytes.";

// Polls the condition every 2 ms and returns true as soon as it holds. It returns false only once
// the deadline has passed with the condition still false. Used where the fake peer notices a close
// on its own thread, so the check cannot be made right after the engine call.
bool eventually(const std::function<bool()>& condition, int timeoutMS = 3000)
{
    const std::chrono::steady_clock::time_point end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whole milliseconds since start; duration_cast truncates, so 1999.9 ms reads as 1999.
long msSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Joins with "; " and no trailing separator, e.g. {"1 ice_isA", "2 getVersion"} gives "1 ice_isA;
// 2 getVersion", the form murmur.operations() is compared in; an empty vector gives "".
std::string join(const std::vector<std::string>& parts)
{
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : "; ") + parts[i];
    return text;
}

// Its name and category become the identity "1/s" of the Server requests, as the full refresh
// checks for requests 6 to 8.
MurmurQuery::Server serverS1()
{
    MurmurQuery::Server s;
    s.name = "1";
    s.category = "s";
    return s;
}

// Rebuilds the 14-byte header from the message's type byte at offset 8 and its size at offsets 10
// to 13, lets bend change one field, then puts back everything after the header unchanged. Since
// the size is read from the message itself, a bend that leaves it alone keeps header and body
// consistent.
std::string bent(const std::string& message, void (*bend)(Header&))
{
    Header h(message[8], readU32(message, 10));
    bend(h);
    return h.bytes() + message.substr(14);
}

// Every query refused with "Invalid state" and its output reset, and no
// request sent for any of them.
void expectQueriesRefused(MurmurQueryNoICE& engine, const FakeMurmur* murmur, const char* when)
{
    // Requests are counted only when a fake peer is given; a null peer serves cases such as a
    // refused connection, where nothing could be sent.
    const size_t before = murmur ? murmur->requests().size() : 0;
    // Seeded with "stale" so the check proves each refused call overwrote its error text.
    UTF8String error = "stale";
    // Seeded with 9.9.9: a refused getVersion must put back 1.2.4, the same value the engine keeps
    // when connect's own version call throws.
    Version version(9, 9, 9);
    EXPECT_FALSE(engine.getVersion(version, error)) << when;
    EXPECT_EQ("Invalid state", error) << when;
    EXPECT_EQ("1.2.4", version.toString()) << when;

    // Two default entries that the refused call must clear.
    MurmurQuery::ServerList servers(2);
    error = "stale";
    EXPECT_FALSE(engine.getBootedServers(servers, error)) << when;
    EXPECT_EQ("Invalid state", error) << when;
    EXPECT_TRUE(servers.empty()) << when;

    MurmurQuery::ConfigMap conf;
    conf["stale"] = "1";
    error = "stale";
    EXPECT_FALSE(engine.getDefaultConf(conf, error)) << when;
    EXPECT_EQ("Invalid state", error) << when;
    EXPECT_TRUE(conf.empty()) << when;
    conf["stale"] = "1";
    error = "stale";
    EXPECT_FALSE(engine.getAllConf(serverS1(), conf, error)) << when;
    EXPECT_EQ("Invalid state", error) << when;
    EXPECT_TRUE(conf.empty()) << when;

    // A root id of 5 and one child, both of which the refused call must drop so the tree renders
    // as just "0".
    MurmurQuery::Tree tree;
    tree.root.c.id = 5;
    tree.root.children.push_back(MurmurQuery::Tree::Node());
    error = "stale";
    EXPECT_FALSE(engine.getTree(serverS1(), tree, error)) << when;
    EXPECT_EQ("Invalid state", error) << when;
    EXPECT_EQ("0", renderTree(tree.root)) << when;

    MurmurQuery::ChannelList channels(1);
    error = "stale";
    EXPECT_FALSE(engine.getChannels(serverS1(), channels, error)) << when;
    EXPECT_EQ("Invalid state", error) << when;
    EXPECT_TRUE(channels.empty()) << when;

    MurmurQuery::UserList users(1);
    error = "stale";
    EXPECT_FALSE(engine.getUsers(serverS1(), Version(), users, error)) << when;
    EXPECT_EQ("Invalid state", error) << when;
    EXPECT_TRUE(users.empty()) << when;

    // Only with a peer can the absence of new requests be checked.
    if (murmur)
    {
        EXPECT_EQ(before, murmur->requests().size()) << when << ": a refused call sent a request";
    }
}

}

// ---- the whole exchange ----

TEST(NoIceEngine, FullRefreshNumbersItsRequestsOneToEight)
{
    // The fake peer outlives the engine's scope so that the engine's close can still be observed
    // after it is destroyed.
    FakeMurmur murmur;
    {
        MurmurQueryNoICE engine;
        UTF8String error = "stale";
        // connect reads the validation message, then sends ice_isA and getVersion, which become
        // requests 1 and 2.
        ASSERT_TRUE(engine.connect(murmur.endpoint(), "sekrit", error));
        EXPECT_EQ("", error);

        Version version(9, 9, 9);
        // The explicit call is request 3; the fake's default answer is 1.2.4.
        ASSERT_TRUE(engine.getVersion(version, error)) << error;
        EXPECT_EQ("1.2.4", version.toString());
        EXPECT_EQ("", error);

        MurmurQuery::ServerList servers;
        ASSERT_TRUE(engine.getBootedServers(servers, error)) << error;
        ASSERT_EQ(1u, servers.size());
        EXPECT_EQ("1", servers[0].name);
        EXPECT_EQ("s", servers[0].category);

        MurmurQuery::ConfigMap defaults, conf;
        ASSERT_TRUE(engine.getDefaultConf(defaults, error)) << error;
        EXPECT_EQ(3u, defaults.size());
        EXPECT_EQ("64738", defaults["port"]);
        EXPECT_EQ("", defaults["registername"]);
        ASSERT_TRUE(engine.getAllConf(servers[0], conf, error)) << error;
        EXPECT_EQ(2u, conf.size());
        EXPECT_EQ("Fake \xc3\xa9", conf["registername"]);

        MurmurQuery::Tree tree;
        ASSERT_TRUE(engine.getTree(servers[0], tree, error)) << error;
        EXPECT_EQ("", error);
        EXPECT_EQ("0{bob}(3,1{alice}(4{carol}))", renderTree(tree.root));
        EXPECT_EQ("Root", tree.root.c.name);
        // The last child of the root is channel 1, holding alice; her UDP ping is filled only when
        // users are decoded in the 1.2.4 layout.
        EXPECT_EQ(1.5f, tree.root.children.back().users.front().udpPing);   // the 1.2.4 layout

        // Eight requests: connect's ice_isA and getVersion, the explicit getVersion, the three
        // Meta queries, then getTree's getChannels and getUsers.
        const std::vector<IceRequest> requests = murmur.requests();
        ASSERT_EQ(8u, requests.size()) << join(murmur.operations());
        EXPECT_EQ(0, murmur.malformed());
        const char* operations[] = {"ice_isA",        "getVersion", "getVersion",  "getBootedServers",
                                    "getDefaultConf", "getAllConf", "getChannels", "getUsers"};
        for (size_t i = 0; i < requests.size(); ++i)
        {
            const IceRequest& r = requests[i];
            SCOPED_TRACE(std::to_string(i + 1) + " " + r.operation);
            EXPECT_EQ(i + 1, r.id);
            EXPECT_EQ(operations[i], r.operation);
            // The first five go to the Meta object (name "Meta", empty category); the last three
            // go to the server identity "1/s".
            EXPECT_EQ(i < 5 ? "Meta/" : "1/s", r.name + "/" + r.category);
            EXPECT_TRUE(r.facet.empty());
            // Every parameter encapsulation uses encoding 1.0.
            EXPECT_EQ(1, r.paramsMajor);
            EXPECT_EQ(0, r.paramsMinor);
            if (i == 0)
            {
                // Only ice_isA goes in mode 1 without a context; its parameter is the type id
                // "::Murmur::Meta", 14 characters, prefixed by its length byte 0x0e.
                EXPECT_EQ(1, r.mode);
                EXPECT_TRUE(r.context.empty());
                EXPECT_EQ(std::string("\x0e::Murmur::Meta"), r.params);
            }
            else
            {
                // Every other request goes in mode 2 and carries the secret in its context under
                // the key "secret", with no parameters.
                EXPECT_EQ(2, r.mode);
                ASSERT_EQ(1u, r.context.size());
                EXPECT_EQ("sekrit", r.context.at("secret"));
                EXPECT_EQ("", r.params);
            }
        }
        // What went over the wire is what the makers build.
        EXPECT_EQ(bytesOf(engine.makeICEIsARequest(1)), requests[0].raw);
        EXPECT_EQ(bytesOf(engine.makeICEGetVersionRequest(3)), requests[2].raw);
        EXPECT_EQ(bytesOf(engine.makeICEGetUsersRequest(8, servers[0])), requests[7].raw);
    }
    // The engine is gone and its connection with it.
    EXPECT_TRUE(eventually([&] { return murmur.closedByPeer() == 1; }));
    EXPECT_EQ(1, murmur.accepted());
}

// The users are decoded in the layout of the version that connect learned,
// whatever later getVersion calls say.
TEST(NoIceEngine, UserLayoutFollowsTheVersionLearnedWhileConnecting)
{
    // firstVersionReply answers connect's getVersion (request 2); from123 and from124 say which
    // user fields the resulting layout carries.
    struct Case
    {
        const char* name;
        std::function<std::string(uint32)> firstVersionReply;
        bool from123, from124;
    };
    // 1.2.2 gives the oldest layout, 1.2.3 adds the priority-speaker and recording flags, and
    // 1.3.0 adds the pings as well. An exception keeps the default 1.2.4. A reply that ends after
    // major 1 and minor 1 keeps the default patch 4, giving 1.1.4 and the oldest layout.
    const std::vector<Case> cases = {
        {"1.2.2", [](uint32 id) { return replyMessage(id, 0, Wire().i32(1).i32(2).i32(2).str("1.2.2")); }, false,
         false},
        {"1.2.3", [](uint32 id) { return replyMessage(id, 0, Wire().i32(1).i32(2).i32(3).str("1.2.3")); }, true,
         false},
        {"1.3.0", [](uint32 id) { return replyMessage(id, 0, Wire().i32(1).i32(3).i32(0)); }, true, true},
        {"exception: stays 1.2.4", [](uint32 id) { return replyMessage(id, 1, ""); }, true, true},
        {"ends after minor 1.1: 1.1.4", [](uint32 id) { return replyMessage(id, 0, Wire().i32(1).i32(1)); }, false,
         false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        FakeMurmur murmur;
        // The later getVersion answers a version of the other layout.
        const std::string later = (c.from123 || c.from124) ? Wire().i32(1).i32(0).i32(0) : Wire().i32(9).i32(9).i32(9);
        std::function<std::string(uint32)> first = c.firstVersionReply;
        murmur.respond("getVersion", [first, later](const IceRequest& r) {
            // Request 2 is connect's getVersion; request 3 is the explicit call, which gets the
            // misleading version.
            return Answer(r.id == 2 ? first(r.id) : replyMessage(r.id, 0, later));
        });
        // Users encoded in the layout the case expects, so a correct decode depends on the version
        // learned during connect.
        murmur.answer("getUsers", Sample::users(c.from123, c.from124));

        MurmurQueryNoICE engine;
        UTF8String error;
        ASSERT_TRUE(engine.connect(murmur.endpoint(), "", error));
        EXPECT_EQ("", error);
        Version version;
        ASSERT_TRUE(engine.getVersion(version, error)) << error;

        MurmurQuery::Tree tree;
        ASSERT_TRUE(engine.getTree(serverS1(), tree, error)) << error;
        EXPECT_EQ("0{bob}(3,1{alice}(4{carol}))", renderTree(tree.root));
        const MurmurQuery::User& bob = tree.root.users.front();
        EXPECT_EQ(c.from123, bob.prioritySpeaker);
        EXPECT_EQ(c.from123, bob.recording);
        // 3.0 and 0.5 appear only when the pings were decoded in the 1.2.4 layout; in the older
        // layouts they stay 0.
        EXPECT_EQ(c.from124 ? 3.0f : 0.0f, bob.udpPing);
        EXPECT_EQ(c.from124 ? 0.5f : 0.0f, bob.tcpPing);
        // idlesecs is 9 in every case, which shows the reader stayed aligned with the fields
        // whatever the layout.
        EXPECT_EQ(9, bob.idlesecs);
    }
}

// ---- connect ----

TEST(NoIceEngine, ConnectFailsOnBadValidationOrTypeQuery)
{
    const std::string isAPrefix = "Unable to read Meta::ice_isA() result. Error: ";
    const std::string validationPrefix = "Unable to validate ICE validation. Error: ";
    // Sends a bent validation message and holds the socket open, so the failure comes from the
    // header check and not from an end of stream.
    auto validateWith = [](void (*bend)(Header&)) { return Answer(bent(validateMessage(), bend), Answer::Hold); };
    // Answers ice_isA with the request's own id, a chosen reply status and chosen result bytes.
    auto isAReply = [](int status, const std::string& values) {
        return FakeMurmur::Responder(
            [status, values](const IceRequest& r) { return Answer(replyMessage(r.id, status, values)); });
    };
    // Sends exactly the given bytes whatever the request was, then closes or holds as told.
    auto isARaw = [](const std::string& bytes, Answer::After after) {
        return FakeMurmur::Responder([bytes, after](const IceRequest&) { return Answer(bytes, after); });
    };
    struct Case
    {
        const char* name;
        Answer greeting;
        FakeMurmur::Responder isA;   // null: the default answer
        bool ok;
        std::string error;
    };
    // Each header field bent alone gives kUnsupported; a reply or request header in place of a
    // validation gives "Unable to interpret". Closing before, inside or after the header separates
    // header EOF from body EOF. A validation announcing 10 bytes or carrying a 6-byte body is
    // accepted, and 2 GiB is refused at once. The ice_isA cases show that only a reply status of 0
    // passes, even with a false result or none.
    const std::vector<Case> cases = {
        {"wrong magic", validateWith([](Header& h) { h.magic = "IceQ"; }), nullptr, false,
         validationPrefix + kUnsupported},
        {"protocol 1.1", validateWith([](Header& h) { h.protoMinor = 1; }), nullptr, false,
         validationPrefix + kUnsupported},
        {"encoding 1.1", validateWith([](Header& h) { h.encodeMinor = 1; }), nullptr, false,
         validationPrefix + kUnsupported},
        {"compression 1", validateWith([](Header& h) { h.compression = 1; }), nullptr, false,
         validationPrefix + kUnsupported},
        {"a reply instead", Answer(replyMessage(0, 0, ""), Answer::Hold), nullptr, false,
         "Unable to interpret ICE validation."},
        {"a request header instead", Answer(Header(0, 14).bytes(), Answer::Hold), nullptr, false,
         "Unable to interpret ICE validation."},
        {"closed at once", Answer("", Answer::Close), nullptr, false, validationPrefix + kHeaderEOF},
        {"closed inside the header", Answer(validateMessage().substr(0, 7), Answer::Close), nullptr, false,
         validationPrefix + kHeaderEOF},
        {"closed inside the body", Answer(Header(3, 20).bytes() + "abc", Answer::Close), nullptr, false,
         validationPrefix + kBodyEOF},
        {"validation of size 10", Answer(Header(3, 10).bytes()), nullptr, true, ""},
        {"validation with a body", Answer(Header(3, 20).bytes() + "abcdef"), nullptr, true, ""},
        {"validation of 2 GiB", Answer(Header(3, 0x80000000u).bytes() + "abcdef", Answer::Hold), nullptr, false,
         validationPrefix + kTooLarge2GiB},
        {"ice_isA: user exception", Answer(validateMessage()), isAReply(1, ""), false,
         "Encountered exception on Meta::ice_isA()" + kSecretHint},
        {"ice_isA: status 2", Answer(validateMessage()), isAReply(2, ""), false,
         "Unable to validate Meta::ice_isA() result."},
        {"ice_isA: a validation", Answer(validateMessage()), isARaw(validateMessage(), Answer::Hold), false,
         "Unable to validate Meta::ice_isA() result."},
        {"ice_isA: false", Answer(validateMessage()), isAReply(0, Wire().boolean(false)), true, ""},
        {"ice_isA: no result data", Answer(validateMessage()), isAReply(0, ""), true, ""},
        {"ice_isA: closed", Answer(validateMessage()), isARaw("", Answer::Close), false, isAPrefix + kHeaderEOF},
        {"ice_isA: cut body", Answer(validateMessage()), isARaw(replyMessage(1, 0, "\x01").substr(0, 20), Answer::Close),
         false, isAPrefix + kBodyEOF},
        {"ice_isA: wrong magic", Answer(validateMessage()),
         isARaw(bent(replyMessage(1, 0, "\x01"), [](Header& h) { h.magic = "ICEP"; }), Answer::Hold), false,
         isAPrefix + kUnsupported},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        FakeMurmur murmur;
        murmur.setGreeting(c.greeting);
        if (c.isA)
            murmur.respond("ice_isA", c.isA);
        MurmurQueryNoICE engine;
        UTF8String error = "stale";
        // Each run uses the secret "pw" so success can be checked by reading it back.
        EXPECT_EQ(c.ok, engine.connect(murmur.endpoint(), "pw", error));
        EXPECT_EQ(c.error, error);
        if (c.ok)
        {
            Version version;
            EXPECT_TRUE(engine.getVersion(version, error)) << error;
            // The secret is kept only after a successful connect.
            EXPECT_EQ("pw", engine.getUserSecret());
        }
        else
        {
            // Nothing stays open, and the engine is ready for another try.
            expectQueriesRefused(engine, &murmur, c.name);
            // A failed connect leaves the secret empty, as on a new engine.
            EXPECT_EQ("", engine.getUserSecret());
            // The engine's close is awaited only where the fake kept its side open: a held
            // greeting, or an ice_isA answer that did not end in an end of stream.
            if (c.greeting.after == Answer::Hold || (c.isA && c.error.find("EOF") == std::string::npos))
            {
                EXPECT_TRUE(eventually([&] { return murmur.closedByPeer() == 1; })) << "the socket stayed open";
            }
        }
    }
}

TEST(NoIceEngine, ConnectSequenceFailures)
{
    // Refused: on Linux the waits see the socket writable, and the refusal
    // shows at the validation read.
    {
        MurmurQueryNoICE engine;
        UTF8String error;
        // A port with nothing listening: the non-blocking connect still looks writable, so the
        // refusal, errno 111, surfaces only at the first read.
        EXPECT_FALSE(engine.connect("tcp -h 127.0.0.1 -p " + std::to_string(unusedPort()), "", error));
        EXPECT_EQ(
            "Unable to validate ICE validation. Error: Unable to read ICE header: \"Cannot read from socket. Socket "
            "error: (111): \"Connection refused \"\".",
            error);
        expectQueriesRefused(engine, nullptr, "refused");
    }

    FakeMurmur murmur;
    // A host name is never resolved: even "localhost" fails in the connect
    // sequence, and nothing reaches the listener.
    const char* names[] = {"localhost", "fake.invalid", "127.0.0.1.5"};
    for (size_t i = 0; i < 3; ++i)
    {
        MurmurQueryNoICE engine;
        UTF8String error;
        EXPECT_FALSE(engine.connect(std::string("tcp -h ") + names[i] + " -p " + std::to_string(murmur.port()), "",
                                    error));
        // Which of the three texts appears depends on where the connect sequence gives up.
        EXPECT_TRUE(error.find("Cannot initialize connection. Socket error: ") == 0 ||
                    error.find("Cannot complete connection. Socket error: ") == 0 || error == "Connection timed out")
            << names[i] << ": " << error;
    }
    EXPECT_EQ(0, murmur.accepted());

    // The port keeps its low 16 bits.
    {
        MurmurQueryNoICE engine;
        UTF8String error;
        // 65536 is added to the port, and the engine keeps only its low 16 bits, e.g. 6502 + 65536
        // = 72038 still reaches port 6502.
        EXPECT_TRUE(engine.connect("tcp -h 127.0.0.1 -p " + std::to_string(murmur.port() + 65536), "", error))
            << error;
    }
    EXPECT_EQ(1, murmur.accepted());
}

TEST(NoIceEngine, SocketBeyondTheDescriptorSetIsRefused)
{
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const rlimit saved = limit;
    // The soft limit is raised to FD_SETSIZE + 64 so descriptors numbered at and above FD_SETSIZE
    // can exist; the hard limit is raised with it when lower, and the test is skipped if the
    // system refuses.
    if (limit.rlim_cur < FD_SETSIZE + 64)
    {
        limit.rlim_cur = FD_SETSIZE + 64;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
            limit.rlim_max = limit.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit: " << strerror(errno);
    }

    // The fake peer is created before the fillers, so its listener takes a number below the set's
    // capacity.
    FakeMurmur murmur;
    // Every handle below the set's capacity taken, so the engine's socket
    // lands beyond it.
    std::vector<int> fillers;
    const int base = open("/dev/null", O_RDONLY);
    ASSERT_NE(-1, base);
    // Duplicates take the lowest free number until the limit stops them or FD_SETSIZE is reached.
    // That one is closed again, so the engine's socket gets number FD_SETSIZE, the first that
    // select's set cannot hold.
    for (;;)
    {
        int fd = dup(base);
        if (fd < 0)
            break;
        if (fd >= FD_SETSIZE)
        {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    // The outcome is only recorded here and checked after the fillers are closed and the limit is
    // restored.
    UTF8String error;
    bool ok;
    {
        MurmurQueryNoICE engine;
        ok = engine.connect(murmur.endpoint(), "", error);
        if (!ok)
            expectQueriesRefused(engine, &murmur, "beyond the set");
    }
    for (size_t i = 0; i < fillers.size(); ++i)
        close(fillers[i]);
    close(base);
    setrlimit(RLIMIT_NOFILE, &saved);

    // The TCP connection was made before the handle check refused it: one accept, then the engine
    // closed it without sending a request.
    EXPECT_FALSE(ok);
    EXPECT_EQ("Socket handle does not fit the descriptor set.", error);
    // The connection begun before the test was released again.
    EXPECT_TRUE(eventually([&] { return murmur.accepted() == 1 && murmur.closedByPeer() == 1; }));
    EXPECT_TRUE(murmur.requests().empty());
}

TEST(NoIceEngine, EndpointTexts)
{
    struct Case
    {
        std::string text;
        bool ok;
        const char* ip;
        const char* port;
    };
    // These cases show the parsing rules. Tokens split on spaces, tabs, CR and LF, in any order
    // and any case; a "tcp" token is required. The token after -h or -p is taken whatever it is,
    // later pairs override earlier ones, and other tokens are ignored. The port is not checked for
    // digits. On failure the outputs hold whatever was parsed, e.g. "tcp -h -p 6502" takes "-p" as
    // the host and leaves no port.
    const std::vector<Case> cases = {
        {"tcp -h 127.0.0.1 -p 6502", true, "127.0.0.1", "6502"},
        {"-p 6502 -h 127.0.0.1 tcp", true, "127.0.0.1", "6502"},
        {"TCP -H 127.0.0.1 -P 6502", true, "127.0.0.1", "6502"},
        {"\ttcp\r\n-h  127.0.0.1\n\n-p\t6502 ", true, "127.0.0.1", "6502"},
        {"tcp -t 60000 -h 127.0.0.1 -z -p 6502 extra", true, "127.0.0.1", "6502"},
        {"tcp -h 10.0.0.1 -p 1 -h 127.0.0.2 -p 2", true, "127.0.0.2", "2"},
        {"tcp -h -p 6502", false, "-p", ""},
        {"tcp -h -p -p 6502", true, "-p", "6502"},
        {"tcp -h host -p x", true, "host", "x"},
        {"Meta:tcp -h 127.0.0.1 -p 6502", false, "127.0.0.1", "6502"},
        {"Meta: tcp -h 127.0.0.1 -p 6502", true, "127.0.0.1", "6502"},
        {"tcp -h 127.0.0.1 -p", false, "127.0.0.1", ""},
        {"tcp -p 6502 -h", false, "", "6502"},
        {"-h 127.0.0.1 -p 6502", false, "127.0.0.1", "6502"},
        {"udp -h 127.0.0.1 -p 6502", false, "127.0.0.1", "6502"},
        {"tcpx -h 127.0.0.1 -p 6502", false, "127.0.0.1", "6502"},
        {"tcp 127.0.0.1 6502", false, "", ""},
        {"tcp,-h,127.0.0.1,-p,6502", false, "", ""},
        {"", false, "", ""},
        {" \t\r\n", false, "", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        // Seeded with "stale" to show both outputs are overwritten, with "" where nothing was
        // found.
        UTF8String ip = "stale", port = "stale";
        EXPECT_EQ(c.ok, MurmurQueryNoICE::parseICETCPProxy(c.text, ip, port)) << "[" << c.text << "]";
        EXPECT_EQ(c.ip, ip) << "[" << c.text << "]";
        EXPECT_EQ(c.port, port) << "[" << c.text << "]";
        // A text that does not parse makes connect fail with the text quoted, before any socket is
        // opened.
        if (!c.ok)
        {
            MurmurQueryNoICE engine;
            UTF8String error;
            EXPECT_FALSE(engine.connect(c.text, "", error));
            EXPECT_EQ("Cannot parse proxy \"" + c.text + "\".", error);
        }
    }
}

// ---- state and numbering ----

TEST(NoIceEngine, StateRules)
{
    FakeMurmur murmur;
    MurmurQueryNoICE engine;
    // A new engine refuses every query, and closing it twice in a row must not disturb that.
    expectQueriesRefused(engine, &murmur, "new engine");
    engine.close();
    engine.close();
    expectQueriesRefused(engine, &murmur, "closed twice");

    UTF8String error;
    ASSERT_TRUE(engine.connect(murmur.endpoint(), "first", error)) << error;
    // A second connect is refused and leaves the connection alone, whether
    // or not its text would parse.
    const std::string again[] = {"", "tcp -h 127.0.0.1 -p 1", murmur.endpoint()};
    for (size_t i = 0; i < 3; ++i)
    {
        error = "stale";
        EXPECT_FALSE(engine.connect(again[i], "second", error));
        EXPECT_EQ("Invalid state", error);
    }
    // The refused connects did not replace the secret, and none of them sent a request.
    EXPECT_EQ("first", engine.getUserSecret());
    Version version;
    ASSERT_TRUE(engine.getVersion(version, error)) << error;
    EXPECT_EQ("1 ice_isA; 2 getVersion; 3 getVersion", join(murmur.operations()));
    EXPECT_EQ(1, murmur.accepted());

    // A failing operation keeps the connection: the next one works.
    murmur.answer("getDefaultConf", "");   // no count: does not decode
    MurmurQuery::ConfigMap conf;
    EXPECT_FALSE(engine.getDefaultConf(conf, error));
    // The empty reply fails only this call; the following getVersion shows the connection stayed
    // usable and in step.
    EXPECT_EQ("Unable to validate Meta::getDefaultConf() result.", error);
    ASSERT_TRUE(engine.getVersion(version, error)) << error;

    engine.close();
    EXPECT_TRUE(eventually([&] { return murmur.closedByPeer() == 1; }));
    expectQueriesRefused(engine, &murmur, "after close");
    engine.close();
    // Five requests: connect's two, getVersion, the failing getDefaultConf and the last
    // getVersion; the calls made after close sent nothing.
    EXPECT_EQ(5u, murmur.requests().size());
}

TEST(NoIceEngine, RequestNumberingAndSecretAcrossConnects)
{
    FakeMurmur murmur;
    MurmurQueryNoICE engine;
    UTF8String error;
    Version version;
    ASSERT_TRUE(engine.connect(murmur.endpoint(), "a", error)) << error;
    ASSERT_TRUE(engine.getVersion(version, error)) << error;
    engine.close();
    // Quotes, tabs and non-ASCII text go out as they are.
    const std::string quoted = "b \"q\"\t\xc3\xa9";
    ASSERT_TRUE(engine.connect(murmur.endpoint(), quoted, error)) << error;
    const std::vector<IceRequest> requests = murmur.requests();
    ASSERT_EQ(5u, requests.size());
    // The request numbers start again at 1 on each new connection of the same engine.
    EXPECT_EQ("1 ice_isA; 2 getVersion; 3 getVersion; 1 ice_isA; 2 getVersion", join(murmur.operations()));
    // Request 3 was the explicit getVersion of the first connection, sent with the first secret.
    EXPECT_EQ("a", requests[2].context.at("secret"));
    EXPECT_EQ(quoted, requests[4].context.at("secret"));
    EXPECT_EQ(quoted, engine.getUserSecret());
    engine.close();

    // A failed connect does not reset the counter, nor take the secret.
    murmur.clearRequests();
    // ice_isA answered with a user exception, which fails connect after request 1 was sent.
    murmur.respond("ice_isA", [](const IceRequest& r) { return Answer(replyMessage(r.id, 1, "")); });
    MurmurQueryNoICE fresh;
    EXPECT_FALSE(fresh.connect(murmur.endpoint(), "c", error));
    EXPECT_EQ("", fresh.getUserSecret());
    murmur.answer("ice_isA", Wire().boolean(true));
    ASSERT_TRUE(fresh.connect(murmur.endpoint(), "d", error)) << error;
    // The fresh engine's second connect carries on at 2, so the failed attempt's number stayed
    // used, and getVersion goes out with the new secret.
    EXPECT_EQ("1 ice_isA; 2 ice_isA; 3 getVersion", join(murmur.operations()));
    EXPECT_EQ("d", murmur.requests().back().context.at("secret"));
}

// ---- failing operations ----

namespace
{

// One operation of the engine, run on a connected engine: its result, its
// error text, and in `reset` whether its output holds the reset value.
struct Operation
{
    const char* name;       // the request's operation name
    std::string wrapper;    // what getTree puts in front
    std::string what;       // how the messages name it
    std::string values;     // what a good reply carries
    // Runs one query against a connected engine with seeded outputs and reports, through reset,
    // whether the output was set back.
    std::function<bool(MurmurQueryNoICE&, UTF8String&, bool& reset)> run;
};

// Six entries, one per query. getChannels and getUsers share one runner because getTree sends both
// of them; their wrapper is the prefix getTree puts on the error.
std::vector<Operation> operations()
{
    std::vector<Operation> ops;
    // A good getVersion result is 1.2.4 with its text, matching the layout the other entries'
    // replies assume.
    ops.push_back({"getVersion", "", "Meta::getVersion()", Wire().i32(1).i32(2).i32(4).str("1.2.4"),
                   [](MurmurQueryNoICE& e, UTF8String& error, bool& reset) {
                       Version v(9, 9, 9);
                       bool ok = e.getVersion(v, error);
                       reset = v.toString() == "1.2.4";
                       return ok;
                   }});
    ops.push_back({"getBootedServers", "", "Meta::getBootedServers()", Sample::bootedServers(),
                   [](MurmurQueryNoICE& e, UTF8String& error, bool& reset) {
                       MurmurQuery::ServerList servers(3);
                       bool ok = e.getBootedServers(servers, error);
                       reset = servers.empty();
                       return ok;
                   }});
    ops.push_back({"getDefaultConf", "", "Meta::getDefaultConf()", Wire().stringMap(FakeMurmur::defaultConf()),
                   [](MurmurQueryNoICE& e, UTF8String& error, bool& reset) {
                       MurmurQuery::ConfigMap conf;
                       conf["stale"] = "1";
                       bool ok = e.getDefaultConf(conf, error);
                       reset = conf.empty();
                       return ok;
                   }});
    ops.push_back({"getAllConf", "", "Meta::getAllConf()", Wire().stringMap(FakeMurmur::serverConf()),
                   [](MurmurQueryNoICE& e, UTF8String& error, bool& reset) {
                       MurmurQuery::ConfigMap conf;
                       conf["stale"] = "1";
                       bool ok = e.getAllConf(serverS1(), conf, error);
                       reset = conf.empty();
                       return ok;
                   }});
    // The root id is seeded with 5; a reset tree renders as just "0".
    const auto tree = [](MurmurQueryNoICE& e, UTF8String& error, bool& reset) {
        MurmurQuery::Tree t;
        t.root.c.id = 5;
        bool ok = e.getTree(serverS1(), t, error);
        reset = renderTree(t.root) == "0";
        return ok;
    };
    ops.push_back({"getChannels", "Unable to obtain channel listing. Error: ", "Server::getChannels()",
                   Sample::channels(), tree});
    // Users in the 1.2.4 layout, the version the fake's default getVersion reports during connect.
    ops.push_back({"getUsers", "Unable to obtain user listing. Error: ", "Server::getUsers()",
                   Sample::users(true, true), tree});
    return ops;
}

}

TEST(NoIceEngine, FailingOperations)
{
    struct Failure
    {
        const char* name;
        std::function<Answer(const std::string& good)> answer;   // from the good reply
        std::string error;   // %s: how the messages name the operation
        bool cleanBoundary;  // the connection is usable afterwards
    };
    // Byte 18 is the reply status byte, following the 14-byte header and the 4-byte request id; 0
    // is success, 1 a user exception.
    auto withStatus = [](int status) {
        return [status](const std::string& good) {
            std::string m = good;
            m[18] = static_cast<char>(status);
            return Answer(m);
        };
    };
    // Held open so the error comes from the header check, not from an end of stream.
    auto bentHeader = [](void (*bend)(Header&)) {
        return [bend](const std::string& good) { return Answer(bent(good, bend), Answer::Hold); };
    };
    // Whole replies with a bad status, bad sizes or no values leave the stream aligned
    // (cleanBoundary true). Bad headers, an early close or an oversized size leave it in an
    // unknown state, so the connection is not used afterwards.
    const std::vector<Failure> failures = {
        {"user exception", withStatus(1), "Encountered exception on %s" + kSecretHint, true},
        {"status 2", withStatus(2), "Unable to validate %s result.", true},
        {"status 7", withStatus(7), "Unable to validate %s result.", true},
        {"result size past the message",
         [](const std::string& good) {
             std::string m = good;
             // The result's encapsulation size at offset 19 is raised by one, so it claims one
             // byte more than the message holds.
             writeU32(m, 19, readU32(m, 19) + 1);
             return Answer(m);
         },
         "Unable to validate %s result.", true},
        {"message size 10", [](const std::string&) { return Answer(Header(2, 10).bytes()); },
         "Unable to validate %s result.", true},
        {"validate message", [](const std::string&) { return Answer(validateMessage()); },
         "Unable to validate %s result.", true},
        {"values missing", [](const std::string&) { return Answer(replyMessage(4, 0, "")); },
         "Unable to validate %s result.", true},
        {"wrong magic", bentHeader([](Header& h) { h.magic = "IceX"; }), "Unable to read %s result. Error: " +
         kUnsupported, false},
        {"protocol 1.1", bentHeader([](Header& h) { h.protoMinor = 1; }),
         "Unable to read %s result. Error: " + kUnsupported, false},
        {"compression 1", bentHeader([](Header& h) { h.compression = 1; }),
         "Unable to read %s result. Error: " + kUnsupported, false},
        {"closed", [](const std::string&) { return Answer("", Answer::Close); },
         "Unable to read %s result. Error: " + kHeaderEOF, false},
        {"body cut", [](const std::string& good) { return Answer(good.substr(0, 20), Answer::Close); },
         "Unable to read %s result. Error: " + kBodyEOF, false},
        // Refused at its header: without the limit this would wait for the
        // rest of 2 GiB until the read's deadline.
        {"2 GiB declared",
         [](const std::string& good) {
             std::string m = good;
             // The size field at offset 10 says 2 GiB while only the good reply's bytes follow.
             writeU32(m, 10, 0x80000000u);
             return Answer(m, Answer::Hold);
         },
         "Unable to read %s result. Error: " + kTooLarge2GiB, false},
    };
    const std::vector<Operation> ops = operations();
    for (size_t o = 0; o < ops.size(); ++o)
    {
        for (size_t f = 0; f < failures.size(); ++f)
        {
            const Operation& op = ops[o];
            const Failure& failure = failures[f];
            SCOPED_TRACE(std::string(op.name) + ": " + failure.name);
            FakeMurmur murmur;
            const std::string values = op.values;
            std::function<Answer(const std::string&)> make = failure.answer;
            // getVersion fails from its second call on: the first is connect's.
            murmur.respond(op.name, [values, make](const IceRequest& r) {
                const std::string good = replyMessage(r.id, 0, values);
                // Request 2 getVersion is connect's and gets the good reply, otherwise connect
                // itself would fail.
                return r.id == 2 && r.operation == "getVersion" ? Answer(good) : make(good);
            });
            MurmurQueryNoICE engine;
            UTF8String error;
            ASSERT_TRUE(engine.connect(murmur.endpoint(), "pw", error)) << error;

            bool reset = false;
            error = "stale";
            EXPECT_FALSE(op.run(engine, error, reset));
            std::string expected = failure.error;
            // The %s placeholder is replaced by the operation's name as the messages spell it.
            expected.replace(expected.find("%s"), 2, op.what);
            EXPECT_EQ(op.wrapper + expected, error);
            EXPECT_TRUE(reset) << "output not reset";

            std::vector<std::string> seen = murmur.operations();
            // Drops connect's ice_isA and getVersion, numbered 1 and 2.
            seen.erase(seen.begin(), seen.begin() + 2);   // connect's two
            const bool users = op.name == std::string("getUsers");
            // A getUsers failure shows getChannels sent first as request 3 and getUsers as 4; each
            // other query is request 3.
            EXPECT_EQ(users ? "3 getChannels; 4 getUsers" : std::string("3 ") + op.name, join(seen));
            if (failure.cleanBoundary)
            {
                MurmurQuery::ServerList servers;
                Version version;
                // The follow-up call uses a different operation than the failed one, whose
                // responder keeps failing: getVersion after getBootedServers, getBootedServers
                // after every other query.
                const bool next = op.name == std::string("getBootedServers") ? engine.getVersion(version, error)
                                                                              : engine.getBootedServers(servers, error);
                EXPECT_TRUE(next) << "connection unusable after: " << error;
            }
        }
    }
}

// Every reply cut at every offset. Closed after the cut: the read reports
// the end of the stream. Kept whole in its sizes but cut in its result data:
// refused, and the reader took no byte beyond it, so a reply sent right
// after it is the next one read.
TEST(NoIceEngine, EveryReplyCutAtEveryOffset)
{
    const std::vector<Operation> ops = operations();
    for (size_t o = 0; o < ops.size(); ++o)
    {
        const Operation& op = ops[o];
        // A good reply built for request 3, which gets cut at each offset from 0 up to its last
        // byte.
        const std::string full = replyMessage(3, 0, op.values);
        FakeMurmur murmur;
        const std::string values = op.values;
        for (size_t cut = 0; cut < full.size(); ++cut)
        {
            for (int variant = 0; variant < 2; ++variant)
            {
                // The sized variant needs a whole header to rewrite the size at offsets 10 to 13,
                // so it starts at cut 14.
                if (variant == 1 && cut < 14)
                    continue;
                SCOPED_TRACE(std::string(op.name) + (variant ? " sized " : " closed ") + std::to_string(cut));
                std::string sized = full.substr(0, cut);
                // The size now equals the cut length, so the message is whole by its header while
                // its reply data ends early.
                if (variant == 1)
                    writeU32(sized, 10, static_cast<uint32>(cut));
                // A 7.7.7 version reply sent right behind the cut one; the next getVersion reads
                // it, which shows nothing past the cut was consumed.
                const std::string next = replyMessage(99, 0, Wire().i32(7).i32(7).i32(7));
                murmur.respond(op.name, [values, sized, next, variant](const IceRequest& r) {
                    // connect's own getVersion is answered whole so connect succeeds.
                    if (r.id == 2 && r.operation == "getVersion")
                        return Answer(replyMessage(r.id, 0, values));
                    return variant == 0 ? Answer(sized, Answer::Close) : Answer(sized + next);
                });
                MurmurQueryNoICE engine;
                UTF8String error;
                ASSERT_TRUE(engine.connect(murmur.endpoint(), "", error)) << error;
                bool reset = false;
                ASSERT_FALSE(op.run(engine, error, reset));
                EXPECT_TRUE(reset);
                if (variant == 0)
                {
                    // Below 14 bytes the header itself was cut, e.g. cut 10 gives the header EOF
                    // text and cut 20 the body EOF text.
                    EXPECT_EQ(op.wrapper + "Unable to read " + op.what + " result. Error: " +
                                  (cut < 14 ? kHeaderEOF : kBodyEOF),
                              error);
                }
                else
                {
                    EXPECT_EQ(op.wrapper + "Unable to validate " + op.what + " result.", error);
                    Version version;
                    EXPECT_TRUE(engine.getVersion(version, error)) << error;
                    EXPECT_EQ("7.7.7", version.toString());
                }
            }
        }
    }
}

// Peers that stop talking: each read gives up after its 2000 ms. The cases
// run side by side.
TEST(NoIceEngine, SilentPeersTimeOut)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeMurmur&)> setUp;
        bool ok;
        std::string error;
        // filled in by the run
        bool gotOk;
        std::string gotError;
        long elapsed;
    };
    // The text of a read whose deadline passed before the header arrived.
    const std::string timedOutHeader = "Unable to read ICE header: \"Operation timed out.\".";
    // No validation, no ice_isA reply, and a 40-byte reply that delivers only its header and 3
    // bytes: each fails connect at a single 2000 ms read. An unanswered getVersion during connect
    // lets connect succeed after the same wait.
    std::vector<Case> cases = {
        {"no validation", [](FakeMurmur& m) { m.setGreeting(Answer("", Answer::Hold)); }, false,
         "Unable to validate ICE validation. Error: " + timedOutHeader, false, "", 0},
        {"no ice_isA result", [](FakeMurmur& m) { m.answerRaw("ice_isA", "", Answer::Hold); }, false,
         "Unable to read Meta::ice_isA() result. Error: " + timedOutHeader, false, "", 0},
        {"a header and no body",
         [](FakeMurmur& m) { m.answerRaw("ice_isA", Header(2, 40).bytes() + "abc", Answer::Hold); }, false,
         "Unable to read Meta::ice_isA() result. Error: Unable to read ICE body: \"Operation timed out.\".", false,
         "", 0},
        // connect's own getVersion going unanswered does not fail connect.
        {"no version while connecting", [](FakeMurmur& m) { m.answerRaw("getVersion", "", Answer::Hold); }, true, "",
         false, "", 0},
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Each case gets its own peer and engine on its own thread. The vector is not resized
        // while the threads run, so the references stay valid, and each thread writes only its own
        // entry.
        threads.push_back(std::thread([&cases, i] {
            Case& c = cases[i];
            FakeMurmur murmur;
            c.setUp(murmur);
            MurmurQueryNoICE engine;
            UTF8String error = "stale";
            const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            c.gotOk = engine.connect(murmur.endpoint(), "", error);
            c.elapsed = msSince(start);
            c.gotError = error;
        }));
    }
    for (size_t i = 0; i < threads.size(); ++i)
        threads[i].join();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        EXPECT_EQ(c.ok, c.gotOk) << c.name;
        EXPECT_EQ(c.error, c.gotError) << c.name;
        // At least 1950 ms allows for timer slack around the 2000 ms deadline; under 3500 ms shows
        // that a single read waited.
        EXPECT_GE(c.elapsed, 1950) << c.name;
        EXPECT_LT(c.elapsed, 3500) << c.name;
    }
}

// ---- trees the engine does not hand out ----

// getTree fails, with a text of its own and at once, for a channel list
// whose tree would nest deeper than the engine follows or that repeats ids
// so often that its tree would dwarf the reply; the connection stays in
// step, so the next getTree is served as usual.
TEST(NoIceEngine, TreesItCannotHandOutFailGetTree)
{
    const std::string wrapper = "Unable to assemble channel tree. Error: ";
    // A root, then each level two channels that share one id and name the
    // level above as parent.
    auto doubling = [](int levels) {
        // The list holds 1 + 2 * levels channels. Each level has two channels with the same id,
        // both naming the level above as parent, so each copy of a parent gets both children and
        // the tree doubles per level. 24 levels would mean about 2^24 nodes from 49 list entries.
        Wire w;
        w.size(static_cast<uint32>(1 + 2 * levels)).channel(0, Sample::channel(0, "Root", -1));
        for (int level = 1; level <= levels; ++level)
        {
            w.channel(2 * level - 1, Sample::channel(level, "L" + std::to_string(level), level - 1));
            w.channel(2 * level, Sample::channel(level, "L" + std::to_string(level), level - 1));
        }
        return w.bytes();
    };
    // A root and a chain below it, `length` channels in all.
    auto chain = [](int length) {
        Wire w;
        w.size(static_cast<uint32>(length));
        for (int id = 0; id < length; ++id)
            w.channel(id, Sample::channel(id, "c" + std::to_string(id), id - 1));
        return w.bytes();
    };
    struct Case
    {
        const char* name;
        std::string channels;
        std::string error;   // empty: served
        size_t depth;        // of the tree served
    };
    // 512 nodes deep is served and 513 is refused, so the limit counts the root as one level.
    const std::vector<Case> cases = {
        {"24 doubling levels", doubling(24),
         wrapper + "The channel list repeats channel ids so often that the tree would grow past 4 times the size of "
                   "the channel and user lists.",
         0},
        {"a chain of 2,000", chain(2000), wrapper + "The channel tree nests deeper than 512 levels.", 0},
        {"a chain of 513", chain(513), wrapper + "The channel tree nests deeper than 512 levels.", 0},
        {"a chain of 512", chain(512), "", 512},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        FakeMurmur murmur;
        murmur.answer("getChannels", c.channels);
        MurmurQueryNoICE engine;
        UTF8String error;
        ASSERT_TRUE(engine.connect(murmur.endpoint(), "", error)) << error;

        MurmurQuery::Tree tree;
        // Seeded with id 5 so a refusal can be seen to reset the tree to just "0".
        tree.root.c.id = 5;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.error.empty(), engine.getTree(serverS1(), tree, error));
        // A refusal must come within a second: no read timeout, and no building of the oversized
        // tree.
        EXPECT_LT(msSince(start), 1000);
        EXPECT_EQ(c.error, error);
        size_t depth = 0;
        // Walks down the first child at each level and counts the nodes, root included; chain(512)
        // gives 512.
        for (const MurmurQuery::Tree::Node* node = &tree.root;; node = &node->children.front())
        {
            ++depth;
            if (node->children.empty())
                break;
        }
        if (c.error.empty())
        {
            EXPECT_EQ(c.depth, depth);
        }
        else
        {
            EXPECT_EQ("0", renderTree(tree.root));
        }

        // A good channel list follows, and the next getTree is served normally, which shows the
        // connection stayed in step after the refusal.
        murmur.answer("getChannels", Sample::channels());
        ASSERT_TRUE(engine.getTree(serverS1(), tree, error)) << error;
        EXPECT_EQ("0{bob}(3,1{alice}(4{carol}))", renderTree(tree.root));
    }
}
