/*
 * Speaks Ice requests to a Murmur server over one TCP socket and turns the replies into a version,
 * server lists, configuration maps and a channel tree. connect parses the proxy text, opens the
 * socket, waits for the server's validation message, checks the Meta object with ice_isA and then
 * reads the server version, which later picks the user record layout. Each query goes through
 * operation, which tests the state, takes the next request id, runs one write-and-read exchange
 * and hands the reply to a static decoder. Failures come back as text in outError. The decoders
 * share a cursor helper that skips to the result data, and getTree joins the channel and user
 * lists into a tree limited in depth and size.
 */
#include "murmurquerynoice.h"

#include "kitchensink.h"
#include "socketops.h"

namespace
{

// Each socket write, each read and the validation wait get this timeout separately, so one slow
// reply fails only the call that waits for it.
const time_msecs kIceTimeoutMS = 2000;
const int kConnectWaits = 5;
// The identity name that the isA request and the Meta operations address; the Server operations
// address the identity decoded from the booted-server list instead.
const char kMetaName[] = "Meta";
// Sent as the isA argument, as a size byte followed by its 14 characters.
const char kMetaTypeId[] = "::Murmur::Meta";
const char kInvalidState[] = "Invalid state";

// Parameters with no arguments: size 6 counts only the encapsulation's own 4-byte size and its two
// encoding version bytes, 1.0. makeICEIsARequest adds its argument length to this.
ICEProto::InputParameters emptyParams()
{
    ICEProto::InputParameters params;
    params.size = 6;
    params.encodeMajor = 1;
    params.encodeMinor = 0;
    return params;
}

}

// ---- model ----

MurmurQueryNoICE::Model::Model() : state(StateReady), sockHandle(-1), iceReqId(0)
{
}

MurmurQueryNoICE::Model::~Model()
{
}

// Pre-increment makes the first id after construction or resetReqId equal to 1, and no id is 0
// until the uint32 wraps round.
uint32 MurmurQueryNoICE::Model::getNextReqId()
{
    return ++iceReqId;
}

// close calls this, so a new connection starts over at id 1.
void MurmurQueryNoICE::Model::resetReqId()
{
    iceReqId = 0;
}

// ---- engine ----

MurmurQueryNoICE::MurmurQueryNoICE()
{
}

// Closing here means an engine destroyed while connected does not leave its connection open.
MurmurQueryNoICE::~MurmurQueryNoICE()
{
    close();
}

bool MurmurQueryNoICE::parseICETCPProxy(const UTF8String& proxy, UTF8String& outIP, UTF8String& outPort)
{
    outIP.clear();
    outPort.clear();
    UTF8StringList tokens;
    KitchenSink::parseStringIntoTokens(proxy, tokens, " \t\r\n");

    bool gotTCP = false;
    bool gotIP = false;
    bool gotPort = false;
    for (UTF8StringList::const_iterator it = tokens.begin(); it != tokens.end(); ++it)
    {
        if (KitchenSink::matchIgnoreCase(it->c_str(), "tcp"))
            gotTCP = true;
        else if (KitchenSink::matchIgnoreCase(it->c_str(), "-h") || KitchenSink::matchIgnoreCase(it->c_str(), "-p"))
        {
            const bool isHost = KitchenSink::matchIgnoreCase(it->c_str(), "-h");
            UTF8StringList::const_iterator value = it;
            ++value;
            if (value == tokens.end())
                break;
            if (isHost)
            {
                outIP = *value;
                gotIP = true;
            }
            else
            {
                outPort = *value;
                gotPort = true;
            }
            // Moving to the value lets the loop's ++it step past it, so a value spelled "tcp" or
            // "-h" is never read as a keyword.
            it = value;
        }
    }
    return gotTCP && gotIP && gotPort;
}

// Refused while connected, so a second connect cannot replace the open socket. From StateReady it
// runs four steps, each only if the one before succeeded. Any failure closes the socket, and
// outError describes the first step that failed.
bool MurmurQueryNoICE::connect(const UTF8String& proxy, const UTF8String& secret, UTF8String& outError)
{
    outError.clear();
    if (model.state == Model::StateConnected)
    {
        outError = kInvalidState;
        return false;
    }

    bool keepConnecting = true;
    UTF8String ipStr;
    UTF8String portStr;
    if (!parseICETCPProxy(proxy, ipStr, portStr))
    {
        keepConnecting = false;
        outError << "Cannot parse proxy \"" << proxy << "\".";
    }

    if (keepConnecting)
        keepConnecting = SocketOps::connectNonBlocking(ipStr, portStr, kConnectWaits, model.sockHandle, outError);

    if (keepConnecting)
        keepConnecting = receiveICEValidation(model.sockHandle, kIceTimeoutMS, outError);

    // The type query: any success reply passes, whatever it answers.
    if (keepConnecting)
    {
        const char what[] = "Meta::ice_isA()";
        ByteStream reply;
        // getNextReqId is called directly here because operation would refuse while the state is
        // still StateReady.
        keepConnecting = exchange(makeICEIsARequest(model.getNextReqId()), what, reply, outError);
        if (keepConnecting && !validateICEMsgReplySuccess(reply))
        {
            keepConnecting = false;
            failDecode(reply, what, outError);
        }
    }

    if (!keepConnecting)
    {
        // Every failing step ends here: the handle goes back to -1 and the state stays StateReady.
        SocketOps::gracefulClose(model.sockHandle);
        model.sockHandle = -1;
        return false;
    }

    // Both the state and the secret must be set before getVersion. operation refuses any other
    // state, and makeSecretRequest reads the secret from the model.
    model.state = Model::StateConnected;
    model.userSecret = secret;
    outError.clear();
    // The version selects the layout of the user record; a failure here is
    // not the connection's failure, and leaves the version as decoded.
    UTF8String verErr;
    getVersion(model.serverVerTriplets, verErr);
    return true;
}

// Returns the engine to StateReady with no socket and a fresh request counter, so connect may be
// called again. The secret and server version stay in the model until the next successful connect
// overwrites them.
void MurmurQueryNoICE::close()
{
    SocketOps::gracefulClose(model.sockHandle);
    model.sockHandle = -1;
    model.state = Model::StateReady;
    model.resetReqId();
}

// Each direction gets its own kIceTimeoutMS. outError is replaced only on failure; on success it
// keeps what the caller left there, which operation and connect have already cleared.
bool MurmurQueryNoICE::exchange(const ByteStream& request, const char* what, ByteStream& outReply,
                                UTF8String& outError)
{
    UTF8String writeErr;
    if (!SocketOps::writeTCPStream(model.sockHandle, request, kIceTimeoutMS, writeErr))
    {
        outError.clear();
        outError << "Unable to send " << what << " request. Error: " << writeErr;
        return false;
    }
    UTF8String readErr;
    if (!readICEMessageFromTCPStream(model.sockHandle, kIceTimeoutMS, outReply, readErr))
    {
        outError.clear();
        outError << "Unable to read " << what << " result. Error: " << readErr;
        return false;
    }
    return true;
}

// An exception reply gets a message that points at the secret and the server version. Any other
// reply that did not decode, such as a success reply holding too little data, gets the plain
// message.
void MurmurQueryNoICE::failDecode(const ByteStream& reply, const char* what, UTF8String& outError)
{
    outError.clear();
    if (validateICEMsgReplyException(reply))
        outError << "Encountered exception on " << what
                 << " result. Please check that the \"ICE secret\" is correct and that the Murmur server version is "
                    "supported.";
    else
        outError << "Unable to validate " << what << " result.";
}

// The request is built only after the state check, so a refused call uses up no request id. decode
// gets the whole reply message and returns false for a non-success reply or for short data, which
// failDecode then explains.
template <typename MakeRequest, typename Decode>
bool MurmurQueryNoICE::operation(const char* what, MakeRequest makeRequest, Decode decode, UTF8String& outError)
{
    outError.clear();
    if (model.state != Model::StateConnected)
    {
        outError = kInvalidState;
        return false;
    }
    ByteStream reply;
    if (!exchange(makeRequest(model.getNextReqId()), what, reply, outError))
        return false;
    if (!decode(reply))
    {
        failDecode(reply, what, outError);
        return false;
    }
    return true;
}

// The triplet is reset before the request, so a failed call leaves a default triplet rather than
// an older version. connect stores the result for getTree's getUsers call.
bool MurmurQueryNoICE::getVersion(VersionTriplets& outTriplets, UTF8String& outError)
{
    outTriplets = VersionTriplets();
    return operation(
        "Meta::getVersion()", [this](uint32 id) { return makeICEGetVersionRequest(id); },
        [&outTriplets](const ByteStream& reply) { return desICEGetVersionReply(reply, outTriplets); }, outError);
}

// Each Server returned carries the identity that getAllConf, getChannels and getUsers then
// address.
bool MurmurQueryNoICE::getBootedServers(ServerList& outServers, UTF8String& outError)
{
    outServers.clear();
    return operation(
        "Meta::getBootedServers()", [this](uint32 id) { return makeICEGetBootedServersRequest(id); },
        [&outServers](const ByteStream& reply) { return desICEGetBootedServersReply(reply, outServers); }, outError);
}

bool MurmurQueryNoICE::getDefaultConf(ConfigMap& outConfigMap, UTF8String& outError)
{
    outConfigMap.clear();
    return operation(
        "Meta::getDefaultConf()", [this](uint32 id) { return makeICEGetDefaultConfRequest(id); },
        [&outConfigMap](const ByteStream& reply) { return desICEGetDefaultConfReply(reply, outConfigMap); },
        outError);
}

// The request addresses the server's own identity rather than Meta, and the reply has the same
// shape as getDefaultConf's.
bool MurmurQueryNoICE::getAllConf(const Server& server, ConfigMap& outConfigMap, UTF8String& outError)
{
    outConfigMap.clear();
    return operation(
        "Meta::getAllConf()", [this, &server](uint32 id) { return makeICEGetAllConfRequest(id, server); },
        [&outConfigMap](const ByteStream& reply) { return desICEGetAllConfReply(reply, outConfigMap); }, outError);
}

bool MurmurQueryNoICE::getChannels(const Server& server, ChannelList& outChannels, UTF8String& outError)
{
    outChannels.clear();
    return operation(
        "Server::getChannels()", [this, &server](uint32 id) { return makeICEGetChannelsRequest(id, server); },
        [&outChannels](const ByteStream& reply) { return desICEGetChannelsReply(reply, outChannels); }, outError);
}

// triplets picks which optional fields the user records carry. A triplet that differs from the
// server's real version shifts every later field.
bool MurmurQueryNoICE::getUsers(const Server& server, const VersionTriplets& triplets, UserList& outUsers,
                                UTF8String& outError)
{
    outUsers.clear();
    return operation(
        "Server::getUsers()", [this, &server](uint32 id) { return makeICEGetUsersRequest(id, server); },
        [&outUsers, &triplets](const ByteStream& reply) { return desICEGetUsersReply(reply, outUsers, triplets); },
        outError);
}

// Channels and users come from two separate exchanges, one after the other. Any failure returns
// the empty tree with the failed step named. The state is tested here so that a call before
// connect reports kInvalidState alone, not wrapped in the channel-listing text.
bool MurmurQueryNoICE::getTree(const Server& server, Tree& outTree, UTF8String& outError)
{
    outTree = Tree();
    outError.clear();
    if (model.state != Model::StateConnected)
    {
        outError = kInvalidState;
        return false;
    }
    ChannelList channels;
    UTF8String msgErr;
    if (!getChannels(server, channels, msgErr))
    {
        outError << "Unable to obtain channel listing. Error: " << msgErr;
        return false;
    }
    UserList users;
    if (!getUsers(server, model.serverVerTriplets, users, msgErr))
    {
        outError << "Unable to obtain user listing. Error: " << msgErr;
        return false;
    }
    UTF8String treeErr;
    if (!makeTreeFromLists(channels, users, outTree, treeErr))
    {
        outError << "Unable to assemble channel tree. Error: " << treeErr;
        return false;
    }
    return true;
}

// ---- requests ----

ByteStream MurmurQueryNoICE::makeICEIsARequest(uint32 requestId) const
{
    // The single argument is the type id as an Ice string: a one-byte size, enough for sizes under
    // 255, then its bytes. That makes the encapsulation size 6 + 1 + 14 = 21. This request carries
    // no secret.
    ByteStream params;
    const UTF8String typeId(kMetaTypeId);
    params.pushByteBack(static_cast<byte>(typeId.size()));
    params.pushBytesBack(typeId.data(), static_cast<uint32>(typeId.size()));
    ICEProto::InputParameters head = emptyParams();
    head.size = 6 + params.getLength();
    ByteStream body = makeICERequestBody(requestId, kMetaName, UTF8String(), UTF8String(), "ice_isA", 1,
                                         ICEProto::InvokeContext(), head, params);
    return makeICEMessage(makeICEHeader(ICEProto::HeaderMessageTypeRequest), body);
}

// Every Murmur operation other than isA is built here: no arguments, and the stored secret in the
// invocation context under the key "secret". Before any successful connect the stored secret is
// empty.
ByteStream MurmurQueryNoICE::makeSecretRequest(uint32 requestId, const UTF8String& identityName,
                                               const UTF8String& identityCategory, const char* operationName) const
{
    ICEProto::InvokeContext context;
    context["secret"] = model.userSecret;
    ByteStream body = makeICERequestBody(requestId, identityName, identityCategory, UTF8String(), operationName, 2,
                                         context, emptyParams());
    return makeICEMessage(makeICEHeader(ICEProto::HeaderMessageTypeRequest), body);
}

ByteStream MurmurQueryNoICE::makeICEGetVersionRequest(uint32 requestId) const
{
    return makeSecretRequest(requestId, kMetaName, UTF8String(), "getVersion");
}

ByteStream MurmurQueryNoICE::makeICEGetBootedServersRequest(uint32 requestId) const
{
    return makeSecretRequest(requestId, kMetaName, UTF8String(), "getBootedServers");
}

ByteStream MurmurQueryNoICE::makeICEGetDefaultConfRequest(uint32 requestId) const
{
    return makeSecretRequest(requestId, kMetaName, UTF8String(), "getDefaultConf");
}

// The Server operations address the server's own name and category, as desICEProxy decoded them
// from the booted-server list.
ByteStream MurmurQueryNoICE::makeICEGetAllConfRequest(uint32 requestId, const Server& server) const
{
    return makeSecretRequest(requestId, server.name, server.category, "getAllConf");
}

ByteStream MurmurQueryNoICE::makeICEGetChannelsRequest(uint32 requestId, const Server& server) const
{
    return makeSecretRequest(requestId, server.name, server.category, "getChannels");
}

ByteStream MurmurQueryNoICE::makeICEGetUsersRequest(uint32 requestId, const Server& server) const
{
    return makeSecretRequest(requestId, server.name, server.category, "getUsers");
}

// ---- replies ----

namespace
{

// A cursor on the result data of a success reply, past the two encoding
// version bytes. False when the message is no success reply or holds less
// data than it claims.
bool openReplyCursor(const ByteStream& stream, const byte*& readPtr, uint32& bytesRemain)
{
    if (!MurmurQueryNoICE::validateICEMsgReplySuccess(stream))
        return false;
    if (!MurmurQueryNoICE::findICEReplyData(stream, readPtr, bytesRemain))
        return false;
    bool readOK = true;
    // These two bytes are the encapsulation's encoding version. They are skipped without being
    // checked.
    MurmurQueryNoICE::desBytes(readOK, readPtr, bytesRemain, 2);
    return readOK;
}

// Runs decodeValues(readOK, readPtr, bytesRemain) on the result data of a
// success reply; true when the reply was one and every value was complete.
template <typename DecodeValues>
bool decodeReply(const ByteStream& stream, DecodeValues decodeValues)
{
    const byte* readPtr = 0;
    uint32 bytesRemain = 0;
    if (!openReplyCursor(stream, readPtr, bytesRemain))
        return false;
    bool readOK = true;
    // Only the flag after the last value counts, so one short value anywhere fails the whole
    // reply.
    decodeValues(readOK, readPtr, bytesRemain);
    return readOK;
}

// A reply that is a counted sequence of records: each starts from its
// defaults, and only complete ones are appended, in wire order.
template <typename Record, typename List, typename DecodeEntry>
bool decodeReplyList(const ByteStream& stream, List& outList, DecodeEntry decodeEntry)
{
    return decodeReply(stream, [&](bool& readOK, const byte*& readPtr, uint32& bytesRemain) {
        int count = 0;
        // A count of zero or less gives an empty list and success. A count larger than the data
        // can hold ends at the first short record: that record is dropped and the reply fails, but
        // the records before it stay in outList.
        MurmurQueryNoICE::desICESize(readOK, readPtr, bytesRemain, &count);
        for (int i = 0; readOK && i < count; ++i)
        {
            Record record;
            decodeEntry(readOK, readPtr, bytesRemain, record);
            if (readOK)
                outList.push_back(record);
        }
    });
}

}

bool MurmurQueryNoICE::desICEGetVersionReply(const ByteStream& stream, VersionTriplets& outTriplets)
{
    outTriplets = VersionTriplets();
    return decodeReply(stream, [&](bool& readOK, const byte*& readPtr, uint32& bytesRemain) {
        // The version text that follows is not read.
        desICEInt(readOK, readPtr, bytesRemain, &outTriplets.v1);
        desICEInt(readOK, readPtr, bytesRemain, &outTriplets.v2);
        desICEInt(readOK, readPtr, bytesRemain, &outTriplets.v3);
    });
}

// Each proxy in the sequence becomes one Server, whose identity later addresses that server's
// operations.
bool MurmurQueryNoICE::desICEGetBootedServersReply(const ByteStream& stream, ServerList& outServers)
{
    outServers.clear();
    return decodeReplyList<Server>(
        stream, outServers, [](bool& readOK, const byte*& readPtr, uint32& bytesRemain, Server& server) {
            desICEProxy(readOK, readPtr, bytesRemain, &server);
        });
}

bool MurmurQueryNoICE::desICEGetDefaultConfReply(const ByteStream& stream, ConfigMap& outConfig)
{
    outConfig.clear();
    return decodeReply(stream, [&](bool& readOK, const byte*& readPtr, uint32& bytesRemain) {
        desICEStringMap(readOK, readPtr, bytesRemain, &outConfig);
    });
}

// The reply is a map read by desICEStringMap, like getDefaultConf's, so one decoder serves both;
// it also clears outConfig.
bool MurmurQueryNoICE::desICEGetAllConfReply(const ByteStream& stream, ConfigMap& outConfig)
{
    return desICEGetDefaultConfReply(stream, outConfig);
}

// Fields are read in wire order. Passing 0 as the output reads a value only to move the cursor
// past it, as with the links list. Every field must appear in the server's exact order, since a
// misread field shifts all those after it.
bool MurmurQueryNoICE::desICEGetChannelsReply(const ByteStream& stream, ChannelList& outChannels)
{
    outChannels.clear();
    return decodeReplyList<Channel>(
        stream, outChannels, [](bool& readOK, const byte*& readPtr, uint32& bytesRemain, Channel& channel) {
            desICEInt(readOK, readPtr, bytesRemain, 0);   // dictionary key
            desICEInt(readOK, readPtr, bytesRemain, &channel.id);
            desICEString(readOK, readPtr, bytesRemain, &channel.name);
            desICEInt(readOK, readPtr, bytesRemain, &channel.parent);
            desICEIntList(readOK, readPtr, bytesRemain, 0);   // links
            desICEString(readOK, readPtr, bytesRemain, &channel.description);
            desICEBool(readOK, readPtr, bytesRemain, &channel.temporary);
            desICEInt(readOK, readPtr, bytesRemain, &channel.position);
        });
}

// The version tests run once per reply, not once per record. For example, a triplet of 1.2.3 gives
// has123 true and has124 false, so prioritySpeaker and recording are read but the two ping floats
// are not.
bool MurmurQueryNoICE::desICEGetUsersReply(const ByteStream& stream, UserList& outUsers,
                                           const VersionTriplets& versionTriplets)
{
    outUsers.clear();
    const bool has123 = isVersionTripletsGE(versionTriplets, VersionTriplets(1, 2, 3));
    const bool has124 = isVersionTripletsGE(versionTriplets, VersionTriplets(1, 2, 4));
    return decodeReplyList<User>(
        stream, outUsers, [has123, has124](bool& readOK, const byte*& readPtr, uint32& bytesRemain, User& user) {
            desICEInt(readOK, readPtr, bytesRemain, 0);   // dictionary key
            desICEInt(readOK, readPtr, bytesRemain, &user.session);
            desICEInt(readOK, readPtr, bytesRemain, &user.userid);
            desICEBool(readOK, readPtr, bytesRemain, &user.mute);
            desICEBool(readOK, readPtr, bytesRemain, &user.deaf);
            desICEBool(readOK, readPtr, bytesRemain, &user.suppress);
            // These optional fields sit in the middle of the record, so a wrong version shifts
            // every field read after them.
            if (has123)
                desICEBool(readOK, readPtr, bytesRemain, &user.prioritySpeaker);
            desICEBool(readOK, readPtr, bytesRemain, &user.selfMute);
            desICEBool(readOK, readPtr, bytesRemain, &user.selfDeaf);
            if (has123)
                desICEBool(readOK, readPtr, bytesRemain, &user.recording);
            desICEInt(readOK, readPtr, bytesRemain, &user.channel);
            desICEString(readOK, readPtr, bytesRemain, &user.name);
            desICEInt(readOK, readPtr, bytesRemain, &user.onlinesecs);
            desICEInt(readOK, readPtr, bytesRemain, &user.bytespersec);
            desICEInt(readOK, readPtr, bytesRemain, &user.version);
            desICEString(readOK, readPtr, bytesRemain, &user.release);
            desICEString(readOK, readPtr, bytesRemain, &user.os);
            desICEString(readOK, readPtr, bytesRemain, &user.osversion);
            desICEString(readOK, readPtr, bytesRemain, &user.identity);
            desICEString(readOK, readPtr, bytesRemain, &user.context);
            desICEString(readOK, readPtr, bytesRemain, &user.comment);
            // The address is read only to move past it; it is not kept.
            desICENetAddress(readOK, readPtr, bytesRemain, 0);   // address
            desICEBool(readOK, readPtr, bytesRemain, &user.tcponly);
            desICEInt(readOK, readPtr, bytesRemain, &user.idlesecs);
            if (has124)
            {
                // On the wire udpPing comes first; each goes to its own field.
                desICEFloat(readOK, readPtr, bytesRemain, &user.udpPing);
                desICEFloat(readOK, readPtr, bytesRemain, &user.tcpPing);
            }
        });
}

// The first part that differs decides. So 1.3.0 is at least 1.2.4 even though 0 < 4, and equal
// triplets compare as true.
bool MurmurQueryNoICE::isVersionTripletsGE(const VersionTriplets& left, const VersionTriplets& right)
{
    if (left.v1 != right.v1)
        return left.v1 > right.v1;
    if (left.v2 != right.v2)
        return left.v2 > right.v2;
    return left.v3 >= right.v3;
}

// ---- channel tree ----

// How deep the assembled tree may go and what it may still take. A node
// costs its record and the text of its channel, a user copy its record and
// its text. With unique channel ids every listed channel and user lands in
// the tree at most once, so a tree of Murmur's costs no more than its lists;
// only repeated ids can multiply them (each occurrence of an id is a node of
// its own, and every user of that id is copied into each). The tree may
// cost four times the lists, plus a little. The depth is kMaxTreeDepth
// levels, the root's included.
class MurmurQueryNoICE::TreeLimits
{
public:
    enum Failure
    {
        FailureNone,
        FailureTooDeep,
        FailureTooLarge
    };

    // The budget is kSlack plus kFactor times the cost of both lists. For example, lists costing
    // 10000 allow 65536 + 4 * 10000 = 105536.
    TreeLimits(const ChannelList& channels, const UserList& users) : left(kSlack), failure(FailureNone)
    {
        uint64 listed = 0;
        for (ChannelList::const_iterator channel = channels.begin(); channel != channels.end(); ++channel)
            listed += costOf(*channel);
        for (UserList::const_iterator user = users.begin(); user != users.end(); ++user)
            listed += costOf(*user);
        left += kFactor * listed;
    }

    // Deducts the record's cost. A record that does not fit leaves the budget unchanged and marks
    // FailureTooLarge for message().
    template <typename Record>
    bool take(const Record& record)
    {
        const uint64 cost = costOf(record);
        if (cost > left)
        {
            failure = FailureTooLarge;
            return false;
        }
        left -= cost;
        return true;
    }

    // Returns false so that callers can return its result directly.
    bool tooDeep()
    {
        failure = FailureTooDeep;
        return false;
    }

    // Every failure other than FailureTooDeep gives the too-large text.
    UTF8String message() const
    {
        UTF8String text;
        if (failure == FailureTooDeep)
            text << "The channel tree nests deeper than " << KitchenSink::uint32ToString(kMaxTreeDepth) << " levels.";
        else
            text << "The channel list repeats channel ids so often that the tree would grow past "
                 << KitchenSink::uint32ToString(kFactor) << " times the size of the channel and user lists.";
        return text;
    }

private:
    static const uint32 kFactor = 4;
    static const uint64 kSlack = 64 * 1024;

    // A channel is charged at the size of a whole Tree::Node, because each channel placed in the
    // tree becomes a node.
    static uint64 costOf(const Channel& channel)
    {
        return sizeof(Tree::Node) + channel.name.size() + channel.description.size();
    }
    // Each user costs its record and its text fields, because each placement copies the whole User
    // into a node.
    static uint64 costOf(const User& user)
    {
        return sizeof(User) + user.name.size() + user.release.size() + user.os.size() + user.osversion.size() +
               user.identity.size() + user.context.size() + user.comment.size();
    }

    uint64 left;
    Failure failure;
};

// The root is the first channel whose parent is -1. With no such channel the result is an empty
// tree and true, not an error. Other channels with parent -1 are placed only as children of a
// channel whose id is -1.
bool MurmurQueryNoICE::makeTreeFromLists(const ChannelList& channels, const UserList& users, Tree& outTree,
                                         UTF8String& outError)
{
    outTree = Tree();
    outError.clear();
    ChannelList::const_iterator root = channels.begin();
    while (root != channels.end() && root->parent != -1)
        ++root;
    if (root == channels.end())
        return true;

    TreeLimits limits(channels, users);
    // The root is charged like any other node, and its users are copied in list order before its
    // children are built.
    bool built = limits.take(*root);
    if (built)
    {
        outTree.root.c = *root;
        for (UserList::const_iterator user = users.begin(); built && user != users.end(); ++user)
        {
            if (user->channel != root->id)
                continue;
            built = limits.take(*user);
            if (built)
                outTree.root.users.push_back(*user);
        }
    }
    if (built)
    {
        std::set<int> path;
        // The root's id starts the path. The root therefore counts as the first of the
        // kMaxTreeDepth levels, and a channel that carries the root's id is never descended into
        // below it.
        path.insert(root->id);
        built = makeTreeNodeFromLists(channels, users, root->id, outTree.root.children, path, limits);
    }
    // A partly built tree is discarded, so callers see either a complete tree or an empty one.
    if (!built)
    {
        outTree = Tree();
        outError = limits.message();
    }
    return built;
}

// Depth first, children in the order of the channel list. `path` holds the
// ids from the root down to `parentId`; a channel whose id is already on it
// (only repeated ids or an id of -1 can do that) is not descended into. It
// is a set, so that each such channel costs a lookup rather than a walk down
// a path that may be hundreds of levels long. A child that would stand
// below kMaxTreeDepth levels, or one that would take the tree past its size
// limit, ends the whole assembly: the descent always ends, the stack stays
// bounded and the tree stays proportional to the lists, whatever Murmur
// sends.
bool MurmurQueryNoICE::makeTreeNodeFromLists(const ChannelList& channels, const UserList& users, int parentId,
                                             std::list<Tree::Node>& inOutNodes, std::set<int>& path,
                                             TreeLimits& limits)
{
    // Each call scans the whole channel list, and for each child the whole user list, so the work
    // grows with the number of nodes times the list sizes.
    for (ChannelList::const_iterator channel = channels.begin(); channel != channels.end(); ++channel)
    {
        if (channel->parent != parentId)
            continue;
        if (path.count(channel->id) != 0)
            continue;
        // path.size() is the number of levels above this child, root included. Once kMaxTreeDepth
        // levels are on it, the child would be one level too many.
        if (path.size() >= kMaxTreeDepth)
            return limits.tooDeep();
        if (!limits.take(*channel))
            return false;
        // The node is appended first and completed in place: the same result
        // as appending it whole, without copying its subtree.
        inOutNodes.push_back(Tree::Node());
        Tree::Node& newNode = inOutNodes.back();
        newNode.c = *channel;
        for (UserList::const_iterator user = users.begin(); user != users.end(); ++user)
        {
            if (user->channel != channel->id)
                continue;
            if (!limits.take(*user))
                return false;
            newNode.users.push_back(*user);
        }
        // The id stays on the path only while its subtree is built. A sibling or cousin with the
        // same id is therefore still placed, as a node of its own.
        path.insert(channel->id);
        if (!makeTreeNodeFromLists(channels, users, channel->id, newNode.children, path, limits))
            return false;
        // Erasing by value removes the right entry, because the check above keeps any id from
        // being on the path twice.
        path.erase(channel->id);
    }
    return true;
}
