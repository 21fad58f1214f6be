// tindrel: does an Ice server listen at IP:PORT? Connects, reads the
// connection-validation message every Ice server sends first, checks it,
// prints one line and exits (0 when found, 1 otherwise). Sends nothing.
#include "kitchensink.h"
#include "murmurquerynoice.h"
#include "socketops.h"

int main(int argc, char** argv)
{
    int retVal = 0;
    bool keepConnecting = true;
    UTF8String outError;
    UTF8String ipStr;
    UTF8String portStr;

    if (argc < 3)
    {
        outError = "tindrel <IP> <PORT>";
        keepConnecting = false;
    }
    else
    {
        ipStr = argv[1];
        portStr = argv[2];
    }

    int sockHandle = -1;
    const int timeoutSecs = 5;
    if (keepConnecting)
        keepConnecting = SocketOps::connectNonBlocking(ipStr, portStr, timeoutSecs, sockHandle, outError);

    if (keepConnecting)
        keepConnecting = MurmurQueryNoICE::receiveICEValidation(sockHandle, 5000, outError);

    if (keepConnecting)
    {
        UTF8String successStr;
        successStr << "ICE server found at: " << ipStr << ":" << portStr << "\n";
        KitchenSink::printStdOut(successStr);
    }
    else
    {
        retVal = 1;
        UTF8String formatError;
        formatError << outError << "\n";
        KitchenSink::printStdOut(formatError);
    }

    SocketOps::gracefulClose(sockHandle);
    sockHandle = -1;
    return retVal;
}
