// The query engine built on the ZeroC Ice runtime: Murmur's proxies are the
// ones slice2cpp generates from Murmur.ice, every runtime or Murmur exception
// (anything derived from IceUtil::Exception) becomes an error text carrying
// its what(). Linux build only.
//
// Every wait is bounded as in the engine of our own: about 5 s to connect,
// however many endpoints the text lists (tried in turn, in their order),
// 2 s for each call, no second attempt; messages up to 64 MiB and channel
// trees up to kMaxTreeDepth levels are accepted, and getTree fails for a
// deeper tree with the engine of our own's text.
//
// A Server handle returned by this engine holds the decimal position of the
// server's proxy in the list of the last getBootedServers ("0", "1", ...) in
// `name` and leaves `category` empty.
#ifndef SKARVELL_MURMURQUERYICE_H
#define SKARVELL_MURMURQUERYICE_H

#include "murmurquery.h"

#include <set>

#include <Ice/Ice.h>
#include "Murmur.h"

class MurmurQueryICE : public MurmurQuery
{
public:
    class Model
    {
    public:
        enum State
        {
            StateReady = 0,
            StateConnected = 1
        };

        Model() : state(StateReady) {}

        State state;
        Ice::CommunicatorPtr communicator;
        Murmur::MetaPrx meta;          // carries contextParams on every call
        Ice::Context contextParams;    // one entry: "secret" -> the Ice secret
        Murmur::ServerList serverList; // from the last getBootedServers
    };

    MurmurQueryICE();
    virtual ~MurmurQueryICE();

    virtual bool connect(const UTF8String& proxy, const UTF8String& secret, UTF8String& outError);
    virtual void close();
    virtual bool getVersion(VersionTriplets& outTriplets, UTF8String& outError);
    virtual bool getBootedServers(ServerList& outServers, UTF8String& outError);
    virtual bool getDefaultConf(ConfigMap& outConfigMap, UTF8String& outError);
    virtual bool getAllConf(const Server& server, ConfigMap& outConfigMap, UTF8String& outError);
    virtual bool getTree(const Server& server, Tree& outTree, UTF8String& outError);

    // Conversions of Murmur's generated types into the data model. Children
    // and users keep Murmur's order; links, addresses and pings are dropped.
    // The two tree conversions stop where the guard below trips (getTree
    // then fails); a null Tree throws IceUtil::NullHandleException.
    void makeTreeFromTree(const Murmur::TreePtr& treePtr, Tree& outTree);
    void makeTreeNodeFromTreeList(const Murmur::TreeList& treeListPtr, std::list<Tree::Node>& inOutNodes);
    void makeChannelFromChannel(const Murmur::Channel& channelPtr, Channel& outChannel);
    void makeUserListFromUserList(const Murmur::UserList& userListPtr, std::list<User>& outUserList);

    Model model;

private:
    // The tree conversion refuses to follow a channel deeper than
    // kMaxTreeDepth levels, the root's included, or to convert the same Tree
    // instance twice. Murmur sends a real tree; the Ice encoding, however,
    // can express shared and cyclic object graphs, and those must neither
    // recurse without end nor blow up into exponentially many copies.

    // The state test and the one catch every query shares.
    template <typename Call>
    bool query(UTF8String& outError, Call call);

    // The guarded workers behind the conversions, and which guard stopped
    // the walk (what was converted up to then stays in the output).
    enum Conversion
    {
        ConversionDone,
        ConversionTooDeep,
        ConversionRepeated
    };
    Conversion convertTree(const Murmur::TreePtr& treePtr, Tree& outTree);
    Conversion convertTreeList(const Murmur::TreeList& treeList, std::list<Tree::Node>& inOutNodes,
                               unsigned int depth, std::set<const Murmur::Tree*>& seen);

    // The proxy of the booted server that `server` names, with the request
    // context attached; false with a message when the handle names no entry
    // of serverList.
    bool serverProxy(const Server& server, Murmur::ServerPrx& outProxy, UTF8String& outError);

    MurmurQueryICE(const MurmurQueryICE&);
    MurmurQueryICE& operator=(const MurmurQueryICE&);
};

#endif
