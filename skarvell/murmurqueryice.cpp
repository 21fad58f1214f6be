#include "murmurqueryice.h"

#include "iceproto.h"
#include "kitchensink.h"

namespace
{

const char* const invalidStateText = "Invalid state";

// Time limits in milliseconds, those of the engine of our own: about 5 s to
// connect (TCP and Murmur's validate-connection message), however many
// endpoints the text lists, 2 s for each call. Without them the runtime
// waits 60 s to connect to each endpoint, retries once, and waits for a
// reply for as long as the connection stays up.
const int connectLimitMS = 5000;
const int callLimitMS = 2000;
// destroy() first offers Murmur a graceful close; a Murmur that no longer
// answers would hold it for the endpoint timeout (60 s).
const int closeLimitMS = 2000;

// The deepest class graph the runtime unmarshals. Murmur's Tree nests one
// class per level, and the runtime counts the root's Tree as depth 1 (in
// both encodings), so a tree of kMaxTreeDepth levels takes exactly
// kMaxTreeDepth; the runtime's default, 100, would refuse a Murmur whose
// channels nest deeper than that. One level more fails the call with a
// MarshalException that names the depth, reported as too deep a tree; the
// conversion below keeps its own guard all the same.
const int classGraphDepthMax = static_cast<int>(MurmurQuery::kMaxTreeDepth);

// The engine of our own's words for a tree deeper than kMaxTreeDepth levels.
UTF8String tooDeepText()
{
    UTF8String text;
    text << "Unable to assemble channel tree. Error: The channel tree nests deeper than "
         << KitchenSink::uint32ToString(MurmurQuery::kMaxTreeDepth) << " levels.";
    return text;
}

bool isClassGraphTooDeep(const Ice::MarshalException& e)
{
    return e.reason.find("class graph depth") != std::string::npos;
}

// The largest message the runtime accepts, in KB: the engine of our own's
// cap, 64 MiB (Murmur's own setting in Debian's mumble-server.ini), so that
// both engines serve the same servers. The runtime's default, 1 MB, refuses
// the tree of a large server.
const int messageSizeMaxKB = static_cast<int>(ICEProto::kMaxMessageSize / 1024);

Ice::PropertiesPtr limitedProperties()
{
    Ice::PropertiesPtr properties = Ice::createProperties();
    // Each connection attempt: only a backstop, since connect shares its
    // limit among the endpoints itself and gives up on each one before this.
    properties->setProperty("Ice.Override.ConnectTimeout", KitchenSink::int32ToString(connectLimitMS));
    // Every call on every proxy, those in getBootedServers' reply included;
    // it runs from the start of the call, connecting included.
    properties->setProperty("Ice.Default.InvocationTimeout", KitchenSink::int32ToString(callLimitMS));
    // No second attempt after a failure: a retry would double the wait.
    properties->setProperty("Ice.RetryIntervals", "-1");
    properties->setProperty("Ice.Override.CloseTimeout", KitchenSink::int32ToString(closeLimitMS));
    properties->setProperty("Ice.MessageSizeMax", KitchenSink::int32ToString(messageSizeMaxKB));
    properties->setProperty("Ice.ClassGraphDepthMax", KitchenSink::int32ToString(classGraphDepthMax));
    return properties;
}

long long millisecondsSince(time_msecs start)
{
    return static_cast<long long>(KitchenSink::timeDiffInMSecs(start, KitchenSink::getSystemRunningTimeMS()));
}

// `base` restricted to the first of its endpoints that connects. The
// endpoints are tried one at a time, in the order the text lists them (the
// runtime's own order is random), within connectLimitMS in all: each may
// take an equal share of the time left, so an endpoint that hangs leaves the
// later ones their turn, and one that fails at once passes its time on.
// Throws what the last endpoint tried threw when none connects.
Ice::ObjectPrx connectInTurn(const Ice::ObjectPrx& base)
{
    const Ice::EndpointSeq endpoints = base->ice_getEndpoints();
    if (endpoints.empty())
    {
        // Nothing to share; the runtime reports why it cannot connect.
        base->ice_invocationTimeout(connectLimitMS)->ice_getConnection();
        return base;
    }
    const time_msecs start = KitchenSink::getSystemRunningTimeMS();
    for (size_t i = 0;; ++i)
    {
        const Ice::ObjectPrx one = base->ice_endpoints(Ice::EndpointSeq(1, endpoints[i]));
        const long long left = connectLimitMS - millisecondsSince(start);
        const long long share = left / static_cast<long long>(endpoints.size() - i);
        try
        {
            // The runtime takes no limit below 1 ms.
            one->ice_invocationTimeout(share < 1 ? 1 : static_cast<int>(share))->ice_getConnection();
            return one;
        }
        catch (const IceUtil::Exception&)
        {
            if (i + 1 == endpoints.size() || millisecondsSince(start) >= connectLimitMS)
                throw;
        }
    }
}

void setQueryException(UTF8String& outError, const IceUtil::Exception& e)
{
    outError.clear();
    outError << "An exception was encountered. The exception has the following data: \"" << e.what() << "\".";
}

void setStepException(UTF8String& outError, const char* step, const IceUtil::Exception& e)
{
    outError.clear();
    outError << "An exception was encountered during \"" << step << "\". The exception has the following data: \""
             << e.what() << "\".";
}

}

MurmurQueryICE::MurmurQueryICE()
{
}

MurmurQueryICE::~MurmurQueryICE()
{
    close();
}

bool MurmurQueryICE::connect(const UTF8String& proxy, const UTF8String& secret, UTF8String& outError)
{
    outError.clear();
    if (model.state == Model::StateConnected)
    {
        outError = invalidStateText;
        return false;
    }

    bool keepConnecting = true;

    try
    {
        Ice::InitializationData initData;
        initData.properties = limitedProperties();
        model.communicator = Ice::initialize(initData);
    }
    catch (const IceUtil::Exception& e)
    {
        keepConnecting = false;
        setStepException(outError, "Create communicator", e);
    }

    if (keepConnecting)
    {
        try
        {
            UTF8String proxyText;
            proxyText << "Meta:" << proxy;
            Ice::ObjectPrx base = model.communicator->stringToProxy(proxyText);
            // The entry exists even for an empty secret.
            model.contextParams["secret"] = secret;
            // The connection first, within the connect limit (the call limit
            // would cut connecting short); ice_isA below then has the call
            // limit on this connection, and every later call keeps to the
            // endpoint that connected.
            const Ice::ObjectPrx connected = connectInTurn(base);
            // ice_isA("::Murmur::Meta"), sent without the context. An object
            // of another type gives a null proxy, and ice_context on it throws
            // IceUtil::NullHandleException, which fails this step like any
            // other runtime error.
            Murmur::MetaPrx castMeta = Murmur::MetaPrx::checkedCast(connected);
            model.meta = castMeta->ice_context(model.contextParams);
        }
        catch (const IceUtil::Exception& e)
        {
            keepConnecting = false;
            setStepException(outError, "Create meta", e);
        }
    }

    if (!keepConnecting)
    {
        close();
        return false;
    }
    model.state = Model::StateConnected;
    outError.clear();
    return true;
}

void MurmurQueryICE::close()
{
    if (model.communicator)
        model.communicator->destroy();
    model.state = Model::StateReady;
    model.communicator = 0;
    model.meta = 0;
    model.contextParams.clear();
    model.serverList.clear();
}

template <typename Call>
bool MurmurQueryICE::query(UTF8String& outError, Call call)
{
    outError.clear();
    if (model.state != Model::StateConnected)
    {
        outError = invalidStateText;
        return false;
    }
    try
    {
        return call();
    }
    catch (const IceUtil::Exception& e)
    {
        setQueryException(outError, e);
        return false;
    }
}

bool MurmurQueryICE::getVersion(VersionTriplets& outTriplets, UTF8String& outError)
{
    outTriplets = VersionTriplets();
    return query(outError, [&]() {
        Ice::Int major = 0;
        Ice::Int minor = 0;
        Ice::Int patch = 0;
        std::string text;
        model.meta->getVersion(major, minor, patch, text);
        outTriplets.v1 = major;
        outTriplets.v2 = minor;
        outTriplets.v3 = patch;
        return true;
    });
}

bool MurmurQueryICE::getBootedServers(ServerList& outServers, UTF8String& outError)
{
    outServers.clear();
    return query(outError, [&]() {
        model.serverList = model.meta->getBootedServers();
        for (uint32 i = 0; i < model.serverList.size(); ++i)
        {
            Server server;
            server.name = KitchenSink::uint32ToString(i);
            outServers.push_back(server);
        }
        return true;
    });
}

bool MurmurQueryICE::getDefaultConf(ConfigMap& outConfigMap, UTF8String& outError)
{
    outConfigMap.clear();
    return query(outError, [&]() {
        outConfigMap = model.meta->getDefaultConf();
        return true;
    });
}

bool MurmurQueryICE::serverProxy(const Server& server, Murmur::ServerPrx& outProxy, UTF8String& outError)
{
    // Only the name counts; a handle from another engine or from before the
    // last getBootedServers/close may point past the list.
    uint32 index = KitchenSink::stringToUInt32(server.name);
    if (index >= model.serverList.size())
    {
        outError = "Invalid server handle.";
        return false;
    }
    // Proxies from a reply carry no context: attach the secret for each call.
    outProxy = model.serverList[index]->ice_context(model.contextParams);
    return true;
}

bool MurmurQueryICE::getAllConf(const Server& server, ConfigMap& outConfigMap, UTF8String& outError)
{
    outConfigMap.clear();
    return query(outError, [&]() {
        Murmur::ServerPrx prx;
        if (!serverProxy(server, prx, outError))
            return false;
        outConfigMap = prx->getAllConf();
        return true;
    });
}

bool MurmurQueryICE::getTree(const Server& server, Tree& outTree, UTF8String& outError)
{
    outTree = Tree();
    return query(outError, [&]() {
        Murmur::ServerPrx prx;
        if (!serverProxy(server, prx, outError))
            return false;
        Murmur::TreePtr tree;
        try
        {
            tree = prx->getTree();
        }
        catch (const Ice::MarshalException& e)
        {
            if (!isClassGraphTooDeep(e))
                throw;
            outError = tooDeepText();
            return false;
        }
        const Conversion conversion = convertTree(tree, outTree);
        if (conversion != ConversionDone)
        {
            outTree = Tree();
            if (conversion == ConversionTooDeep)
                outError = tooDeepText();
            else
                outError = "The channel tree from Murmur is not a tree: it holds a channel twice.";
            return false;
        }
        return true;
    });
}

void MurmurQueryICE::makeTreeFromTree(const Murmur::TreePtr& treePtr, Tree& outTree)
{
    convertTree(treePtr, outTree);
}

void MurmurQueryICE::makeTreeNodeFromTreeList(const Murmur::TreeList& treeListPtr, std::list<Tree::Node>& inOutNodes)
{
    std::set<const Murmur::Tree*> seen;
    convertTreeList(treeListPtr, inOutNodes, 1, seen);
}

MurmurQueryICE::Conversion MurmurQueryICE::convertTree(const Murmur::TreePtr& treePtr, Tree& outTree)
{
    outTree = Tree();
    // A null tree throws IceUtil::NullHandleException here.
    const Murmur::Tree& tree = *treePtr;
    std::set<const Murmur::Tree*> seen;
    seen.insert(&tree);
    makeChannelFromChannel(tree.c, outTree.root.c);
    makeUserListFromUserList(tree.users, outTree.root.users);
    return convertTreeList(tree.children, outTree.root.children, 1, seen);
}

MurmurQueryICE::Conversion MurmurQueryICE::convertTreeList(const Murmur::TreeList& treeList,
                                                           std::list<Tree::Node>& inOutNodes, unsigned int depth,
                                                           std::set<const Murmur::Tree*>& seen)
{
    // `depth` counts the levels above this list, the root's level included:
    // a list at depth kMaxTreeDepth would be one level too many.
    if (!treeList.empty() && depth >= kMaxTreeDepth)
        return ConversionTooDeep;
    for (Murmur::TreeList::const_iterator it = treeList.begin(); it != treeList.end(); ++it)
    {
        const Murmur::Tree& tree = **it;
        if (!seen.insert(&tree).second)
            return ConversionRepeated;
        // Append first and fill in place: no deep copy of finished subtrees.
        inOutNodes.push_back(Tree::Node());
        Tree::Node& node = inOutNodes.back();
        makeChannelFromChannel(tree.c, node.c);
        makeUserListFromUserList(tree.users, node.users);
        const Conversion conversion = convertTreeList(tree.children, node.children, depth + 1, seen);
        if (conversion != ConversionDone)
            return conversion;
    }
    return ConversionDone;
}

void MurmurQueryICE::makeChannelFromChannel(const Murmur::Channel& channelPtr, Channel& outChannel)
{
    outChannel.id = channelPtr.id;
    outChannel.name = channelPtr.name;
    outChannel.parent = channelPtr.parent;
    outChannel.description = channelPtr.description;
    outChannel.temporary = channelPtr.temporary;
    outChannel.position = channelPtr.position;
}

void MurmurQueryICE::makeUserListFromUserList(const Murmur::UserList& userListPtr, std::list<User>& outUserList)
{
    for (Murmur::UserList::const_iterator it = userListPtr.begin(); it != userListPtr.end(); ++it)
    {
        User user;
        user.session = it->session;
        user.userid = it->userid;
        user.mute = it->mute;
        user.deaf = it->deaf;
        user.suppress = it->suppress;
        user.prioritySpeaker = it->prioritySpeaker;
        user.selfMute = it->selfMute;
        user.selfDeaf = it->selfDeaf;
        user.recording = it->recording;
        user.channel = it->channel;
        user.name = it->name;
        user.onlinesecs = it->onlinesecs;
        user.bytespersec = it->bytespersec;
        user.version = it->version;
        user.release = it->release;
        user.os = it->os;
        user.osversion = it->osversion;
        user.identity = it->identity;
        user.context = it->context;
        user.comment = it->comment;
        user.tcponly = it->tcponly;
        user.idlesecs = it->idlesecs;
        // address, udpPing and tcpPing are not carried over.
        outUserList.push_back(user);
    }
}
