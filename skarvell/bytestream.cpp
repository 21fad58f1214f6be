#include "bytestream.h"

#include <stdlib.h>
#include <string.h>

ByteStream::ByteStream()
{
    softClear();
}

ByteStream::ByteStream(const ByteStream& copy)
{
    softClear();
    copyRef(copy);
}

ByteStream::~ByteStream()
{
    hardClear();
}

ByteStream& ByteStream::operator=(const ByteStream& copy)
{
    if (this != &copy)
    {
        hardClear();
        copyRef(copy);
    }
    return *this;
}

void ByteStream::clear()
{
    hardClear();
}

void ByteStream::clearLen()
{
    streamLen = 0;
}

const byte* ByteStream::getReadPtr() const
{
    return bufferPtr;
}

uint32 ByteStream::getLength() const
{
    return streamLen;
}

// A failed allocation leaves the stream as it was: the bytes are dropped
// rather than written through a null block.
void ByteStream::reserve(uint32 count)
{
    if (bufferPtr == 0)
    {
        if (count == 0)
            return;
        byte* block = static_cast<byte*>(malloc(count));
        if (block == 0)
            return;
        bufferPtr = block;
        bufferLen = count;
        streamLen = 0;
        return;
    }
    if (bufferLen >= count)
        return;
    byte* block = static_cast<byte*>(realloc(bufferPtr, count));
    if (block == 0)
        return;
    bufferPtr = block;
    bufferLen = count;
}

void ByteStream::pushBytesBack(const byte* bytes, uint32 count)
{
    if (bytes == 0 || count == 0)
        return;
    if (bufferPtr == 0)
        reserve(count);
    else if (bufferLen - streamLen < count)
    {
        uint64 wanted = static_cast<uint64>(streamLen) + count;
        if (wanted > 0xFFFFFFFFu)
            return;
        reserve(static_cast<uint32>(wanted));
    }
    if (bufferPtr == 0 || bufferLen - streamLen < count)
        return;
    memcpy(bufferPtr + streamLen, bytes, count);
    streamLen += count;
}

void ByteStream::pushBytesBack(const char* bytes, uint32 count)
{
    pushBytesBack(reinterpret_cast<const byte*>(bytes), count);
}

void ByteStream::pushByteBack(byte val)
{
    pushBytesBack(&val, 1);
}

void ByteStream::popBytesFront(uint32 count)
{
    if (count == 0 || streamLen == 0)
        return;
    if (count >= streamLen)
    {
        streamLen = 0;
        return;
    }
    memmove(bufferPtr, bufferPtr + count, streamLen - count);
    streamLen -= count;
}

void ByteStream::softClear()
{
    bufferPtr = 0;
    bufferLen = 0;
    streamLen = 0;
}

void ByteStream::hardClear()
{
    if (bufferPtr != 0)
        free(bufferPtr);
    softClear();
}

void ByteStream::copyRef(const ByteStream& copy)
{
    hardClear();
    if (copy.streamLen == 0)
        return;
    reserve(copy.streamLen);
    if (bufferPtr == 0)
        return;
    memcpy(bufferPtr, copy.bufferPtr, copy.streamLen);
    streamLen = copy.streamLen;
}
