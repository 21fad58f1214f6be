// Wire structures of Ice protocol 1.0 with encoding 1.0, as the engine of our
// own writes and reads them. Every multi-byte integer on the wire is
// little-endian; the structures are written and read field by field, never
// copied as memory.
#ifndef SKARVELL_ICEPROTO_H
#define SKARVELL_ICEPROTO_H

#include "types.h"

#include <list>
#include <map>

namespace ICEProto
{

enum HeaderMessageType
{
    HeaderMessageTypeRequest = 0,
    HeaderMessageTypeReply = 2,
    HeaderMessageTypeValidateConnection = 3,
    HeaderMessageTypeCloseConnection = 4
};

// The 14-byte message header.
struct Header
{
    byte magicNumber[4];
    byte protoMajor;
    byte protoMinor;
    byte encodeMajor;
    byte encodeMinor;
    byte messageType;
    byte compressionStatus;
    uint32 messageSize;   // the whole message, these 14 bytes included
};
static const uint32 kHeaderSize = 14;

// The largest message either engine accepts, its header included: 64 MiB,
// what Murmur itself accepts (Debian's mumble-server.ini sets
// Ice.MessageSizeMax=65536, in KiB). A real Murmur's replies stay far below
// it; a header that declares more is refused before any of its body is read.
static const uint32 kMaxMessageSize = 64u * 1024u * 1024u;

// The head of a request's parameter encapsulation, 6 bytes.
struct InputParameters
{
    uint32 size;          // 6 plus the parameter bytes that follow
    byte encodeMajor;
    byte encodeMinor;
};

// The head of a reply, at offset 14 of the message, 9 bytes.
struct ReplyBody
{
    uint32 requestId;
    byte replyStatus;     // 0 success, 1 user exception
    uint32 replyDataLen;  // the result encapsulation, its own 6 head bytes included
};
static const uint32 kReplyHeadSize = 23;

typedef std::map<UTF8String, UTF8String> InvokeContext;
typedef std::map<UTF8String, UTF8String> StringMap;
typedef std::list<int> IntList;
typedef std::list<byte> ByteList;

}

#endif
