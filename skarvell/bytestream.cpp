/*
 * Keeps one heap block that is taken and grown only through reallocHook and released with free,
 * with streamLen bytes in use out of bufferLen and streamLen never above bufferLen. Appends grow
 * the block to exactly the new length. Popping from the front shifts the rest down and never
 * shrinks the block. Copies allocate a fresh block of the source's length.
 */
#include "bytestream.h"

#include <stdlib.h>
#include <string.h>

ByteStream::Reallocator ByteStream::reallocHook = realloc;

ByteStream::ByteStream()
{
    // Sets the fields without freeing anything, since they hold no block yet; hardClear here would
    // free an uninitialised pointer.
    softClear();
}

ByteStream::ByteStream(const ByteStream& copy)
{
    // Zeroed first because copyRef starts with hardClear, which must not free an uninitialised
    // pointer.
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
    // Keeps the block, so refilling the stream up to its old size needs no new allocation.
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

// A failed allocation leaves the stream as it was, and says so.
bool ByteStream::reserve(uint32 count)
{
    if (bufferLen >= count)
        return true;
    byte* block = static_cast<byte*>(reallocHook(bufferPtr, count));
    if (block == 0)
        return false;
    bufferPtr = block;
    bufferLen = count;
    return true;
}

bool ByteStream::pushBytesBack(const byte* bytes, uint32 count)
{
    if (count == 0)
        return true;
    if (bytes == 0)
        return false;
    // The length is a uint32: a count that would carry it past 32 bits finds
    // no block, as if the heap had refused.
    if (count > 0xFFFFFFFFu - streamLen)
        return false;
    if (!reserve(streamLen + count))
        return false;
    memcpy(bufferPtr + streamLen, bytes, count);
    streamLen += count;
    return true;
}

bool ByteStream::pushBytesBack(const char* bytes, uint32 count)
{
    return pushBytesBack(reinterpret_cast<const byte*>(bytes), count);
}

bool ByteStream::pushByteBack(byte val)
{
    return pushBytesBack(&val, 1);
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
    // memmove because the source and destination ranges overlap whenever more than count bytes
    // remain.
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
    // If the block cannot be had, the copy is left empty instead of reporting a failure.
    reserve(copy.streamLen);
    if (bufferPtr == 0)
        return;
    memcpy(bufferPtr, copy.bufferPtr, copy.streamLen);
    streamLen = copy.streamLen;
}
