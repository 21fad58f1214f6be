// test_skarvell-static: does a status daemon answer at IP:PORT? Sends "xml",
// reads the first 40 bytes of the answer and looks for the XML declaration
// in them. Prints one line; the exit status is 0 whatever the result.
#include "bytestream.h"
#include "kitchensink.h"
#include "platform.h"
#include "socketops.h"

#include <string.h>

namespace
{

// The steps run in order (connect, send, read) and each runs only while keepConnecting holds, so
// outError keeps the message of the first failure and that message becomes the printed line. The
// send and the header read each get their own five-second deadline; the connect allows five
// one-second waits.
const time_msecs kTimeoutMS = 5000;

ByteStream makeXMLRequest()
{
    ByteStream request;
    request.pushByteBack('x');
    request.pushByteBack('m');
    request.pushByteBack('l');
    return request;
}

// Succeeds only when exactly 40 bytes arrive, so an answer shorter than 40 bytes fails as an EOF
// or time-out even if it holds the declaration.
bool readXMLHeaderFromTCPStream(int sock, UTF8String& outError)
{
    ByteStream header;
    UTF8String readErr;
    if (!SocketOps::readTCPStream(sock, 40, kTimeoutMS, header, readErr))
    {
        outError.clear();
        outError << "Cannot read Skarvell XML header: \"" << readErr << "\".";
        return false;
    }
    // The NUL ends the text for strstr at the 40 bytes read; a NUL byte inside the answer ends the
    // search earlier.
    header.pushByteBack(0);
    const char* text = reinterpret_cast<const char*>(header.getReadPtr());
    if (strstr(text, "<?xml") == 0)
    {
        outError = "Cannot parse Skarvell XML header.";
        return false;
    }
    return true;
}

}

int main(int argc, char** argv)
{
    bool keepConnecting = true;
    UTF8String outError;
    UTF8String ipStr;
    UTF8String portStr;

    if (argc < 3)
    {
        outError = "test_skarvell <IP> <PORT>";
        keepConnecting = false;
    }
    else
    {
        ipStr = argv[1];
        portStr = argv[2];
    }

    Platform::startSockets();

    int sockHandle = -1;
    if (keepConnecting)
        keepConnecting = SocketOps::connectNonBlocking(ipStr, portStr, 5, sockHandle, outError);

    if (keepConnecting)
    {
        UTF8String writeErr;
        if (!SocketOps::writeTCPStream(sockHandle, makeXMLRequest(), kTimeoutMS, writeErr))
        {
            keepConnecting = false;
            outError.clear();
            outError << "Unable to send Skarvell request. Error: " << writeErr;
        }
    }

    if (keepConnecting)
    {
        UTF8String readErr;
        if (!readXMLHeaderFromTCPStream(sockHandle, readErr))
        {
            keepConnecting = false;
            outError.clear();
            outError << "Unable to read Skarvell result. Error: " << readErr;
        }
    }

    UTF8String line;
    if (keepConnecting)
        line << "Skarvell server found at: " << ipStr << ":" << portStr << "\n";
    else
        line << outError << "\n";
    KitchenSink::printStdOut(line);

    // gracefulClose returns at once on -1, as after a usage error; after a failed connect,
    // connectNonBlocking leaves its socket here for this close.
    SocketOps::gracefulClose(sockHandle);
    sockHandle = -1;
    return 0;
}
