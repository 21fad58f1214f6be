// The serving core: the listening socket, the single-threaded select loop,
// the client state machine, and the on-demand Murmur query with its cache of
// one XML and one JSON document.
#ifndef SKARVELL_SERVERCONTROLLER_H
#define SKARVELL_SERVERCONTROLLER_H

#include "platform.h"
#include "types.h"

#include <list>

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

    class Client
    {
    public:
        enum State
        {
            StateWaitingRequest = 0,
            StateSendingResult = 1,
            StateWaitingShutdown = 2
        };
        explicit Client(int socketHandleRef);

        uint32 id;
        State state;
        int sockHandle;
        Platform::IPv4Address sockAddr;
        bool readable;
        bool writeable;
        UTF8String readData;
        UTF8String writeData;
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
        UTF8String lastMurmurQueryXML;
        UTF8String lastMurmurQueryJSON;
        uint32 uniqueId;
    };

    ServerController();
    virtual ~ServerController();

    // Sets up the listening socket and serves for ever; returns only when
    // the set-up fails (1).
    int32 run(const Parameters& paramsRef);

    // What a client sent, fit for one log line: control bytes, DEL and the
    // backslash are written as escapes, so no client can forge log lines.
    static UTF8String escapeForLog(const UTF8String& data);

private:
    void serveOnePass();
    void acceptClients();
    void processWaitingRequest(Client& clientRef);
    void processSendingResult(Client& clientRef);
    void processWaitingShutdown(Client& clientRef);
    void updateMururQuery();

    ServerModel serverModel;
};

#endif
