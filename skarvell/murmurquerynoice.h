// The engine that speaks Ice protocol 1.0 (encoding 1.0) to Murmur itself,
// over one TCP connection, and decodes Murmur's replies by hand.
//
// The message layer (framing, the message reader, the checks, the primitive
// decoders) needs no engine object: those members are static and live in
// iceproto.cpp, so that the Ice endpoint probe links them without the engine.
#ifndef SKARVELL_MURMURQUERYNOICE_H
#define SKARVELL_MURMURQUERYNOICE_H

#include "bytestream.h"
#include "iceproto.h"
#include "murmurquery.h"

#include <set>

class MurmurQueryNoICE : public MurmurQuery
{
public:
    MurmurQueryNoICE();
    virtual ~MurmurQueryNoICE();

    virtual bool connect(const UTF8String& proxy, const UTF8String& secret, UTF8String& outError);
    virtual void close();
    virtual bool getVersion(VersionTriplets& outTriplets, UTF8String& outError);
    virtual bool getBootedServers(ServerList& outServers, UTF8String& outError);
    virtual bool getDefaultConf(ConfigMap& outConfigMap, UTF8String& outError);
    virtual bool getAllConf(const Server& server, ConfigMap& outConfigMap, UTF8String& outError);
    virtual bool getTree(const Server& server, Tree& outTree, UTF8String& outError);

    bool getChannels(const Server& server, ChannelList& outChannels, UTF8String& outError);
    bool getUsers(const Server& server, const VersionTriplets& triplets, UserList& outUsers, UTF8String& outError);

    // ---- message layer (iceproto.cpp) ----
    static ICEProto::Header makeICEHeader(ICEProto::HeaderMessageType messageType);
    static ByteStream makeICERequestBody(uint32 requestId, const UTF8String& objectIdentityName,
                                         const UTF8String& objectIdentityContent, const UTF8String& facetName,
                                         const UTF8String& operationName, byte operationMode,
                                         const ICEProto::InvokeContext& invokeContext,
                                         const ICEProto::InputParameters& inputParams,
                                         const ByteStream& encapsulatedParams);
    static ByteStream makeICERequestBody(uint32 requestId, const UTF8String& objectIdentityName,
                                         const UTF8String& objectIdentityContent, const UTF8String& facetName,
                                         const UTF8String& operationName, byte operationMode,
                                         const ICEProto::InvokeContext& invokeContext,
                                         const ICEProto::InputParameters& inputParams);
    // The 14 header bytes followed by `body`, with the message size filled in.
    static ByteStream makeICEMessage(ICEProto::Header header, const ByteStream& body);

    static bool readICEMessageFromTCPStream(int sock, time_msecs timeoutMS, ByteStream& outStream,
                                            UTF8String& outError);
    static bool validateICEMsgValidate(const ByteStream& stream);
    // Reads the connection-validation message a server sends first and
    // checks its type; the engine and the Ice endpoint probe share it.
    static bool receiveICEValidation(int sock, time_msecs timeoutMS, UTF8String& outError);
    static bool validateICEMsgReplySuccess(const ByteStream& stream);
    static bool validateICEMsgReplyException(const ByteStream& stream);
    // Locates the result data of a success reply: the encapsulation's two
    // version bytes and the encoded result. False (with a null pointer and 0)
    // when the reply claims more data than the message holds.
    static bool findICEReplyData(const ByteStream& stream, const byte*& outDataPtr, uint32& outDataLen);

    // Primitive decoders on one cursor (ok flag, read pointer, bytes left).
    static void desICESize(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, int* outVal);
    static void desICEInt(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, int* outVal);
    static void desICEShort(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, int* outVal);
    static void desICEBool(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, bool* outVal);
    static void desICEFloat(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, float* outVal);
    static void desBytes(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, uint32 count);
    static void desICEString(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                             UTF8String* outVal);
    static void desICEIntList(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                              ICEProto::IntList* outVal);
    static void desICENetAddress(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                 ICEProto::ByteList* outVal);
    static void desICEStringMap(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                ICEProto::StringMap* outVal);
    // A whole proxy of encoding 1.0; its identity goes to *outVal.
    static void desICEProxy(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                            Server* outVal);

    // ---- Murmur operations (murmurquerynoice.cpp) ----
    ByteStream makeICEIsARequest(uint32 requestId) const;
    ByteStream makeICEGetVersionRequest(uint32 requestId) const;
    ByteStream makeICEGetBootedServersRequest(uint32 requestId) const;
    ByteStream makeICEGetDefaultConfRequest(uint32 requestId) const;
    ByteStream makeICEGetAllConfRequest(uint32 requestId, const Server& server) const;
    ByteStream makeICEGetChannelsRequest(uint32 requestId, const Server& server) const;
    ByteStream makeICEGetUsersRequest(uint32 requestId, const Server& server) const;

    static bool desICEGetVersionReply(const ByteStream& stream, VersionTriplets& outTriplets);
    static bool desICEGetBootedServersReply(const ByteStream& stream, ServerList& outServers);
    static bool desICEGetDefaultConfReply(const ByteStream& stream, ConfigMap& outConfig);
    static bool desICEGetAllConfReply(const ByteStream& stream, ConfigMap& outConfig);
    static bool desICEGetChannelsReply(const ByteStream& stream, ChannelList& outChannels);
    static bool desICEGetUsersReply(const ByteStream& stream, UserList& outUsers,
                                    const VersionTriplets& versionTriplets);
    static bool isVersionTripletsGE(const VersionTriplets& left, const VersionTriplets& right);

    // ---- channel tree assembly ----
    // The tree of the two lists, or false with a message and the empty tree
    // when the lists would make a tree deeper than kMaxTreeDepth levels, or,
    // through repeated channel ids, one larger than four times the lists.
    static bool makeTreeFromLists(const ChannelList& channels, const UserList& users, Tree& outTree,
                                  UTF8String& outError);

    // The endpoint text "tcp -h A -p N" (any order, any case, other tokens
    // passed over) split into host and port.
    static bool parseICETCPProxy(const UTF8String& proxy, UTF8String& outIP, UTF8String& outPort);

    // The secret the request makers send; set by a successful connect.
    const UTF8String& getUserSecret() const { return model.userSecret; }

private:
    class Model
    {
    public:
        enum State
        {
            StateReady = 0,
            StateConnected = 1
        };
        Model();
        ~Model();
        uint32 getNextReqId();
        void resetReqId();

        State state;
        int sockHandle;
        uint32 iceReqId;
        UTF8String userSecret;
        VersionTriplets serverVerTriplets;
    };

    MurmurQueryNoICE(const MurmurQueryNoICE&);
    MurmurQueryNoICE& operator=(const MurmurQueryNoICE&);

    ByteStream makeSecretRequest(uint32 requestId, const UTF8String& identityName, const UTF8String& identityCategory,
                                 const char* operationName) const;
    // One request-reply exchange: write `request`, read one message into
    // `outReply`. `what` names the operation in the messages.
    bool exchange(const ByteStream& request, const char* what, ByteStream& outReply, UTF8String& outError);
    // The shape every operation shares: the state test, the next request id,
    // the exchange, the decoder; `what` names the operation in the messages.
    template <typename MakeRequest, typename Decode>
    bool operation(const char* what, MakeRequest makeRequest, Decode decode, UTF8String& outError);
    static void failDecode(const ByteStream& reply, const char* what, UTF8String& outError);
    class TreeLimits;
    static bool makeTreeNodeFromLists(const ChannelList& channels, const UserList& users, int parentId,
                                      std::list<Tree::Node>& inOutNodes, std::set<int>& path, TreeLimits& limits);

    Model model;
};

#endif
