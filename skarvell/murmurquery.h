// The query engine interface and the data model in which every engine hands
// Murmur's state back.
//
// The contract every engine keeps:
//  - `proxy` is the Ice endpoint text of the configuration ("tcp -h A -p N"),
//    `secret` the Ice secret (possibly empty).
//  - Every bool operation first empties `outError`; the five queries also
//    reset their output (getVersion to 1.2.4, the others to empty / the
//    default Tree) before anything else, so a refused call leaves empty
//    outputs.
//  - An engine is StateReady or StateConnected. connect is accepted only in
//    StateReady, the queries only in StateConnected; a call in the wrong state
//    returns false with outError exactly "Invalid state" and changes nothing.
//  - true means success with outError empty; false puts one readable English
//    message into outError, and the output is not to be used.
//  - connect reaches StateConnected only on success; a failed connect has
//    released whatever it opened.
//  - close is accepted in any state, never fails, releases everything and
//    leaves the engine ready for another connect. The destructor calls it.
//  - No exception leaves an operation for the failures it reports.
//  - A Server handle means something only to the engine object that returned
//    it, until that engine's next getBootedServers or close.
#ifndef SKARVELL_MURMURQUERY_H
#define SKARVELL_MURMURQUERY_H

#include "types.h"

#include <list>
#include <map>
#include <vector>

class MurmurQuery
{
public:
    typedef std::map<UTF8String, UTF8String> ConfigMap;

    // One booted virtual server: an opaque handle interpreted only by the
    // engine that returned it.
    class Server
    {
    public:
        UTF8String name;
        UTF8String category;
    };
    typedef std::vector<Server> ServerList;

    class Channel
    {
    public:
        Channel() : id(0), parent(0), temporary(false), position(0) {}
        int id;
        UTF8String name;
        int parent;       // Murmur reports -1 for the root channel
        UTF8String description;
        bool temporary;
        int position;
    };
    typedef std::list<Channel> ChannelList;

    class User
    {
    public:
        User()
            : session(0), userid(0), mute(false), deaf(false), suppress(false), prioritySpeaker(false),
              selfMute(false), selfDeaf(false), recording(false), channel(0), onlinesecs(0), bytespersec(0),
              version(0), tcponly(false), idlesecs(0), tcpPing(0.0f), udpPing(0.0f)
        {
        }
        int session;
        int userid;
        bool mute;
        bool deaf;
        bool suppress;
        bool prioritySpeaker;
        bool selfMute;
        bool selfDeaf;
        bool recording;
        int channel;
        UTF8String name;
        int onlinesecs;
        int bytespersec;
        int version;
        UTF8String release;
        UTF8String os;
        UTF8String osversion;
        UTF8String identity;
        UTF8String context;
        UTF8String comment;
        bool tcponly;
        int idlesecs;
        float tcpPing;
        float udpPing;
    };
    typedef std::list<User> UserList;

    // The deepest channel tree an engine hands out, in levels, the root's
    // included: getTree fails for a deeper one, so that no input can make
    // the tree (or its rendering) recurse without bound. Murmur itself nests
    // far less deeply.
    static const unsigned kMaxTreeDepth = 512;

    class Tree
    {
    public:
        class Node
        {
        public:
            Channel c;
            std::list<Node> children;
            std::list<User> users;
        };
        Node root;
    };

    class VersionTriplets
    {
    public:
        VersionTriplets() : v1(1), v2(2), v3(4) {}
        VersionTriplets(int v1Ref, int v2Ref, int v3Ref) : v1(v1Ref), v2(v2Ref), v3(v3Ref) {}
        UTF8String toString() const;
        int v1;
        int v2;
        int v3;
    };

    virtual ~MurmurQuery() {}

    virtual bool connect(const UTF8String& proxy, const UTF8String& secret, UTF8String& outError) = 0;
    virtual void close() = 0;
    virtual bool getVersion(VersionTriplets& outTriplets, UTF8String& outError) = 0;
    virtual bool getBootedServers(ServerList& outServers, UTF8String& outError) = 0;
    virtual bool getDefaultConf(ConfigMap& outConfigMap, UTF8String& outError) = 0;
    virtual bool getAllConf(const Server& server, ConfigMap& outConfigMap, UTF8String& outError) = 0;
    virtual bool getTree(const Server& server, Tree& outTree, UTF8String& outError) = 0;
};

#endif
