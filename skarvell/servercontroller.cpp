#include "servercontroller.h"

#include "cvpserializer.h"
#include "kitchensink.h"
#include "murmurqueryfac.h"
#include "socketops.h"

#include <stdio.h>
#include <string.h>

#include <new>

namespace
{

const uint32 kBindAttempts = 3;
const uint32 kBindRetryWaitMS = 30000;
const uint32 kPassSleepMS = 5;
const time_msecs kSelectTimeoutMS = 1000;
const uint32 kReadChunk = 1024;
// The most unread input thrown away before a client's socket is closed, and
// the most read from a lingering client in one pass.
const uint32 kDiscardBeforeCloseCap = 65536;
// The most handed to one send call: the kernel takes far less at a time, and
// the platform's send counts in an int.
const size_t kSendChunk = 1 << 30;
// The error text of whatever ran out of memory.
const char kOutOfMemory[] = "Out of memory.";

UTF8String clientLabel(uint32 id)
{
    UTF8String text;
    text << "Client #" << KitchenSink::uint32ToString(id);
    return text;
}

// The line of a client closed because memory ran short: formatted on the
// stack, since building a string may fail again.
void printOutOfMemory(uint32 id)
{
    char line[96];
    snprintf(line, sizeof(line), "Client #%u is being closed: out of memory.\n", static_cast<unsigned int>(id));
    KitchenSink::printStdOut(static_cast<const char*>(line));
}

}

// ---- records ----

ServerController::Parameters::Parameters()
    : serverPort(27800), hasMumbleURL(false), maxClients(24), murmurPollFreqSecs(1), idleClientKickSecs(10),
      useICESDK(false)
{
}

ServerController::Parameters::~Parameters()
{
}

ServerController::Client::Client(int socketHandleRef)
    : id(0), state(StateWaitingRequest), sockHandle(socketHandleRef), readable(false), writeable(false),
      writeOffset(0), timeConnected(0)
{
}

ServerController::ServerModel::ServerModel() : sockHandle(-1), lastMurmurQuery(0), uniqueId(0)
{
}

uint32 ServerController::ServerModel::getUniqueId()
{
    return ++uniqueId;
}

ServerController::ServerController()
{
}

ServerController::~ServerController()
{
}

UTF8String ServerController::escapeForLog(const UTF8String& data)
{
    UTF8String text;
    for (UTF8String::const_iterator it = data.begin(); it != data.end(); ++it)
    {
        const unsigned char c = static_cast<unsigned char>(*it);
        switch (c)
        {
        case '\n': text << "\\n"; break;
        case '\r': text << "\\r"; break;
        case '\t': text << "\\t"; break;
        case '\\': text << "\\\\"; break;
        default:
            if (c < 0x20 || c > 0x7E)
            {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned int>(c));
                text << static_cast<const char*>(hex);
            }
            else
                text << static_cast<char>(c);
            break;
        }
    }
    return text;
}

// ---- set-up ----

int32 ServerController::run(const Parameters& paramsRef)
{
    int32 retVal = 0;
    bool hitFatal = false;
    UTF8String fatalError;
    Parameters& params = serverModel.userParams;
    params = paramsRef;
    Platform::startSockets();

    KitchenSink::printStdOut("Obtaining server socket...\n");
    serverModel.sockHandle = Platform::openTCPSocket();
    if (serverModel.sockHandle == -1)
    {
        hitFatal = true;
        fatalError << "Cannot open server socket. Socket error: " << SocketOps::formatLastSocketError(0);
    }

    bool bound = false;
    if (!hitFatal)
    {
        uint32 attempts = kBindAttempts;
        bool keepBinding = true;
        while (keepBinding)
        {
            KitchenSink::printStdOut("Binding server socket...\n");
            serverModel.bindName = Platform::IPv4Address();
            serverModel.bindName.addr = params.serverIP.empty() ? 0 : Platform::inetAddr(params.serverIP.c_str());
            serverModel.bindName.port = static_cast<unsigned short>(params.serverPort & 0xFFFF);
            if (Platform::bindSocket(serverModel.sockHandle, serverModel.bindName))
            {
                bound = true;
                break;
            }
            int code = 0;
            UTF8String errText = SocketOps::formatLastSocketError(&code);
            if (!Platform::isAddressInUse(code) || attempts <= 1)
            {
                hitFatal = true;
                fatalError << "Cannot bind to server socket. Socket error: " << errText;
                keepBinding = false;
            }
            else
            {
                --attempts;
                UTF8String retry;
                retry << "Address is already in use. This is common when restarting the query server after "
                         "handling connections. Trying again in "
                      << KitchenSink::uint32ToString(kBindRetryWaitMS / 1000) << " seconds...\n";
                KitchenSink::printStdOut(retry);
                KitchenSink::sleepMS(kBindRetryWaitMS);
            }
        }
    }

    if (bound && !hitFatal)
    {
        KitchenSink::printStdOut("Changing to asynchronous mode...\n");
        if (!Platform::setNonBlocking(serverModel.sockHandle))
        {
            hitFatal = true;
            fatalError << "Cannot set asynchronous mode on server socket. Socket error: "
                       << SocketOps::formatLastSocketError(0);
        }
    }

    if (bound && !hitFatal)
    {
        KitchenSink::printStdOut("Opening server...\n");
        if (!Platform::listenSocket(serverModel.sockHandle, static_cast<int>(params.maxClients)))
        {
            hitFatal = true;
            fatalError << "Cannot listen on server socket. Socket error: " << SocketOps::formatLastSocketError(0);
        }
    }

    if (!hitFatal && !Platform::SocketSet::fits(serverModel.sockHandle))
    {
        hitFatal = true;
        fatalError << "Server socket does not fit the descriptor set.";
    }

    if (hitFatal)
    {
        retVal = 1;
        UTF8String line;
        line << "(ServerController) Fatal error encountered: \"" << fatalError << "\".\n";
        KitchenSink::printStdOut(line);
        return retVal;
    }

    UTF8String running;
    running << "Server is running on " << Platform::inetNtoa(serverModel.bindName.addr) << ":"
            << KitchenSink::uint32ToString(params.serverPort) << ".\n";
    KitchenSink::printStdOut(running);

    const bool serving = true;
    while (serving)
    {
        // Each client's handler copes with a failed allocation on its own;
        // whatever else of a pass fails for memory is tried again next pass.
        try
        {
            serveOnePass();
        }
        catch (const std::bad_alloc&)
        {
            KitchenSink::printStdOut("Out of memory: the rest of this pass of the server loop is skipped.\n");
        }
    }
    return retVal;
}

// ---- the loop ----

void ServerController::serveOnePass()
{
    KitchenSink::sleepMS(kPassSleepMS);

    Platform::SocketSet readSet;
    Platform::SocketSet writeSet;
    readSet.add(serverModel.sockHandle);
    int nfds = serverModel.sockHandle;
    for (std::list<Client>::iterator client = serverModel.clients.begin(); client != serverModel.clients.end();
         ++client)
    {
        bool added = false;
        if (client->state == Client::StateWaitingRequest || client->state == Client::StateLingering)
            added = readSet.add(client->sockHandle);
        else if (client->state == Client::StateSendingResult)
            added = writeSet.add(client->sockHandle);
        if (added && client->sockHandle > nfds)
            nfds = client->sockHandle;
    }

    int result = Platform::selectSockets(nfds, &readSet, &writeSet, kSelectTimeoutMS);
    bool newClientsAvail = false;
    for (std::list<Client>::iterator client = serverModel.clients.begin(); client != serverModel.clients.end();
         ++client)
    {
        client->readable = result > 0 && readSet.contains(client->sockHandle);
        client->writeable = result > 0 && writeSet.contains(client->sockHandle);
    }
    if (result > 0)
        newClientsAvail = readSet.contains(serverModel.sockHandle);

    if (newClientsAvail)
        acceptClients();

    for (std::list<Client>::iterator client = serverModel.clients.begin(); client != serverModel.clients.end();
         ++client)
    {
        try
        {
            serveClient(*client);
        }
        catch (const std::bad_alloc&)
        {
            printOutOfMemory(client->id);
            client->state = Client::StateWaitingShutdown;
        }
    }

    std::list<Client>::iterator client = serverModel.clients.begin();
    while (client != serverModel.clients.end())
    {
        if (client->state != Client::StateWaitingShutdown)
        {
            ++client;
            continue;
        }
        processWaitingShutdown(*client);
        const uint32 id = client->id;
        client = serverModel.clients.erase(client);
        UTF8String line;
        line << "Removed client #" << KitchenSink::uint32ToString(id) << ".\n";
        KitchenSink::printStdOut(line);
    }
}

void ServerController::serveClient(Client& clientRef)
{
    const Parameters& params = serverModel.userParams;
    if (clientRef.state != Client::StateWaitingShutdown &&
        KitchenSink::timeDiffInSecs(clientRef.timeConnected, KitchenSink::getUnixTimeSeconds()) >=
            static_cast<time_secs>(params.idleClientKickSecs))
    {
        // A client that has its whole document is only closed.
        if (clientRef.state != Client::StateLingering)
        {
            UTF8String line;
            line << clientLabel(clientRef.id) << " is being kicked for exceeding the maximum session time of "
                 << KitchenSink::uint32ToString(params.idleClientKickSecs) << " seconds.\n";
            KitchenSink::printStdOut(line);
        }
        clientRef.state = Client::StateWaitingShutdown;
    }
    switch (clientRef.state)
    {
    case Client::StateWaitingRequest: processWaitingRequest(clientRef); break;
    case Client::StateSendingResult: processSendingResult(clientRef); break;
    case Client::StateLingering: processLingering(clientRef); break;
    case Client::StateWaitingShutdown: break;
    }
}

void ServerController::acceptClients()
{
    for (;;)
    {
        Platform::IPv4Address peer;
        int sock = Platform::acceptSocket(serverModel.sockHandle, peer);
        if (sock == -1)
            return;

        const time_secs connTime = KitchenSink::getUnixTimeSeconds();
        const uint32 connId = serverModel.getUniqueId();
        try
        {
            admitClient(sock, connId, connTime, peer);
        }
        catch (const std::bad_alloc&)
        {
            printOutOfMemory(connId);
            SocketOps::gracefulClose(sock);
        }
    }
}

void ServerController::admitClient(int sock, uint32 connId, time_secs connTime, const Platform::IPv4Address& peer)
{
    UTF8String line;
    line << clientLabel(connId) << " connected from " << Platform::inetNtoa(peer.addr) << " on "
         << Platform::localTimeText(connTime) << "\n";
    KitchenSink::printStdOut(line);

    // A socket that no descriptor set can hold would never be served, and
    // writing it into a set would corrupt memory; one that takes a number
    // kept for the daemon's own sockets would leave the next connection
    // to Murmur outside the set. Refuse both now.
    if (!Platform::SocketSet::admitsClient(sock))
    {
        UTF8String refused;
        refused << clientLabel(connId) << " is being closed: its socket does not fit the descriptor set.\n";
        KitchenSink::printStdOut(refused);
        SocketOps::gracefulClose(sock);
        return;
    }
    if (!Platform::setNonBlocking(sock))
    {
        UTF8String refused;
        refused << clientLabel(connId) << " is being closed: cannot set asynchronous mode. Socket error: "
                << SocketOps::formatLastSocketError(0) << "\n";
        KitchenSink::printStdOut(refused);
        SocketOps::gracefulClose(sock);
        return;
    }

    Client client(sock);
    client.id = connId;
    client.sockAddr = peer;
    client.timeConnected = connTime;
    client.state = Client::StateWaitingRequest;
    serverModel.clients.push_back(client);
}

void ServerController::processWaitingRequest(Client& clientRef)
{
    if (!clientRef.readable)
        return;

    byte readBuf[kReadChunk + 1];
    int got = Platform::recvSocket(clientRef.sockHandle, readBuf, kReadChunk);
    if (got < 0)
    {
        int code = 0;
        UTF8String errText = SocketOps::formatLastSocketError(&code);
        if (Platform::isWouldBlock(code))
            return;
        UTF8String line;
        line << "Unable to read request from client #" << KitchenSink::uint32ToString(clientRef.id)
             << ", socket error: " << errText << "\n";
        KitchenSink::printStdOut(line);
        clientRef.state = Client::StateWaitingShutdown;
        return;
    }
    if (got == 0)
    {
        UTF8String line;
        line << "Received EOF from client #" << KitchenSink::uint32ToString(clientRef.id) << "\n";
        KitchenSink::printStdOut(line);
        clientRef.state = Client::StateWaitingShutdown;
        return;
    }

    // The request is text: whatever follows a zero byte in a chunk is dropped.
    readBuf[got] = 0;
    clientRef.readData << reinterpret_cast<const char*>(readBuf);

    const UTF8String& data = clientRef.readData;
    const bool hasXML = data.compare(0, 3, "xml") == 0;
    const bool hasJSON = data.compare(0, 4, "json") == 0;
    if (hasXML || hasJSON)
    {
        updateMururQuery();
        // The client shares the cached document; a later refresh replaces
        // the cache's reference, not the document being sent.
        const Document& document = hasXML ? serverModel.lastMurmurQueryXML : serverModel.lastMurmurQueryJSON;
        if (!document)
        {
            // The refresh could not render even an error document.
            printOutOfMemory(clientRef.id);
            clientRef.state = Client::StateWaitingShutdown;
            return;
        }
        clientRef.state = Client::StateSendingResult;
        clientRef.writeData = document;
        clientRef.writeOffset = 0;
        return;
    }

    const size_t length = data.size();
    const bool possibleXML = length <= 2 && data.compare(0, length, "xml", length) == 0;
    const bool possibleJSON = length <= 3 && data.compare(0, length, "json", length) == 0;
    if (possibleXML || possibleJSON)
        return;

    UTF8String line;
    line << clientLabel(clientRef.id) << " is not following protocol. Data: \"" << escapeForLog(data) << "\".\n";
    KitchenSink::printStdOut(line);
    clientRef.state = Client::StateWaitingShutdown;
}

void ServerController::processSendingResult(Client& clientRef)
{
    if (!clientRef.writeable)
        return;

    const UTF8String& document = *clientRef.writeData;
    size_t left = document.size() - clientRef.writeOffset;
    if (left > kSendChunk)
        left = kSendChunk;
    int sent = Platform::sendSocket(clientRef.sockHandle,
                                    reinterpret_cast<const byte*>(document.data()) + clientRef.writeOffset,
                                    static_cast<uint32>(left));
    if (sent < 0)
    {
        int code = 0;
        UTF8String errText = SocketOps::formatLastSocketError(&code);
        if (Platform::isWouldBlock(code))
            return;
        UTF8String line;
        line << "Unable to send document to client #" << KitchenSink::uint32ToString(clientRef.id)
             << ", socket error: " << errText << "\n";
        KitchenSink::printStdOut(line);
        clientRef.state = Client::StateWaitingShutdown;
        return;
    }

    clientRef.writeOffset += static_cast<size_t>(sent);
    if (clientRef.writeOffset >= document.size())
    {
        UTF8String line;
        line << "Finished sending document to client #" << KitchenSink::uint32ToString(clientRef.id) << ".\n";
        KitchenSink::printStdOut(line);
        clientRef.writeData.reset();
        clientRef.writeOffset = 0;
        // Closing now would reset the connection if the client sends
        // anything more (a line end after its word, say), and a reset drops
        // the part of the document still queued for it. Send the end of
        // the document instead and wait for the client's end.
        clientRef.state = Platform::shutdownSend(clientRef.sockHandle) ? Client::StateLingering
                                                                       : Client::StateWaitingShutdown;
    }
}

void ServerController::processLingering(Client& clientRef)
{
    if (!clientRef.readable)
        return;
    bool ended = false;
    SocketOps::discardPending(clientRef.sockHandle, kDiscardBeforeCloseCap, &ended);
    if (ended)
        clientRef.state = Client::StateWaitingShutdown;
}

void ServerController::processWaitingShutdown(Client& clientRef)
{
    // A client closed before its end (refused, kicked, out of its time while
    // lingering) may have input unread; closing over it would reset the
    // connection and drop what is still queued for it. What has arrived by
    // now goes first (the socket is non-blocking: no wait).
    SocketOps::discardPending(clientRef.sockHandle, kDiscardBeforeCloseCap);
    SocketOps::gracefulClose(clientRef.sockHandle);
    clientRef.sockHandle = -1;
}

// ---- the on-demand query ----

namespace
{

// One step of a refresh: it runs only while every step before it succeeded,
// with an error text of its own; the first failure becomes the refresh's one
// message, `what` followed by the step's error in double quotes. A step that
// runs out of memory fails like any other.
template <typename Call>
void runStep(bool& queryOK, UTF8String& queryErr, const char* what, Call call)
{
    if (!queryOK)
        return;
    UTF8String err;
    bool succeeded = false;
    try
    {
        succeeded = call(err);
    }
    catch (const std::bad_alloc&)
    {
        err = kOutOfMemory;
    }
    if (succeeded)
        return;
    queryOK = false;
    queryErr.clear();
    queryErr << what << " Error: \"" << err << "\".";
}

}

void ServerController::updateMururQuery()
{
    const Parameters& params = serverModel.userParams;
    const time_secs now = KitchenSink::getUnixTimeSeconds();
    if (KitchenSink::timeDiffInSecs(serverModel.lastMurmurQuery, now) <
        static_cast<time_secs>(params.murmurPollFreqSecs))
        return;
    serverModel.lastMurmurQuery = now;

    // Clients still sending the old documents keep them. Should not even an
    // error document be made below, the cache stays empty until the next
    // refresh, and the clients asking meanwhile are closed for want of memory.
    serverModel.lastMurmurQueryXML.reset();
    serverModel.lastMurmurQueryJSON.reset();

    bool success = false;
    try
    {
        CVPSerializer::QueryResult qr;
        queryMurmur(qr);
        renderDocuments(qr);
        success = qr.success;
    }
    catch (const std::bad_alloc&)
    {
    }

    KitchenSink::printStdOut(success ? "Queried murmur again. The result was successful.\n"
                                     : "Queried murmur again. The result was not successful.\n");
}

void ServerController::queryMurmur(CVPSerializer::QueryResult& qr)
{
    const Parameters& params = serverModel.userParams;
    bool queryOK = true;
    UTF8String queryErr;
    MurmurQuery::ServerList bootedServers;

    std::unique_ptr<MurmurQuery> mq;
    runStep(queryOK, queryErr, "Cannot connect to Murmur.", [&](UTF8String& err) {
        mq.reset(MurmurQueryFac::getObject(params.useICESDK));
        return mq->connect(params.iceProxy, params.iceSecret, err);
    });
    runStep(queryOK, queryErr, "Murmur::getVersion() failed.", [&](UTF8String& err) {
        qr.hasVersionTriplets = mq->getVersion(qr.versionTriplets, err);
        return qr.hasVersionTriplets;
    });
    runStep(queryOK, queryErr, "Murmur::getBootedServers() failed.",
            [&](UTF8String& err) { return mq->getBootedServers(bootedServers, err); });
    if (queryOK && bootedServers.size() != 1)
    {
        queryOK = false;
        queryErr.clear();
        queryErr << "Unsupported number of running servers: "
                 << KitchenSink::uint32ToString(static_cast<uint32>(bootedServers.size()));
    }
    runStep(queryOK, queryErr, "Murmur::getDefaultConf() failed.",
            [&](UTF8String& err) { return mq->getDefaultConf(qr.defConf, err); });
    runStep(queryOK, queryErr, "Server::allConf() failed.",
            [&](UTF8String& err) { return mq->getAllConf(bootedServers.front(), qr.allConf, err); });
    runStep(queryOK, queryErr, "Server::getTree() failed.",
            [&](UTF8String& err) { return mq->getTree(bootedServers.front(), qr.tree, err); });

    if (mq)
        mq->close();
    mq.reset();

    qr.success = queryOK;
    qr.errStr = queryErr;
    qr.hasMumbleURL = params.hasMumbleURL;
    qr.mumbleURL = params.mumbleURL;
}

namespace
{

// An error document shows neither configuration nor tree: what a failed
// query or rendering left of them only holds memory the next step needs.
void dropQueryContent(CVPSerializer::QueryResult& qr)
{
    qr.tree = MurmurQuery::Tree();
    qr.defConf.clear();
    qr.allConf.clear();
}

}

void ServerController::renderDocuments(CVPSerializer::QueryResult& qr)
{
    if (!qr.success)
        dropQueryContent(qr);
    const UTF8String failure = cacheDocuments(qr);
    if (failure.empty())
        return;

    // The documents of the query could not be made: error documents in
    // their place, which are small.
    qr.success = false;
    qr.errStr.clear();
    qr.errStr << "Unable to render the documents. Error: \"" << failure << "\".";
    dropQueryContent(qr);
    cacheDocuments(qr);
}

UTF8String ServerController::cacheDocuments(const CVPSerializer::QueryResult& qr)
{
    UTF8String failure;
    try
    {
        CVPSerializer serializer;
        std::shared_ptr<UTF8String> xml = std::make_shared<UTF8String>();
        std::shared_ptr<UTF8String> json = std::make_shared<UTF8String>();
        const char* tooLarge = 0;
        if (!serializer.resultToXML(qr, *xml))
            tooLarge = "XML";
        else if (!serializer.resultToJSON(qr, *json))
            tooLarge = "JSON";
        if (tooLarge == 0)
        {
            serverModel.lastMurmurQueryXML = xml;
            serverModel.lastMurmurQueryJSON = json;
            return failure;
        }
        failure << "The " << tooLarge << " document would be larger than "
                << KitchenSink::uint32ToString(CVPSerializer::kMaxDocumentSize) << " bytes.";
    }
    catch (const std::bad_alloc&)
    {
        // What was rendered so far is released on the way here.
        failure = kOutOfMemory;
    }
    return failure;
}
