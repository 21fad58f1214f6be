// The serving core: the listening socket, the single-threaded select loop,
// the client state machine, and the on-demand Murmur query with its cache of
// one XML and one JSON document.
#ifndef SKARVELL_SERVERCONTROLLER_H
#define SKARVELL_SERVERCONTROLLER_H

#include "cvpserializer.h"
#include "platform.h"
#include "types.h"

#include <list>
#include <memory>

class ServerController
{
public:
    // What the entry point hands to run().
    class Parameters
    {
    public:
        Parameters();
        ~Parameters();

        UTF8String serverIP;        // empty: every local address
        uint32 serverPort;
        UTF8String iceProxy;
        UTF8String iceSecret;
        bool hasMumbleURL;
        UTF8String mumbleURL;
        uint32 maxClients;          // the listen backlog
        uint32 murmurPollFreqSecs;  // minimum age of the cache before a new query
        uint32 idleClientKickSecs;  // longest life of a client connection
        bool useICESDK;
    };

    // A rendered document. The cache and every client still sending it
    // share one copy; a refresh puts new documents into the cache and leaves
    // those being sent as they are.
    typedef std::shared_ptr<const UTF8String> Document;

    class Client
    {
    public:
        enum State
        {
            StateWaitingRequest = 0,
            StateSendingResult = 1,
            StateWaitingShutdown = 2,
            // The whole document is with the kernel and the sending side is
            // shut; what the client still sends is read and dropped until it
            // closes its side, so that closing never resets a connection
            // whose document has not yet been read.
            StateLingering = 3
        };
        explicit Client(int socketHandleRef);

        uint32 id;
        State state;
        int sockHandle;
        Platform::IPv4Address sockAddr;
        bool readable;
        bool writeable;
        UTF8String readData;
        Document writeData;         // the document being sent
        size_t writeOffset;         // how much of it the kernel has taken
        time_secs timeConnected;
    };

    class ServerModel
    {
    public:
        ServerModel();
        uint32 getUniqueId();

        Parameters userParams;
        int sockHandle;
        Platform::IPv4Address bindName;
        std::list<Client> clients;
        time_secs lastMurmurQuery;
        Document lastMurmurQueryXML;
        Document lastMurmurQueryJSON;
        uint32 uniqueId;
    };

    ServerController();
    virtual ~ServerController();

    // Sets up the listening socket and serves for ever; returns only when
    // the set-up fails (1).
    int32 run(const Parameters& paramsRef);

    // What a client sent, fit for one log line: every byte outside printable
    // ASCII and the backslash are written as escapes, so no client can forge
    // log lines, steer a terminal or leave bytes that are not UTF-8.
    static UTF8String escapeForLog(const UTF8String& data);

private:
    void serveOnePass();
    // One client's turn in a pass: the session time limit, then the
    // handler of its state.
    void serveClient(Client& clientRef);
    void acceptClients();
    // Logs one accepted connection and keeps it as a client, or closes it
    // with a log line when it cannot be served. Throws std::bad_alloc with
    // the socket not yet kept.
    void admitClient(int sock, uint32 connId, time_secs connTime, const Platform::IPv4Address& peer);
    void processWaitingRequest(Client& clientRef);
    void processSendingResult(Client& clientRef);
    void processLingering(Client& clientRef);
    void processWaitingShutdown(Client& clientRef);
    void updateMururQuery();
    // The refresh's two halves: ask Murmur, and render the cache (error
    // documents in place of those that cannot be rendered).
    void queryMurmur(CVPSerializer::QueryResult& qr);
    void renderDocuments(CVPSerializer::QueryResult& qr);
    // Both documents of `qr` into the cache; the reason when they could not
    // be rendered (too large, out of memory), and the cache left as it was.
    UTF8String cacheDocuments(const CVPSerializer::QueryResult& qr);

    ServerModel serverModel;
};

#endif
