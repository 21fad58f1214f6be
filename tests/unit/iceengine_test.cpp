// The engine on the Ice runtime, without Murmur: its state contract, the
// failures of connect, its time limits and its message size cap. Its queries
// against a real Murmur are exercised by tests/integration/test_iceengine.py.
// The in-process Ice server below stands in only where Murmur cannot be made
// to misbehave: an object "Meta" of the wrong type, and a tree whose nodes
// are shared; the wire-level fake Murmur of fakeice.h for a peer that falls
// silent and for messages of a chosen size.
#include "fakeice.h"
#include "kitchensink.h"
#include "murmurqueryice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace
{

const std::string createMetaPrefix =
    "An exception was encountered during \"Create meta\". The exception has the following data: \"";
const std::string queryPrefix = "An exception was encountered. The exception has the following data: \"";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every query refused with "Invalid state", every output reset first.
void expectQueriesRefused(MurmurQueryICE& engine)
{
    UTF8String error = "stale";
    MurmurQuery::VersionTriplets version(9, 9, 9);
    EXPECT_FALSE(engine.getVersion(version, error));
    EXPECT_EQ("Invalid state", error);
    EXPECT_EQ("1.2.4", KitchenSink::int32ToString(version.v1) + "." + KitchenSink::int32ToString(version.v2) + "." +
                           KitchenSink::int32ToString(version.v3));

    MurmurQuery::ServerList servers(2);
    error = "stale";
    EXPECT_FALSE(engine.getBootedServers(servers, error));
    EXPECT_EQ("Invalid state", error);
    EXPECT_TRUE(servers.empty());

    MurmurQuery::ConfigMap conf;
    conf["key"] = "value";
    error = "stale";
    EXPECT_FALSE(engine.getDefaultConf(conf, error));
    EXPECT_EQ("Invalid state", error);
    EXPECT_TRUE(conf.empty());

    MurmurQuery::Server handle;
    handle.name = "0";
    conf["key"] = "value";
    error = "stale";
    EXPECT_FALSE(engine.getAllConf(handle, conf, error));
    EXPECT_EQ("Invalid state", error);
    EXPECT_TRUE(conf.empty());

    MurmurQuery::Tree tree;
    tree.root.c.id = 7;
    tree.root.c.parent = -1;
    tree.root.children.push_back(MurmurQuery::Tree::Node());
    tree.root.users.push_back(MurmurQuery::User());
    error = "stale";
    EXPECT_FALSE(engine.getTree(handle, tree, error));
    EXPECT_EQ("Invalid state", error);
    EXPECT_EQ(0, tree.root.c.id);
    EXPECT_EQ(0, tree.root.c.parent);
    EXPECT_TRUE(tree.root.children.empty());
    EXPECT_TRUE(tree.root.users.empty());
}

void expectReleased(const MurmurQueryICE& engine)
{
    EXPECT_EQ(MurmurQueryICE::Model::StateReady, engine.model.state);
    EXPECT_FALSE(engine.model.communicator);
    EXPECT_FALSE(engine.model.meta);
    EXPECT_TRUE(engine.model.contextParams.empty());
    EXPECT_TRUE(engine.model.serverList.empty());
}

// Binds `fd` to a free loopback port; `outAddr` receives the address.
bool bindLoopback(int fd, sockaddr_in& outAddr)
{
    outAddr = sockaddr_in();
    outAddr.sin_family = AF_INET;
    outAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(outAddr);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&outAddr), len) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&outAddr), &len) == 0;
}

// A TCP port on loopback that refuses connections for as long as this object
// lives: bound, never listening.
class RefusingPort
{
public:
    RefusingPort() : fd(socket(AF_INET, SOCK_STREAM, 0)), port(0)
    {
        sockaddr_in addr;
        if (bindLoopback(fd, addr))
            port = ntohs(addr.sin_port);
    }
    ~RefusingPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
    int port;
};

std::string loopbackEndpoint(int port)
{
    return "tcp -h 127.0.0.1 -p " + KitchenSink::int32ToString(port);
}

// A TCP port on loopback whose connects hang for as long as this object
// lives: it listens with the smallest backlog and never accepts, and its
// queue is filled, so that the kernel drops further SYNs. `port` stays 0
// unless the last connect made here has not completed within 100 ms.
class HangingPort
{
public:
    HangingPort() : listener(socket(AF_INET, SOCK_STREAM, 0)), port(0)
    {
        sockaddr_in addr;
        if (!bindLoopback(listener, addr) || listen(listener, 0) != 0)
            return;
        for (int i = 0; i < 32; ++i)
        {
            const int filler = socket(AF_INET, SOCK_STREAM, 0);
            if (filler < 0)
                return;
            fillers.push_back(filler);
            fcntl(filler, F_SETFL, O_NONBLOCK);
            connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            pollfd waiting = {filler, POLLOUT, 0};
            if (poll(&waiting, 1, 100) == 0)
            {
                port = ntohs(addr.sin_port);
                return;
            }
        }
    }
    ~HangingPort()
    {
        for (size_t i = 0; i < fillers.size(); ++i)
            ::close(fillers[i]);
        if (listener >= 0)
            ::close(listener);
    }
    int listener;
    std::vector<int> fillers;
    int port;
};

// An Ice server in this process on a free loopback port.
class LoopbackIceServer
{
public:
    LoopbackIceServer() : communicator(Ice::initialize())
    {
        adapter = communicator->createObjectAdapterWithEndpoints("Test", "tcp -h 127.0.0.1 -p 0");
        adapter->activate();
        Ice::IPEndpointInfoPtr info = Ice::IPEndpointInfoPtr::dynamicCast(adapter->getEndpoints()[0]->getInfo());
        endpoint = loopbackEndpoint(info->port);
    }
    ~LoopbackIceServer() { communicator->destroy(); }
    Ice::ObjectPrx add(const Ice::ObjectPtr& servant, const std::string& name)
    {
        return adapter->add(servant, Ice::stringToIdentity(name));
    }
    Ice::CommunicatorPtr communicator;
    Ice::ObjectAdapterPtr adapter;
    std::string endpoint;
};

class TreeServer : public Murmur::Server
{
public:
    virtual Murmur::ConfigMap getAllConf(const Ice::Current&) { return Murmur::ConfigMap(); }
    virtual Murmur::TreePtr getTree(const Ice::Current&) { return tree; }
    Murmur::TreePtr tree;
};

class OneServerMeta : public Murmur::Meta
{
public:
    virtual Murmur::ServerList getBootedServers(const Ice::Current&) { return Murmur::ServerList(1, server); }
    virtual Murmur::ConfigMap getDefaultConf(const Ice::Current&) { return Murmur::ConfigMap(); }
    virtual void getVersion(Ice::Int& major, Ice::Int& minor, Ice::Int& patch, std::string& text,
                            const Ice::Current& current)
    {
        major = 1;
        minor = 3;
        patch = 4;
        text = "1.3.4";
        lastContext = current.ctx;
    }
    Murmur::ServerPrx server;
    Ice::Context lastContext;
};

Murmur::TreePtr makeTree(int id, const Murmur::TreeList& children)
{
    Murmur::Channel c = Murmur::Channel();
    c.id = id;
    c.parent = id - 1;
    return new Murmur::Tree(c, children, Murmur::UserList());
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fake Murmur's booted server on the fake itself, with the endpoint
// timeout of the text that endpointOf gives, so that the runtime sends the
// engine's calls on that server over the connection it already has (the fake
// serves one connection at a time).
const int fakeEndpointTimeout = 60000;

void bootedServerHere(fakeice::FakeMurmur& fake)
{
    const std::vector<std::pair<int, std::string> > endpoints(
        1, std::make_pair(1, fakeice::Wire::tcpEndpointBody("127.0.0.1", fake.port(), fakeEndpointTimeout)));
    fake.answer("getBootedServers", fakeice::Wire().size(1).proxy("1", "s", endpoints));
}

std::string endpointOf(const fakeice::FakeMurmur& fake)
{
    return fake.endpoint() + " -t " + KitchenSink::int32ToString(fakeEndpointTimeout);
}

// One refresh as the daemon runs it, up to the first failure, timed.
struct Refresh
{
    std::string failedCall;  // empty when every call succeeded
    std::string error;
    double failedSeconds;    // the failed call alone (a failed connect closes the engine too)
    double closeSeconds;
    double totalSeconds;

    Refresh() : failedSeconds(0), closeSeconds(0), totalSeconds(0) {}
};

Refresh runRefresh(const std::string& endpoint)
{
    Refresh r;
    MurmurQueryICE engine;
    UTF8String error;
    MurmurQuery::VersionTriplets version;
    MurmurQuery::ServerList servers;
    MurmurQuery::ConfigMap conf;
    MurmurQuery::Tree tree;
    MurmurQuery::Server handle;
    handle.name = "0";
    const std::pair<const char*, std::function<bool()> > calls[] = {
        {"connect", [&]() { return engine.connect(endpoint, "s3cret", error); }},
        {"getVersion", [&]() { return engine.getVersion(version, error); }},
        {"getBootedServers", [&]() { return engine.getBootedServers(servers, error); }},
        {"getDefaultConf", [&]() { return engine.getDefaultConf(conf, error); }},
        {"getAllConf", [&]() { return engine.getAllConf(handle, conf, error); }},
        {"getTree", [&]() { return engine.getTree(handle, tree, error); }},
    };
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i)
    {
        const std::chrono::steady_clock::time_point callStart = std::chrono::steady_clock::now();
        if (!calls[i].second())
        {
            r.failedSeconds = secondsSince(callStart);
            r.failedCall = calls[i].first;
            r.error = error;
            break;
        }
    }
    const std::chrono::steady_clock::time_point closeStart = std::chrono::steady_clock::now();
    engine.close();
    r.closeSeconds = secondsSince(closeStart);
    r.totalSeconds = secondsSince(start);
    return r;
}

int requestsFor(const fakeice::FakeMurmur& fake, const std::string& operation)
{
    const std::vector<fakeice::IceRequest> requests = fake.requests();
    int count = 0;
    for (size_t i = 0; i < requests.size(); ++i)
        count += requests[i].operation == operation ? 1 : 0;
    return count;
}

}  // namespace

TEST(MurmurQueryICE, RefusesQueriesWhileNotConnectedAndCloseIsHarmless)
{
    MurmurQueryICE engine;
    expectReleased(engine);
    expectQueriesRefused(engine);
    engine.close();
    engine.close();
    expectReleased(engine);
    expectQueriesRefused(engine);
}

TEST(MurmurQueryICE, FailedConnectReportsCreateMetaAndLeavesEngineReady)
{
    RefusingPort refusing;
    ASSERT_NE(0, refusing.port);
    LoopbackIceServer withoutMeta;
    LoopbackIceServer wrongMeta;
    // "Meta" is a Murmur::Server here: checkedCast yields a null proxy.
    wrongMeta.add(new TreeServer, "Meta");

    struct Case
    {
        const char* what;
        std::string endpoint;
        const char* exception;  // part of what() of the expected exception
    };
    const Case cases[] = {
        {"unparsable endpoint", "tcp -h 127.0.0.1 -p notaport", "EndpointParseException"},
        {"nothing listens", loopbackEndpoint(refusing.port), "ConnectionRefusedException"},
        {"no object Meta", withoutMeta.endpoint, "ObjectNotExistException"},
        {"Meta of another type", wrongMeta.endpoint, "NullHandleException"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        MurmurQueryICE engine;
        // A failed connect leaves the engine as new: a second attempt fails
        // the same way instead of with "Invalid state".
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            UTF8String error = "stale";
            EXPECT_FALSE(engine.connect(c.endpoint, "secret", error));
            EXPECT_TRUE(startsWith(error, createMetaPrefix)) << error;
            EXPECT_TRUE(endsWith(error, "\".")) << error;
            EXPECT_NE(std::string::npos, error.find(c.exception)) << error;
            expectReleased(engine);
        }
        expectQueriesRefused(engine);
    }
}

TEST(MurmurQueryICE, ConnectedEngineRefusesSecondConnectAndCloseReleasesEverything)
{
    LoopbackIceServer server;
    OneServerMeta* meta = new OneServerMeta;
    Ice::ObjectPtr metaServant = meta;
    server.add(metaServant, "Meta");

    MurmurQueryICE engine;
    UTF8String error = "stale";
    ASSERT_TRUE(engine.connect(server.endpoint, "", error)) << error;
    EXPECT_EQ("", error);
    EXPECT_EQ(MurmurQueryICE::Model::StateConnected, engine.model.state);

    EXPECT_FALSE(engine.connect(server.endpoint, "other", error));
    EXPECT_EQ("Invalid state", error);

    // The first connection still works, and an empty secret still travels
    // as the context entry "secret".
    MurmurQuery::VersionTriplets version;
    ASSERT_TRUE(engine.getVersion(version, error)) << error;
    EXPECT_EQ(1, version.v1);
    EXPECT_EQ(3, version.v2);
    EXPECT_EQ(4, version.v3);
    ASSERT_EQ(1u, meta->lastContext.size());
    EXPECT_EQ("", meta->lastContext["secret"]);

    engine.close();
    expectReleased(engine);
    expectQueriesRefused(engine);

    ASSERT_TRUE(engine.connect(server.endpoint, "s3cret", error)) << error;
    ASSERT_TRUE(engine.getVersion(version, error)) << error;
    EXPECT_EQ("s3cret", meta->lastContext["secret"]);
}

TEST(MurmurQueryICE, TreeConversionStopsAtASharedNode)
{
    // Each level lists the next one twice: 2^30 nodes if the walk followed
    // every reference. Murmur never sends this, but the encoding allows it.
    LoopbackIceServer server;
    TreeServer* treeServer = new TreeServer;
    Ice::ObjectPtr treeServant = treeServer;
    OneServerMeta* meta = new OneServerMeta;
    Ice::ObjectPtr metaServant = meta;
    meta->server = Murmur::ServerPrx::uncheckedCast(server.add(treeServant, "s1"));
    server.add(metaServant, "Meta");

    Murmur::TreePtr node = makeTree(30, Murmur::TreeList());
    for (int id = 29; id >= 0; --id)
        node = makeTree(id, Murmur::TreeList(2, node));
    treeServer->tree = node;

    MurmurQueryICE engine;
    UTF8String error;
    ASSERT_TRUE(engine.connect(server.endpoint, "", error)) << error;
    MurmurQuery::ServerList servers;
    ASSERT_TRUE(engine.getBootedServers(servers, error)) << error;
    ASSERT_EQ(1u, servers.size());

    MurmurQuery::Tree tree;
    EXPECT_FALSE(engine.getTree(servers.front(), tree, error));
    EXPECT_EQ("The channel tree from Murmur is not a tree: it holds a channel twice.", error);
    // A failed getTree hands out the default tree, not a half-converted one.
    EXPECT_EQ(0, tree.root.c.id);
    EXPECT_TRUE(tree.root.children.empty());

    // The same levels without sharing convert completely.
    node = makeTree(30, Murmur::TreeList());
    for (int id = 29; id >= 0; --id)
        node = makeTree(id, Murmur::TreeList(1, node));
    treeServer->tree = node;
    ASSERT_TRUE(engine.getTree(servers.front(), tree, error)) << error;
    int depth = 0;
    for (const MurmurQuery::Tree::Node* n = &tree.root; !n->children.empty(); n = &n->children.front())
    {
        ASSERT_EQ(1u, n->children.size());
        ++depth;
    }
    EXPECT_EQ(30, depth);

    // A handle past the list of booted servers is refused, not followed.
    MurmurQuery::Server stranger;
    stranger.name = "1";
    EXPECT_FALSE(engine.getTree(stranger, tree, error));
    EXPECT_EQ("Invalid server handle.", error);
    EXPECT_TRUE(tree.root.children.empty());
}

TEST(MurmurQueryICE, TreeConversionHandsOutAtMostTheDeepestTreeOfBothEngines)
{
    // Built in memory: on the wire the runtime's class graph limit stops a
    // tree of more than 512 levels before the conversion sees it.
    for (int levels : {511, 512, 513, 600})
    {
        Murmur::TreePtr node = makeTree(levels - 1, Murmur::TreeList());
        for (int id = levels - 2; id >= 0; --id)
            node = makeTree(id, Murmur::TreeList(1, node));
        MurmurQueryICE engine;
        MurmurQuery::Tree tree;
        engine.makeTreeFromTree(node, tree);
        size_t depth = 1;
        for (const MurmurQuery::Tree::Node* n = &tree.root; !n->children.empty(); n = &n->children.front())
            ++depth;
        EXPECT_EQ(std::min<size_t>(levels, MurmurQuery::kMaxTreeDepth), depth) << levels << " levels";
    }
}

TEST(MurmurQueryICE, APeerThatFallsSilentCostsAboutFiveSecondsToConnectOrTwoForACall)
{
    // Each case holds one step unanswered; the cases run side by side.
    struct Case
    {
        const char* heldOperation;  // empty: not even the validate-connection message
        const char* failedCall;
        const std::string prefix;
        const char* exception;
        double minSeconds, maxSeconds;  // of the failed call
    };
    const Case cases[] = {
        {"", "connect", createMetaPrefix, "::Ice::InvocationTimeoutException", 4.5, 6.5},
        // A failed connect closes the engine too, and the peer ignores the
        // close: the close limit comes on top.
        {"ice_isA", "connect", createMetaPrefix, "::Ice::InvocationTimeoutException", 3.5, 5.5},
        {"getVersion", "getVersion", queryPrefix, "::Ice::InvocationTimeoutException", 1.5, 3.0},
        // A proxy from getBootedServers' reply has the same limit.
        {"getTree", "getTree", queryPrefix, "::Ice::InvocationTimeoutException", 1.5, 3.0},
    };
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::unique_ptr<fakeice::FakeMurmur> > fakes;
    std::vector<std::future<Refresh> > refreshes;
    for (size_t i = 0; i < count; ++i)
    {
        fakes.emplace_back(new fakeice::FakeMurmur);
        fakeice::FakeMurmur& fake = *fakes.back();
        bootedServerHere(fake);
        if (*cases[i].heldOperation == '\0')
            fake.setGreeting(fakeice::Answer(std::string(), fakeice::Answer::Hold));
        else
            fake.answerRaw(cases[i].heldOperation, std::string(), fakeice::Answer::Hold);
        refreshes.push_back(std::async(std::launch::async, runRefresh, endpointOf(fake)));
    }
    for (size_t i = 0; i < count; ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(*c.heldOperation ? c.heldOperation : "silent from the start");
        const Refresh r = refreshes[i].get();
        EXPECT_EQ(c.failedCall, r.failedCall);
        EXPECT_TRUE(startsWith(r.error, c.prefix)) << r.error;
        EXPECT_NE(std::string::npos, r.error.find(c.exception)) << r.error;
        EXPECT_TRUE(endsWith(r.error, "\".")) << r.error;
        EXPECT_GE(r.failedSeconds, c.minSeconds);
        EXPECT_LE(r.failedSeconds, c.maxSeconds);
        // The peer never answers the close either: the runtime gives up on
        // it instead of waiting a minute.
        EXPECT_LE(r.closeSeconds, 3.0);
        EXPECT_LE(r.totalSeconds, 7.0);
        // Asked once: no second attempt doubles the wait.
        if (*c.heldOperation != '\0')
        {
            EXPECT_EQ(1, requestsFor(*fakes[i], c.heldOperation));
        }
        EXPECT_EQ(1, fakes[i]->accepted());
    }
}

TEST(MurmurQueryICE, ConnectTriesTheEndpointsInTheirOrderWithinAboutFiveSecondsInAll)
{
    LoopbackIceServer server;
    OneServerMeta* meta = new OneServerMeta;
    Ice::ObjectPtr metaServant = meta;
    server.add(metaServant, "Meta");

    // Each case lists its endpoints: 'h' one that hangs, 'r' one that
    // refuses, 'm' the Meta server. The cases run side by side.
    struct Case
    {
        const char* endpoints;
        bool connects;
        double maxSeconds;  // of connect and one call
    };
    const Case cases[] = {
        {"hhhh", false, 7.0},
        // Every endpoint has its turn: the hanging ones their share of the
        // 5 s, the server, listed last, what is left (3.75 s and 3.33 s,
        // then the call).
        {"hhhm", true, 5.5},
        {"rrhhm", true, 5.5},
        // The listed order, not the runtime's random one.
        {"mhhh", true, 1.0},
    };
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::unique_ptr<HangingPort> > hanging;
    std::vector<std::unique_ptr<RefusingPort> > refusing;
    std::vector<std::string> endpoints(count);
    for (size_t i = 0; i < count; ++i)
    {
        for (const char* e = cases[i].endpoints; *e; ++e)
        {
            if (!endpoints[i].empty())
                endpoints[i] += ":";
            if (*e == 'h')
            {
                hanging.emplace_back(new HangingPort);
                ASSERT_NE(0, hanging.back()->port);
                endpoints[i] += loopbackEndpoint(hanging.back()->port);
            }
            else if (*e == 'r')
            {
                refusing.emplace_back(new RefusingPort);
                ASSERT_NE(0, refusing.back()->port);
                endpoints[i] += loopbackEndpoint(refusing.back()->port);
            }
            else
            {
                endpoints[i] += server.endpoint;
            }
        }
    }

    struct Outcome
    {
        bool connected;
        bool answered;
        std::string error;
        double seconds;
    };
    std::vector<std::future<Outcome> > outcomes;
    for (size_t i = 0; i < count; ++i)
    {
        outcomes.push_back(std::async(std::launch::async, [&endpoints, i]() {
            const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            MurmurQueryICE engine;
            UTF8String error;
            Outcome o;
            o.connected = engine.connect(endpoints[i], "s3cret", error);
            MurmurQuery::VersionTriplets version;
            o.answered = o.connected && engine.getVersion(version, error) && version.v2 == 3;
            o.error = error;
            engine.close();
            o.seconds = secondsSince(start);
            return o;
        }));
    }
    for (size_t i = 0; i < count; ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.endpoints);
        const Outcome o = outcomes[i].get();
        EXPECT_EQ(c.connects, o.connected) << o.error;
        EXPECT_EQ(c.connects, o.answered) << o.error;
        EXPECT_LE(o.seconds, c.maxSeconds);
        if (!c.connects)
        {
            EXPECT_GE(o.seconds, 4.5);
            EXPECT_TRUE(startsWith(o.error, createMetaPrefix)) << o.error;
            EXPECT_NE(std::string::npos, o.error.find("::Ice::InvocationTimeoutException")) << o.error;
        }
    }
}

TEST(MurmurQueryICE, TakesMessagesUpTo64MiBAndRefusesLarger)
{
    const uint32 cap = 64u * 1024 * 1024;
    fakeice::FakeMurmur fake;

    // getDefaultConf answered with one entry whose value makes the whole
    // reply exactly `cap` bytes: header 14, request id 4, status 1,
    // encapsulation head 6, then the map: count 1, key "k" 2, value 5 + n.
    // The reply is built before the call, so that the call's 2 s hold only
    // the sending and the engine's own work; the responder puts the
    // request's id in (the 4 bytes after the header).
    const uint32 valueSize = cap - (14 + 4 + 1 + 6 + 1 + 2 + 5);
    std::shared_ptr<std::string> reply;
    {
        std::vector<std::pair<std::string, std::string> > conf(
            1, std::make_pair(std::string("k"), std::string(valueSize, 'v')));
        reply = std::make_shared<std::string>(fakeice::replyMessage(0, 0, fakeice::Wire().stringMap(conf)));
    }
    ASSERT_EQ(cap, reply->size());
    fake.respond("getDefaultConf", [reply](const fakeice::IceRequest& r) {
        const std::string id = fakeice::Wire().u32(r.id).bytes();
        reply->replace(14, id.size(), id);
        return fakeice::Answer(*reply);
    });

    MurmurQueryICE engine;
    UTF8String error;
    ASSERT_TRUE(engine.connect(fake.endpoint(), "s3cret", error)) << error;
    MurmurQuery::ConfigMap conf;
    ASSERT_TRUE(engine.getDefaultConf(conf, error)) << error;
    ASSERT_EQ(1u, conf.size());
    EXPECT_EQ(valueSize, conf["k"].size());

    // One byte more, declared in the header: refused at once, without
    // waiting for the body or for the call limit.
    fake.answerRaw("getDefaultConf", fakeice::Header(2, cap + 1).bytes(), fakeice::Answer::Hold);
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine.getDefaultConf(conf, error));
    EXPECT_LT(secondsSince(start), 1.5);
    EXPECT_TRUE(startsWith(error, queryPrefix)) << error;
    EXPECT_NE(std::string::npos, error.find("::Ice::MemoryLimitException")) << error;
    EXPECT_TRUE(conf.empty());
}
