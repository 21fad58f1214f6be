// The message layer of the engine of our own: request framing, the message
// reader, the reply checks and the primitive decoders. None of it touches
// engine state.
#include "murmurquerynoice.h"

#include "kitchensink.h"
#include "socketops.h"

#include <string.h>

namespace
{

// Writes the four bytes least significant first, as every integer on the wire is little-endian:
// 0x12345678 goes out as 78 56 34 12.
void putUInt32(ByteStream& stream, uint32 val)
{
    byte bytes[4];
    bytes[0] = static_cast<byte>(val & 0xFF);
    bytes[1] = static_cast<byte>((val >> 8) & 0xFF);
    bytes[2] = static_cast<byte>((val >> 16) & 0xFF);
    bytes[3] = static_cast<byte>((val >> 24) & 0xFF);
    stream.pushBytesBack(bytes, 4);
}

// Reads four bytes back in the order putUInt32 writes them; nothing here checks the range, so the
// caller must make sure all four bytes are present.
uint32 getUInt32(const byte* bytes)
{
    return static_cast<uint32>(bytes[0]) | (static_cast<uint32>(bytes[1]) << 8) |
           (static_cast<uint32>(bytes[2]) << 16) | (static_cast<uint32>(bytes[3]) << 24);
}

// An Ice size: values 0 to 254 take one byte, anything larger takes the marker byte 255 followed
// by the full four-byte value, so 300 goes out as FF 2C 01 00 00. desICESize reads this form back.
void putSize(ByteStream& stream, uint32 size)
{
    if (size < 255)
        stream.pushByteBack(static_cast<byte>(size));
    else
    {
        stream.pushByteBack(255);
        putUInt32(stream, size);
    }
}

// A string is its byte length as a size, then the raw bytes with no terminator; an empty string is
// the single byte 0.
void putString(ByteStream& stream, const UTF8String& text)
{
    putSize(stream, static_cast<uint32>(text.size()));
    stream.pushBytesBack(text.data(), static_cast<uint32>(text.size()));
}

// Field order here must match the offsets below: magic at 0, versions at 4 to 7, type at 8,
// compression at 9, size at 10, fourteen bytes in all.
void putHeader(ByteStream& stream, const ICEProto::Header& header)
{
    stream.pushBytesBack(header.magicNumber, 4);
    stream.pushByteBack(header.protoMajor);
    stream.pushByteBack(header.protoMinor);
    stream.pushByteBack(header.encodeMajor);
    stream.pushByteBack(header.encodeMinor);
    stream.pushByteBack(header.messageType);
    stream.pushByteBack(header.compressionStatus);
    putUInt32(stream, header.messageSize);
}

// The four bytes that open every message, written by makeICEHeader and compared by
// readICEMessageFromTCPStream.
const byte kMagic[4] = {0x49, 0x63, 0x65, 0x50};

// The message type, size and status offsets of a received message.
const uint32 kMessageTypeOffset = 8;
const uint32 kMessageSizeOffset = 10;
// A reply's status sits after the 14-byte header and the four-byte request id (14 + 4 = 18); the
// result encapsulation's size follows at 19, so the fixed reply head ends at 23.
const uint32 kReplyStatusOffset = 18;
const uint32 kReplyDataLenOffset = 19;

// True only for a reply of at least 23 bytes whose declared message size also covers the reply
// head and whose status byte matches; all offsets count from the stream's read pointer.
bool isReplyWithStatus(const ByteStream& stream, byte status)
{
    if (stream.getLength() < ICEProto::kReplyHeadSize)
        return false;
    const byte* bytes = stream.getReadPtr();
    return bytes[kMessageTypeOffset] == ICEProto::HeaderMessageTypeReply &&
           getUInt32(bytes + kMessageSizeOffset) >= ICEProto::kReplyHeadSize && bytes[kReplyStatusOffset] == status;
}

}

// messageSize stays 0 here; makeICEMessage sets it once the body is known, so a header from here
// goes out correctly only through that method.
ICEProto::Header MurmurQueryNoICE::makeICEHeader(ICEProto::HeaderMessageType messageType)
{
    ICEProto::Header header;
    memcpy(header.magicNumber, kMagic, 4);
    header.protoMajor = 1;
    header.protoMinor = 0;
    header.encodeMajor = 1;
    header.encodeMinor = 0;
    header.messageType = static_cast<byte>(messageType);
    header.compressionStatus = 0;
    header.messageSize = 0;
    return header;
}

ByteStream MurmurQueryNoICE::makeICERequestBody(uint32 requestId, const UTF8String& objectIdentityName,
                                                const UTF8String& objectIdentityContent, const UTF8String& facetName,
                                                const UTF8String& operationName, byte operationMode,
                                                const ICEProto::InvokeContext& invokeContext,
                                                const ICEProto::InputParameters& inputParams,
                                                const ByteStream& encapsulatedParams)
{
    // The encapsulated parameters go after the six-byte encapsulation head; the caller sets
    // inputParams.size to 6 plus encapsulatedParams' length, since this overload copies the bytes
    // without touching that field.
    ByteStream body = makeICERequestBody(requestId, objectIdentityName, objectIdentityContent, facetName,
                                         operationName, operationMode, invokeContext, inputParams);
    body.pushBytesBack(encapsulatedParams.getReadPtr(), encapsulatedParams.getLength());
    return body;
}

ByteStream MurmurQueryNoICE::makeICERequestBody(uint32 requestId, const UTF8String& objectIdentityName,
                                                const UTF8String& objectIdentityContent, const UTF8String& facetName,
                                                const UTF8String& operationName, byte operationMode,
                                                const ICEProto::InvokeContext& invokeContext,
                                                const ICEProto::InputParameters& inputParams)
{
    // Fields go out in the order a request carries them: request id, identity, facet, operation
    // name, mode, context, then the head of the parameter encapsulation.
    ByteStream body;
    putUInt32(body, requestId);
    putString(body, objectIdentityName);
    putString(body, objectIdentityContent);
    // The facet goes out as one size byte: every request addresses the object
    // itself, and the caller passes an empty facet.
    putString(body, facetName);
    putString(body, operationName);
    body.pushByteBack(operationMode);
    // The context is a size followed by key and value strings; map iteration writes them in key
    // order, and an empty context is the single byte 0.
    putSize(body, static_cast<uint32>(invokeContext.size()));
    for (ICEProto::InvokeContext::const_iterator it = invokeContext.begin(); it != invokeContext.end(); ++it)
    {
        putString(body, it->first);
        putString(body, it->second);
    }
    putUInt32(body, inputParams.size);
    body.pushByteBack(inputParams.encodeMajor);
    body.pushByteBack(inputParams.encodeMinor);
    return body;
}

ByteStream MurmurQueryNoICE::makeICEMessage(ICEProto::Header header, const ByteStream& body)
{
    // The size counts the header itself: a 40-byte body gives 54. Reserving that much lets header
    // and body go in without the stream regrowing.
    header.messageSize = body.getLength() + ICEProto::kHeaderSize;
    ByteStream message;
    message.reserve(header.messageSize);
    putHeader(message, header);
    message.pushBytesBack(body.getReadPtr(), body.getLength());
    return message;
}

bool MurmurQueryNoICE::readICEMessageFromTCPStream(int sock, time_msecs timeoutMS, ByteStream& outStream,
                                                   UTF8String& outError)
{
    // The message is appended after whatever the stream held, so every check below reads from
    // `start`, not from the read pointer.
    const uint32 start = outStream.getLength();

    UTF8String headerErr;
    // Reads exactly the 14 header bytes first; the size they declare decides how much body to read
    // next.
    bool headerRead = SocketOps::readTCPStream(sock, ICEProto::kHeaderSize, timeoutMS, outStream, headerErr);
    // The header is examined only in bytes the stream really holds.
    if (headerRead && outStream.getLength() - start < ICEProto::kHeaderSize)
    {
        headerRead = false;
        headerErr = SocketOps::kStoreFailedText;
    }
    if (!headerRead)
    {
        outError.clear();
        outError << "Unable to read ICE header: \"" << headerErr << "\".";
        return false;
    }

    const byte* header = outStream.getReadPtr() + start;
    // Accepts protocol 1.0, encoding 1.0 and compression status 0 only; the message type is left
    // to the callers' own checks.
    if (memcmp(header, kMagic, 4) != 0 || header[4] != 1 || header[5] != 0 || header[6] != 1 || header[7] != 0 ||
        header[9] != 0)
    {
        outError = "Unsupported or invalid ICE protocol version.";
        return false;
    }

    const uint32 messageSize = getUInt32(header + kMessageSizeOffset);
    // The declared size is checked before any body byte is read, so a header claiming more than 64
    // MiB fails at once.
    if (messageSize > ICEProto::kMaxMessageSize)
    {
        outError.clear();
        outError << "ICE message size of " << KitchenSink::uint32ToString(messageSize)
                 << " bytes exceeds the limit of " << KitchenSink::uint32ToString(ICEProto::kMaxMessageSize)
                 << " bytes.";
        return false;
    }
    // A declared size below 14 is taken as a header-only message with no body, rather than as an
    // underflowing length.
    const uint32 bodyLength = messageSize >= ICEProto::kHeaderSize ? messageSize - ICEProto::kHeaderSize : 0;
    if (bodyLength != 0)
    {
        // The body arrives chunk by chunk and the stream's room grows with
        // what arrives, never with the size the header claims: a header that
        // claims more than is sent costs no memory.
        UTF8String bodyErr;
        if (!SocketOps::readTCPStream(sock, bodyLength, timeoutMS, outStream, bodyErr))
        {
            outError.clear();
            outError << "Unable to read ICE body: \"" << bodyErr << "\".";
            return false;
        }
    }
    return true;
}

bool MurmurQueryNoICE::receiveICEValidation(int sock, time_msecs timeoutMS, UTF8String& outError)
{
    // A fresh stream, so the message starts at its read pointer, where validateICEMsgValidate
    // looks for the type byte.
    ByteStream msgValidate;
    UTF8String msgValidateErr;
    if (!readICEMessageFromTCPStream(sock, timeoutMS, msgValidate, msgValidateErr))
    {
        outError.clear();
        outError << "Unable to validate ICE validation. Error: " << msgValidateErr;
        return false;
    }
    if (!validateICEMsgValidate(msgValidate))
    {
        outError = "Unable to interpret ICE validation.";
        return false;
    }
    return true;
}

bool MurmurQueryNoICE::validateICEMsgValidate(const ByteStream& stream)
{
    // The type byte is at offset 8, so at least nine bytes are needed; only the type is checked
    // here, the rest of the header having been checked on reading.
    if (stream.getLength() <= kMessageTypeOffset)
        return false;
    return stream.getReadPtr()[kMessageTypeOffset] == ICEProto::HeaderMessageTypeValidateConnection;
}

bool MurmurQueryNoICE::validateICEMsgReplySuccess(const ByteStream& stream)
{
    // Status 0 is a successful reply, 1 a user exception; any other status makes both checks
    // false.
    return isReplyWithStatus(stream, 0);
}

bool MurmurQueryNoICE::validateICEMsgReplyException(const ByteStream& stream)
{
    return isReplyWithStatus(stream, 1);
}

bool MurmurQueryNoICE::findICEReplyData(const ByteStream& stream, const byte*& outDataPtr, uint32& outDataLen)
{
    // Out values are cleared first, so a failed call leaves a null pointer and zero length.
    outDataPtr = 0;
    outDataLen = 0;
    if (stream.getLength() < ICEProto::kReplyHeadSize)
        return false;
    const uint32 replyDataLen = getUInt32(stream.getReadPtr() + kReplyDataLenOffset);
    // The pointer lands just after the four size bytes, on the encapsulation's two encoding bytes,
    // so the length is the declared size less four: a declared 10 gives 6, two encoding bytes and
    // four result bytes. Sizes below 4 give an empty span.
    const uint32 dataLen = replyDataLen < 4 ? 0 : replyDataLen - 4;
    // The stream is at least 23 bytes long here, so the subtraction does not wrap; a span that
    // runs past the received bytes is refused.
    if (dataLen > stream.getLength() - ICEProto::kReplyHeadSize)
        return false;
    outDataPtr = stream.getReadPtr() + ICEProto::kReplyHeadSize;
    outDataLen = dataLen;
    return true;
}

// ---- primitive decoders ----

namespace
{

// Takes `count` bytes off the cursor: a pointer to them, or null (and the
// flag cleared) when fewer are left. Nothing happens once the flag is false.
const byte* take(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, uint32 count)
{
    // Once a read fails, every later call returns null without moving the cursor, so a decoder can
    // chain reads and check the flag once at the end.
    if (!inOutReadOK)
        return 0;
    if (inOutBytesRemain < count)
    {
        inOutReadOK = false;
        return 0;
    }
    const byte* taken = inOutReadPtr;
    inOutReadPtr += count;
    inOutBytesRemain -= count;
    return taken;
}

}

void MurmurQueryNoICE::desBytes(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, uint32 count)
{
    // Skips bytes without looking at them; the flag still clears when fewer remain.
    take(inOutReadOK, inOutReadPtr, inOutBytesRemain, count);
}

void MurmurQueryNoICE::desICEInt(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, int* outVal)
{
    // The four bytes are read unsigned and reinterpreted as signed: FF FF FF FF gives -1.
    const byte* bytes = take(inOutReadOK, inOutReadPtr, inOutBytesRemain, 4);
    if (bytes != 0 && outVal != 0)
        *outVal = static_cast<int>(static_cast<int32>(getUInt32(bytes)));
}

void MurmurQueryNoICE::desICEShort(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                   int* outVal)
{
    // Two bytes, low first, sign-extended: FE FF gives -2.
    const byte* bytes = take(inOutReadOK, inOutReadPtr, inOutBytesRemain, 2);
    if (bytes != 0 && outVal != 0)
        *outVal = static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

void MurmurQueryNoICE::desICESize(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain, int* outVal)
{
    // A first byte below 255 is the size itself; 255 means a four-byte int follows, which
    // desICEInt reads as signed, so FF 00 00 00 80 yields a negative size.
    const byte* first = take(inOutReadOK, inOutReadPtr, inOutBytesRemain, 1);
    if (first == 0)
        return;
    if (*first != 255)
    {
        if (outVal != 0)
            *outVal = *first;
        return;
    }
    desICEInt(inOutReadOK, inOutReadPtr, inOutBytesRemain, outVal);
}

void MurmurQueryNoICE::desICEBool(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                  bool* outVal)
{
    const byte* bytes = take(inOutReadOK, inOutReadPtr, inOutBytesRemain, 1);
    if (bytes != 0 && outVal != 0)
        *outVal = *bytes != 0;
}

void MurmurQueryNoICE::desICEFloat(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                   float* outVal)
{
    const byte* bytes = take(inOutReadOK, inOutReadPtr, inOutBytesRemain, 4);
    if (bytes != 0 && outVal != 0)
    {
        uint32 bits = getUInt32(bytes);
        memcpy(outVal, &bits, 4);
    }
}

void MurmurQueryNoICE::desICEString(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                    UTF8String* outVal)
{
    if (!inOutReadOK)
        return;
    // An empty remainder clears the flag before the size is read.
    if (inOutBytesRemain < 1)
    {
        inOutReadOK = false;
        return;
    }
    int size = 0;
    desICESize(inOutReadOK, inOutReadPtr, inOutBytesRemain, &size);
    if (!inOutReadOK)
        return;
    // A negative size, taken as unsigned, exceeds anything left.
    const byte* bytes = take(inOutReadOK, inOutReadPtr, inOutBytesRemain, static_cast<uint32>(size));
    if (bytes != 0 && outVal != 0)
        outVal->append(reinterpret_cast<const char*>(bytes), static_cast<uint32>(size));
}

void MurmurQueryNoICE::desICEIntList(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                     ICEProto::IntList* outVal)
{
    int count = 0;
    desICESize(inOutReadOK, inOutReadPtr, inOutBytesRemain, &count);
    // A negative or zero count reads nothing; the loop stops at the first failed element, and
    // elements decoded before it stay in the list.
    for (int i = 0; inOutReadOK && i < count; ++i)
    {
        int element = 0;
        desICEInt(inOutReadOK, inOutReadPtr, inOutBytesRemain, &element);
        if (inOutReadOK && outVal != 0)
            outVal->push_back(element);
    }
}

void MurmurQueryNoICE::desICENetAddress(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                        ICEProto::ByteList* outVal)
{
    int count = 0;
    desICESize(inOutReadOK, inOutReadPtr, inOutBytesRemain, &count);
    for (int i = 0; inOutReadOK && i < count; ++i)
    {
        // The address is a byte sequence read one byte at a time; each byte taken is pushed to the
        // list.
        const byte* element = take(inOutReadOK, inOutReadPtr, inOutBytesRemain, 1);
        if (element != 0 && outVal != 0)
            outVal->push_back(*element);
    }
}

void MurmurQueryNoICE::desICEStringMap(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                       ICEProto::StringMap* outVal)
{
    int count = 0;
    desICESize(inOutReadOK, inOutReadPtr, inOutBytesRemain, &count);
    // Key and value are both read before the entry is stored; a repeated key replaces the earlier
    // value.
    for (int i = 0; inOutReadOK && i < count; ++i)
    {
        UTF8String key;
        UTF8String value;
        desICEString(inOutReadOK, inOutReadPtr, inOutBytesRemain, &key);
        desICEString(inOutReadOK, inOutReadPtr, inOutBytesRemain, &value);
        if (inOutReadOK && outVal != 0)
            (*outVal)[key] = value;
    }
}

// A proxy of encoding 1.0: the identity (name, category); a null proxy is an
// empty identity and nothing more. Then the facet (a sequence of at most one
// string), the mode byte, the secure flag, and the endpoints: a count, and
// per endpoint a short type and an encapsulation whose size (counting its own
// four bytes) says how far to skip. Without endpoints an adapter id follows.
void MurmurQueryNoICE::desICEProxy(bool& inOutReadOK, const byte*& inOutReadPtr, uint32& inOutBytesRemain,
                                   Server* outVal)
{
    UTF8String name;
    UTF8String category;
    desICEString(inOutReadOK, inOutReadPtr, inOutBytesRemain, &name);
    desICEString(inOutReadOK, inOutReadPtr, inOutBytesRemain, &category);
    if (!inOutReadOK)
        return;
    // Name and category reach outVal before the rest of the proxy is read, so they are set even if
    // a later field fails.
    if (outVal != 0)
    {
        outVal->name = name;
        outVal->category = category;
    }
    // An empty name is a null proxy: nothing else follows it on the wire.
    if (name.empty())
        return;

    int facetCount = 0;
    desICESize(inOutReadOK, inOutReadPtr, inOutBytesRemain, &facetCount);
    // Facet strings are read and discarded.
    for (int i = 0; inOutReadOK && i < facetCount; ++i)
        desICEString(inOutReadOK, inOutReadPtr, inOutBytesRemain, 0);
    desBytes(inOutReadOK, inOutReadPtr, inOutBytesRemain, 1);   // mode
    desICEBool(inOutReadOK, inOutReadPtr, inOutBytesRemain, 0); // secure

    int endpointCount = 0;
    desICESize(inOutReadOK, inOutReadPtr, inOutBytesRemain, &endpointCount);
    for (int i = 0; inOutReadOK && i < endpointCount; ++i)
    {
        desICEShort(inOutReadOK, inOutReadPtr, inOutBytesRemain, 0);
        int encapsSize = 0;
        desICEInt(inOutReadOK, inOutReadPtr, inOutBytesRemain, &encapsSize);
        // An encapsulation holds at least its four size bytes and two encoding bytes, so a size
        // below 6 fails; otherwise the size less four is skipped, so 20 skips 16. With the flag
        // false desBytes takes nothing, so the count from a refused size is never used.
        if (inOutReadOK && encapsSize < 6)
            inOutReadOK = false;
        desBytes(inOutReadOK, inOutReadPtr, inOutBytesRemain, static_cast<uint32>(encapsSize) - 4);
    }
    // With no endpoints (a zero or negative count) the adapter id string is read and discarded,
    // leaving the cursor after the whole proxy.
    if (inOutReadOK && endpointCount <= 0)
        desICEString(inOutReadOK, inOutReadPtr, inOutBytesRemain, 0);
}
