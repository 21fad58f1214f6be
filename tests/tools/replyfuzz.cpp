// Test tool: feeds replies captured from a real Murmur to the reply decoders
// of the engine of our own, cut short and corrupted, to show that the
// decoders never read past what they are given and never accept less than a
// whole reply.
//
//   replyfuzz OPERATION=FILE...
//
// OPERATION is getVersion, getBootedServers, getDefaultConf, getAllConf,
// getChannels or getUsers; FILE holds one whole reply message (header
// included) as Murmur sent it. The user decoder is given the version that the
// getVersion reply among the arguments decodes to (1.2.4 without one).
//
// For each reply, with every message held in a buffer of exactly its own
// size (so that AddressSanitizer sees any read past the end):
//   - the whole reply decodes (true);
//   - every prefix, with messageSize and replyDataLen as captured, is
//     refused (false);
//   - every prefix, with messageSize and replyDataLen patched to the prefix,
//     is refused while it is shorter than the values the decoder reads, and
//     accepted with the same result from there on (only the version reply
//     has bytes the decoder does not read: the version text);
//   - after a refusal the output holds no more than the whole reply's: the
//     first entries of a list, some pairs of a map, some version components;
//   - every byte replaced by each of a few values, and every offset
//     overwritten with an Ice size escape (the byte 255 and a 32-bit count
//     that is huge, negative or the most negative) decodes without a crash,
//     within the bytes given.
// One line per reply ("OPERATION: N bytes, E entries, C cases"), one line per
// fault (at most 10 per reply). Exit status 0 without faults, 1 with faults,
// 2 on a usage or file error.
#include "kitchensink.h"
#include "murmurquerynoice.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

typedef std::vector<std::string> Entries;

struct Reply
{
    std::string operation;
    std::string path;
    std::vector<byte> bytes;
};

struct Outcome
{
    bool ok;
    Entries entries;
};

std::string num(int val)
{
    return KitchenSink::int32ToString(val);
}

std::string floatBits(float val)
{
    uint32 bits = 0;
    memcpy(&bits, &val, 4);
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%08x", bits);
    return buffer;
}

// One field separator that no field of these replies holds.
const char kSep = '\x1F';

Entries confEntries(const MurmurQuery::ConfigMap& conf)
{
    Entries out;
    for (MurmurQuery::ConfigMap::const_iterator it = conf.begin(); it != conf.end(); ++it)
        out.push_back(it->first + kSep + it->second);
    return out;
}

bool knownOperation(const std::string& op)
{
    return op == "getVersion" || op == "getBootedServers" || op == "getDefaultConf" || op == "getAllConf" ||
           op == "getChannels" || op == "getUsers";
}

// Runs the operation's decoder on `bytes` (copied into a stream of exactly
// that size) and renders its output as entries.
Outcome decode(const std::string& op, const std::vector<byte>& bytes, const MurmurQuery::VersionTriplets& version)
{
    ByteStream stream;
    if (!bytes.empty())
        stream.pushBytesBack(&bytes[0], static_cast<uint32>(bytes.size()));

    Outcome out;
    if (op == "getVersion")
    {
        MurmurQuery::VersionTriplets triplets;
        out.ok = MurmurQueryNoICE::desICEGetVersionReply(stream, triplets);
        out.entries.push_back(num(triplets.v1));
        out.entries.push_back(num(triplets.v2));
        out.entries.push_back(num(triplets.v3));
    }
    else if (op == "getBootedServers")
    {
        MurmurQuery::ServerList servers;
        out.ok = MurmurQueryNoICE::desICEGetBootedServersReply(stream, servers);
        for (MurmurQuery::ServerList::const_iterator it = servers.begin(); it != servers.end(); ++it)
            out.entries.push_back(it->name + kSep + it->category);
    }
    else if (op == "getDefaultConf" || op == "getAllConf")
    {
        MurmurQuery::ConfigMap conf;
        out.ok = op == "getDefaultConf" ? MurmurQueryNoICE::desICEGetDefaultConfReply(stream, conf)
                                        : MurmurQueryNoICE::desICEGetAllConfReply(stream, conf);
        out.entries = confEntries(conf);
    }
    else if (op == "getChannels")
    {
        MurmurQuery::ChannelList channels;
        out.ok = MurmurQueryNoICE::desICEGetChannelsReply(stream, channels);
        for (MurmurQuery::ChannelList::const_iterator c = channels.begin(); c != channels.end(); ++c)
            out.entries.push_back(num(c->id) + kSep + c->name + kSep + num(c->parent) + kSep + c->description +
                                  kSep + num(c->temporary) + kSep + num(c->position));
    }
    else
    {
        MurmurQuery::UserList users;
        out.ok = MurmurQueryNoICE::desICEGetUsersReply(stream, users, version);
        for (MurmurQuery::UserList::const_iterator u = users.begin(); u != users.end(); ++u)
            out.entries.push_back(
                num(u->session) + kSep + num(u->userid) + kSep + num(u->mute) + num(u->deaf) + num(u->suppress) +
                num(u->prioritySpeaker) + num(u->selfMute) + num(u->selfDeaf) + num(u->recording) + kSep +
                num(u->channel) + kSep + u->name + kSep + num(u->onlinesecs) + kSep + num(u->bytespersec) + kSep +
                num(u->version) + kSep + u->release + kSep + u->os + kSep + u->osversion + kSep + u->identity +
                kSep + u->context + kSep + u->comment + kSep + num(u->tcponly) + kSep + num(u->idlesecs) + kSep +
                floatBits(u->tcpPing) + kSep + floatBits(u->udpPing));
    }
    return out;
}

void putUInt32(std::vector<byte>& bytes, size_t offset, uint32 val)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<byte>((val >> (8 * i)) & 0xFF);
}

uint32 getUInt32(const std::vector<byte>& bytes, size_t offset)
{
    uint32 val = 0;
    for (int i = 3; i >= 0; --i)
        val = (val << 8) | bytes[offset + i];
    return val;
}

const size_t kMessageSizeOffset = 10;
const size_t kReplyDataLenOffset = 19;
const size_t kReplyHeadSize = 23;

class Checker
{
public:
    Checker(const Reply& reply, const MurmurQuery::VersionTriplets& version)
        : reply(reply), version(version), cases(0), faults(0)
    {
    }

    int run();

private:
    void fault(const std::string& text)
    {
        ++faults;
        if (faults <= 10)
            fprintf(stdout, "FAULT %s (%s): %s\n", reply.operation.c_str(), reply.path.c_str(), text.c_str());
    }

    // After a refusal the output holds part of the whole reply's output.
    bool isPartOfFull(const Entries& got) const;
    void checkTruncations();
    void checkCorruptions();

    const Reply& reply;
    const MurmurQuery::VersionTriplets& version;
    Outcome full;
    unsigned cases;
    unsigned faults;
};

bool Checker::isPartOfFull(const Entries& got) const
{
    const std::string& op = reply.operation;
    if (op == "getVersion")
    {
        const char* defaults[3] = {"1", "2", "4"};
        for (size_t i = 0; i < 3; ++i)
        {
            if (got[i] != full.entries[i] && got[i] != defaults[i])
                return false;
        }
        return true;
    }
    if (got.size() > full.entries.size())
        return false;
    if (op == "getDefaultConf" || op == "getAllConf")
    {
        // A map: the pairs decoded so far, in key order.
        size_t at = 0;
        for (size_t i = 0; i < got.size(); ++i)
        {
            while (at < full.entries.size() && full.entries[at] != got[i])
                ++at;
            if (at == full.entries.size())
                return false;
        }
        return true;
    }
    for (size_t i = 0; i < got.size(); ++i)
    {
        if (got[i] != full.entries[i])
            return false;
    }
    return true;
}

void Checker::checkTruncations()
{
    const std::vector<byte>& bytes = reply.bytes;
    const size_t size = bytes.size();
    // The shortest prefix that decodes once its lengths are patched: the
    // whole reply, except for a version reply, whose text is not read.
    const size_t needed = reply.operation == "getVersion" ? kReplyHeadSize + 2 + 12 : size;

    for (size_t len = 0; len < size; ++len)
    {
        std::vector<byte> cut(bytes.begin(), bytes.begin() + len);
        ++cases;
        Outcome asCaptured = decode(reply.operation, cut, version);
        if (asCaptured.ok)
            fault("prefix of " + num(static_cast<int>(len)) + " bytes with the captured lengths accepted");
        else if (!isPartOfFull(asCaptured.entries))
            fault("prefix of " + num(static_cast<int>(len)) + " bytes with the captured lengths: output not part "
                  "of the whole reply's");

        if (len >= kMessageSizeOffset + 4)
            putUInt32(cut, kMessageSizeOffset, static_cast<uint32>(len));
        if (len >= kReplyHeadSize)
            putUInt32(cut, kReplyDataLenOffset, static_cast<uint32>(len - kReplyDataLenOffset));
        ++cases;
        Outcome patched = decode(reply.operation, cut, version);
        const std::string what = "prefix of " + num(static_cast<int>(len)) + " bytes with patched lengths";
        if (len < needed && patched.ok)
            fault(what + " accepted");
        else if (len >= needed && (!patched.ok || patched.entries != full.entries))
            fault(what + " not decoded as the whole reply");
        else if (!patched.ok && !isPartOfFull(patched.entries))
            fault(what + ": output not part of the whole reply's");
    }
}

void Checker::checkCorruptions()
{
    const std::vector<byte>& bytes = reply.bytes;
    const byte values[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
    const uint32 escapes[] = {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0x00010000u};
    for (size_t at = 0; at < bytes.size(); ++at)
    {
        std::vector<byte> changed(bytes);
        for (size_t v = 0; v < sizeof(values); ++v)
        {
            changed[at] = values[v];
            ++cases;
            decode(reply.operation, changed, version);
        }
        changed[at] = static_cast<byte>(bytes[at] ^ 0x55);
        ++cases;
        decode(reply.operation, changed, version);

        if (at + 5 <= bytes.size())
        {
            changed = bytes;
            changed[at] = 0xFF;
            for (size_t e = 0; e < sizeof(escapes) / sizeof(escapes[0]); ++e)
            {
                putUInt32(changed, at + 1, escapes[e]);
                ++cases;
                decode(reply.operation, changed, version);
            }
        }
    }
}

int Checker::run()
{
    const std::vector<byte>& bytes = reply.bytes;
    if (bytes.size() < kReplyHeadSize || getUInt32(bytes, kMessageSizeOffset) != bytes.size() ||
        getUInt32(bytes, kReplyDataLenOffset) != bytes.size() - kReplyDataLenOffset)
    {
        fault("not one whole reply as captured (size " + num(static_cast<int>(bytes.size())) + ")");
        return 1;
    }
    full = decode(reply.operation, bytes, version);
    ++cases;
    if (!full.ok)
    {
        fault("the whole reply is not decoded");
        return 1;
    }
    checkTruncations();
    checkCorruptions();
    fprintf(stdout, "%s: %d bytes, %d entries, %u cases\n", reply.operation.c_str(), static_cast<int>(bytes.size()),
            static_cast<int>(full.entries.size()), cases);
    if (faults > 10)
        fprintf(stdout, "FAULT %s (%s): %u faults in all\n", reply.operation.c_str(), reply.path.c_str(), faults);
    return faults == 0 ? 0 : 1;
}

bool readFile(const std::string& path, std::vector<byte>& out)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == 0)
        return false;
    byte buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0)
        out.insert(out.end(), buffer, buffer + got);
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Reply> replies;
    for (int i = 1; i < argc; ++i)
    {
        const char* eq = strchr(argv[i], '=');
        Reply reply;
        if (eq != 0)
        {
            reply.operation.assign(argv[i], static_cast<size_t>(eq - argv[i]));
            reply.path = eq + 1;
        }
        if (eq == 0 || !knownOperation(reply.operation))
        {
            fputs("usage: replyfuzz OPERATION=FILE...\n", stderr);
            return 2;
        }
        if (!readFile(reply.path, reply.bytes))
        {
            fprintf(stderr, "replyfuzz: cannot read %s\n", reply.path.c_str());
            return 2;
        }
        replies.push_back(reply);
    }
    if (replies.empty())
    {
        fputs("usage: replyfuzz OPERATION=FILE...\n", stderr);
        return 2;
    }

    MurmurQuery::VersionTriplets version;
    for (size_t i = 0; i < replies.size(); ++i)
    {
        if (replies[i].operation == "getVersion" && !replies[i].bytes.empty())
        {
            ByteStream stream;
            stream.pushBytesBack(&replies[i].bytes[0], static_cast<uint32>(replies[i].bytes.size()));
            MurmurQueryNoICE::desICEGetVersionReply(stream, version);
        }
    }

    int status = 0;
    for (size_t i = 0; i < replies.size(); ++i)
    {
        Checker checker(replies[i], version);
        if (checker.run() != 0)
            status = 1;
    }
    return status;
}
