// The engine on the Ice runtime, without Murmur: its state contract and the
// failures of connect. Its queries against a real Murmur are exercised by
// tests/integration/test_iceengine.py. The in-process Ice server below stands
// in only where Murmur cannot be made to misbehave: an object "Meta" of the
// wrong type, and a tree whose nodes are shared.
#include "kitchensink.h"
#include "murmurqueryice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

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

// A TCP port on loopback that refuses connections for as long as this object
// lives: bound, never listening.
class RefusingPort
{
public:
    RefusingPort() : fd(socket(AF_INET, SOCK_STREAM, 0)), port(0)
    {
        sockaddr_in addr = sockaddr_in();
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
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
    EXPECT_EQ("The channel tree from Murmur is not a tree: it nests deeper than 512 levels or holds a channel twice.",
              error);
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
    // Built in memory: the Ice runtime refuses graphs this deep on the wire
    // long before, so only the conversion itself can meet them.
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
