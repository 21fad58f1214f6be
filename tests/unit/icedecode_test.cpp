// The decoders of the engine of our own: the primitive Ice decoders on one
// cursor, the proxy decoder, and the reply decoders of every Murmur
// operation, including the user record by server version, every truncation
// of realistic replies and every single-byte corruption of them. Each input
// lies in a block of exactly its size, so the sanitizer build reports any
// read past it.
#include "fakeice.h"
#include "murmurquerynoice.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace fakeice;

// The decoders are called as static members through this name, with no object and no connection
// behind them.
typedef MurmurQueryNoICE Engine;
// Version triplets are both filled by the version reply decoder and passed to the users decoder to
// choose the record layout.
typedef MurmurQuery::VersionTriplets Version;

// ---- primitive decoders ----

namespace
{

// Selects which primitive decoder decode() runs. KBytes0 and KBytes2 both run desBytes and differ
// only in the count passed, 0 or 2, so one table row can check a zero-length skip and a two-byte
// skip.
enum Kind
{
    KSize,
    KInt,
    KBool,
    KFloat,
    KString,
    KIntList,
    KNetAddress,
    KStringMap,
    KBytes0,
    KBytes2
};

// The result of one decoder run. ok is the flag after the call, consumed is how far the cursor
// moved, and value is the output rendered as text so that rows can compare it.
struct Outcome
{
    bool ok;
    uint32 consumed;
    std::string value;   // what the output holds afterwards, as text
};

// Floats are compared by bit pattern rather than by value, so the NaN row and the -7.0f sentinel
// compare exactly; a NaN never equals itself under EXPECT_EQ.
std::string floatBits(float f)
{
    // memcpy copies the float's bits into an integer without breaking strict aliasing. For
    // example, the input bytes 00 00 48 41, read little-endian by the float decoder, leave the
    // bits 41480000.
    uint32 bits;
    memcpy(&bits, &f, 4);
    char text[16];
    // %08x zero-pads to eight hex digits, so every pattern has the same width; the 16-byte buffer
    // holds the eight digits and the terminator.
    snprintf(text, sizeof(text), "%08x", bits);
    return text;
}

// Runs one decoder on `input` with the flag as given, into an output that
// starts with a recognisable value (or into no output at all).
Outcome decode(Kind kind, const std::string& input, bool withOutput, bool flag = true)
{
    // The decoders read only through ptr and remain, and the stream stays untouched, so its start
    // and length remain the reference point for measuring consumption.
    const ByteStream stream = streamOf(input);
    const byte* ptr = stream.getReadPtr();
    // The decoders lower remain as they advance ptr, so consumed is the starting length minus what
    // is left.
    uint32 remain = stream.getLength();
    // Each output starts at a recognisable sentinel: 12345, true, -7.0f and "x". A row that
    // expects a sentinel shows that a failed or flag-stopped decode left the output alone. The "x"
    // also shows that the string decoder appends: 03 61 62 63 yields "xabc".
    int number = 12345;
    bool boolean = true;
    float real = -7.0f;
    UTF8String text = "x";
    ICEProto::IntList ints;
    ICEProto::ByteList bytes;
    ICEProto::StringMap map;
    std::string value;
    switch (kind)
    {
    case KSize:
        // A null output pointer asks the decoder to consume the bytes and discard them. value is
        // still read afterwards and then just holds the sentinel.
        Engine::desICESize(flag, ptr, remain, withOutput ? &number : 0);
        value = std::to_string(number);
        break;
    case KInt:
        Engine::desICEInt(flag, ptr, remain, withOutput ? &number : 0);
        value = std::to_string(number);
        break;
    case KBool:
        Engine::desICEBool(flag, ptr, remain, withOutput ? &boolean : 0);
        value = boolean ? "true" : "false";
        break;
    case KFloat:
        Engine::desICEFloat(flag, ptr, remain, withOutput ? &real : 0);
        value = floatBits(real);
        break;
    case KString:
        Engine::desICEString(flag, ptr, remain, withOutput ? &text : 0);
        value = text;
        break;
    case KIntList:
        Engine::desICEIntList(flag, ptr, remain, withOutput ? &ints : 0);
        // The list is joined with commas, and an empty list gives "", which matches rows where a
        // negative count decodes to nothing.
        for (ICEProto::IntList::const_iterator it = ints.begin(); it != ints.end(); ++it)
            value += (value.empty() ? "" : ",") + std::to_string(*it);
        break;
    case KNetAddress:
        Engine::desICENetAddress(flag, ptr, remain, withOutput ? &bytes : 0);
        for (ICEProto::ByteList::const_iterator it = bytes.begin(); it != bytes.end(); ++it)
            value += (value.empty() ? "" : ",") + std::to_string(*it);
        break;
    case KStringMap:
        Engine::desICEStringMap(flag, ptr, remain, withOutput ? &map : 0);
        // Entries come out in the container's iteration order. The row with b on the wire before a
        // expects "a=;b=1;", so the order is by key, not by wire position.
        for (ICEProto::StringMap::const_iterator it = map.begin(); it != map.end(); ++it)
            value += it->first + "=" + it->second + ";";
        break;
    case KBytes0:
    case KBytes2:
        // desBytes has no output, so value stays empty and only ok and consumed are checked for
        // these kinds.
        Engine::desBytes(flag, ptr, remain, kind == KBytes0 ? 0 : 2);
        break;
    }
    Outcome out;
    // The decoders report failure by clearing the flag passed by reference; they return nothing.
    out.ok = flag;
    out.consumed = stream.getLength() - remain;
    // This catches a decoder that moves the pointer and the remaining count by different amounts.
    EXPECT_EQ(stream.getReadPtr() + out.consumed, ptr) << "pointer and count disagree";
    out.value = value;
    return out;
}

}

// Each row runs three times: with an output, without one, and with the flag already false. A row
// that fails still fixes exactly how many bytes were consumed before the decoder gave up.
TEST(IceDecode, PrimitiveDecoders)
{
    struct Case
    {
        Kind kind;
        const char* hex;
        bool ok;
        uint32 consumed;
        std::string value;
    };
    // Sizes of 254 or less take one byte, and ff escapes to a four-byte little-endian size: ff 00
    // 01 00 00 gives 256, and ff ff ff ff ff stores -1. Fixed-width reads check all their bytes
    // first, so the three-byte int consumes 0, while a size escape that lacks four bytes has
    // already consumed its ff. A negative list count decodes as empty, with success. In the map, a
    // repeated key k keeps its later value, 2.
    const std::vector<Case> cases = {
        {KSize, "05", true, 1, "5"},
        {KSize, "fe", true, 1, "254"},
        {KSize, "00 99", true, 1, "0"},
        {KSize, "ff 00 01 00 00", true, 5, "256"},
        {KSize, "ff 05 00 00 00", true, 5, "5"},
        {KSize, "ff ff ff ff ff", true, 5, "-1"},
        {KSize, "ff 01 02 03", false, 1, "12345"},
        {KSize, "", false, 0, "12345"},
        {KInt, "78 56 34 12", true, 4, "305419896"},
        {KInt, "fe ff ff ff 00", true, 4, "-2"},
        {KInt, "01 02 03", false, 0, "12345"},
        {KInt, "", false, 0, "12345"},
        {KBool, "00", true, 1, "false"},
        {KBool, "02", true, 1, "true"},
        {KBool, "", false, 0, "true"},
        {KFloat, "00 00 48 41", true, 4, "41480000"},
        {KFloat, "01 00 80 7f", true, 4, "7f800001"},   // a signalling NaN, bit for bit
        {KFloat, "00 00 80", false, 0, floatBits(-7.0f)},
        {KFloat, "", false, 0, floatBits(-7.0f)},
        {KString, "03 61 62 63", true, 4, "xabc"},
        {KString, "ff 03 00 00 00 61 62 63", true, 8, "xabc"},
        {KString, "00 61", true, 1, "x"},
        {KString, "05 61 62", false, 1, "x"},
        {KString, "ff ff ff ff ff 61", false, 5, "x"},
        {KString, "ff 00 00 00 80 61", false, 5, "x"},
        {KString, "ff 01 00", false, 1, "x"},
        {KString, "", false, 0, "x"},
        {KIntList, "02 01 00 00 00 02 00 00 00", true, 9, "1,2"},
        {KIntList, "02 01 00 00 00 02 00", false, 5, "1"},
        {KIntList, "ff ff ff ff ff 01", true, 5, ""},
        {KIntList, "00", true, 1, ""},
        {KIntList, "", false, 0, ""},
        {KNetAddress, "03 0a 00 01", true, 4, "10,0,1"},
        {KNetAddress, "03 0a", false, 2, "10"},
        {KNetAddress, "ff ff ff ff ff", true, 5, ""},
        {KNetAddress, "", false, 0, ""},
        {KStringMap, "02 01 6b 01 31 01 6b 01 32", true, 9, "k=2;"},
        {KStringMap, "02 01 62 01 31 01 61 00", true, 8, "a=;b=1;"},
        {KStringMap, "02 01 61 01 31 01 62", false, 7, "a=1;"},
        {KStringMap, "ff ff ff ff ff", true, 5, ""},
        {KStringMap, "00", true, 1, ""},
        {KStringMap, "", false, 0, ""},
        {KBytes0, "", true, 0, ""},
        {KBytes2, "aa", false, 0, ""},
        {KBytes2, "aa bb cc", true, 2, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        // fromHex turns the spaced hex of a row into raw bytes, which decode() then places in a
        // block of exactly that size.
        const std::string input = fromHex(c.hex);
        const Outcome out = decode(c.kind, input, true);
        EXPECT_EQ(c.ok, out.ok) << "case " << i << ": " << c.hex;
        EXPECT_EQ(c.consumed, out.consumed) << "case " << i << ": " << c.hex;
        EXPECT_EQ(c.value, out.value) << "case " << i << ": " << c.hex;

        // Without an output the same bytes are consumed and dropped.
        const Outcome dropped = decode(c.kind, input, false);
        // Only ok and consumed are compared here, since value holds the sentinel when there is no
        // output.
        EXPECT_EQ(c.ok, dropped.ok) << "case " << i << " without output";
        EXPECT_EQ(c.consumed, dropped.consumed) << "case " << i << " without output";

        // A flag that is already false stops everything.
        const Outcome stopped = decode(c.kind, input, true, false);
        // With the flag false on entry the decoder must read nothing and write nothing. Its value
        // must therefore equal that of decoding empty input, which is the sentinel, or empty text
        // for lists, maps and skips.
        EXPECT_FALSE(stopped.ok) << "case " << i;
        EXPECT_EQ(0u, stopped.consumed) << "case " << i << " with the flag false";
        EXPECT_EQ(decode(c.kind, "", true).value, stopped.value) << "case " << i << " with the flag false";
    }
}

// ---- proxies ----

namespace
{

// Passes a braced list through unchanged, so it reaches Wire::proxy as a typed vector of (endpoint
// type, body) pairs.
std::vector<std::pair<int, std::string> > endpoints(const std::vector<std::pair<int, std::string> >& list)
{
    return list;
}

std::pair<int, std::string> tcp(const std::string& host, int port)
{
    // Endpoint type 1 with a body built by Wire for this host and port, with 60000 as the third
    // argument.
    return std::make_pair(1, Wire::tcpEndpointBody(host, port, 60000));
}

std::string withEncapsSize(std::string proxyBytes, size_t offset, uint32 size)
{
    // Patches the 32-bit field at offset in a copy, so each bad-size case starts from the same
    // valid proxy.
    writeU32(proxyBytes, offset, size);
    return proxyBytes;
}

}

TEST(IceDecode, Proxies)
{
    // The second endpoint has type 3 and a body built for "::1" on port 7.
    const std::string twoEndpoints =
        Wire().proxy("1", "s", endpoints({tcp("127.0.0.1", 6502), std::make_pair(3, Wire::tcpEndpointBody("::1", 7))}));
    // Offset of the first endpoint's encapsulation size: name, category,
    // facet, mode, secure, count, type.
    const size_t sizeAt = 2 + 2 + 1 + 1 + 1 + 1 + 2;
    struct Case
    {
        const char* name;
        std::string bytes;
        bool ok;
        const char* identity;
    };
    // The bad encapsulation sizes are 5, 2^31 and 400 bytes, the last running past the data. The
    // cases also cover an encapsulation size of 4, an adapter id missing after the endpoint count,
    // and a proxy that ends after its name. A null proxy decodes with success and an empty
    // identity, which shows as "/".
    const std::vector<Case> cases = {
        {"one tcp endpoint", Wire().proxy("1", "s", endpoints({tcp("127.0.0.1", 6502)})), true, "1/s"},
        {"two endpoints", twoEndpoints, true, "1/s"},
        {"an opaque endpoint", Wire().proxy("7", "", endpoints({std::make_pair(99, std::string(40, 'o'))})), true, "7/"},
        {"adapter id", Wire().proxy("2", "", endpoints({}), "adapterX"), true, "2/"},
        {"facet, mode and secure", Wire().proxy("s3", "cat", endpoints({tcp("h", 1)}), "", {"fac", "more"}, 2, true),
         true, "s3/cat"},
        {"null proxy", Wire().nullProxy(), true, "/"},
        {"encapsulation size 5", withEncapsSize(twoEndpoints, sizeAt, 5), false, ""},
        {"encapsulation size 2^31", withEncapsSize(twoEndpoints, sizeAt, 0x80000000u), false, ""},
        {"encapsulation past the data", withEncapsSize(twoEndpoints, sizeAt, 400), false, ""},
        {"encapsulation size 4", Wire().str("1").str("").u8(0).u8(0).u8(0).size(1).i16(1).u32(4), false, ""},
        {"adapter id missing", Wire().str("2").str("").u8(0).u8(0).u8(0).u8(0), false, ""},
        {"no category", Wire().str("2"), false, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        // Bytes after the proxy must stay where they are.
        const ByteStream stream = streamOf(c.bytes + (c.ok ? "zz" : ""));
        bool ok = true;
        const byte* ptr = stream.getReadPtr();
        uint32 remain = stream.getLength();
        MurmurQuery::Server server;
        // The flag starts true, so a false result can only come from the decoder itself.
        Engine::desICEProxy(ok, ptr, remain, &server);
        EXPECT_EQ(c.ok, ok) << c.name;
        if (c.ok)
        {
            EXPECT_EQ(c.bytes.size(), stream.getLength() - remain) << c.name;
            // The identity is compared as name/category. The null proxy gives "/" and the
            // adapter-id proxy gives "2/".
            EXPECT_EQ(c.identity, server.name + "/" + server.category) << c.name;
        }
    }
}

// ---- reply decoders ----

namespace
{

// Wraps the values in a complete reply message with request id 9 and the given status; status 0 is
// the one the decoders accept.
ByteStream reply(const std::string& values, int status = 0)
{
    return streamOf(replyMessage(9, status, values));
}

// Joins user names with commas, so a whole list and its order compare as one string.
std::string names(const MurmurQuery::UserList& users)
{
    std::string text;
    for (MurmurQuery::UserList::const_iterator it = users.begin(); it != users.end(); ++it)
        text += (text.empty() ? "" : ",") + it->name;
    return text;
}

// Joins name/category pairs with commas; a null proxy contributes "/" in its position.
std::string identities(const MurmurQuery::ServerList& servers)
{
    std::string text;
    for (size_t i = 0; i < servers.size(); ++i)
        text += (i == 0 ? "" : ",") + servers[i].name + "/" + servers[i].category;
    return text;
}

}

// The reply carries three ints, major, minor and patch; anything after them is never read. On
// failure the triplet is reset to 1.2.4, and each field is then overwritten as it is read. So
// "ends after minor" gives 7.8.4, and "ends after major" gives 7.2.4.
TEST(IceDecode, VersionReplies)
{
    struct Case
    {
        const char* name;
        std::string values;
        bool ok;
        const char* version;
    };
    const std::vector<Case> cases = {
        {"with text", Wire().i32(1).i32(3).i32(0).str("1.3.0"), true, "1.3.0"},
        {"without text", Wire().i32(2).i32(0).i32(10), true, "2.0.10"},
        {"text never read", Wire().i32(-1).i32(0).i32(3).u8(0xff).u8(1), true, "-1.0.3"},
        {"ends after minor", Wire().i32(7).i32(8), false, "7.8.4"},
        {"ends inside patch", Wire().i32(7).i32(8).u8(9), false, "7.8.4"},
        {"ends after major", Wire().i32(7), false, "7.2.4"},
        {"no values", "", false, "1.2.4"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        // Starting from 9.9.9 makes the reset to 1.2.4 visible even when not one field decodes.
        Version version(9, 9, 9);
        EXPECT_EQ(cases[i].ok, Engine::desICEGetVersionReply(reply(cases[i].values), version)) << cases[i].name;
        EXPECT_EQ(cases[i].version, version.toString()) << cases[i].name;
    }
}

// Every decoder resets its output and refuses whatever is not a complete
// success reply; the values themselves would decode.
TEST(IceDecode, RefusedRepliesLeaveResetOutputs)
{
    // Each variant turns valid values into a message the decoders must refuse. The values alone
    // would decode, so only the envelope is at fault.
    struct Variant
    {
        const char* name;
        std::function<std::string(const std::string&)> make;
    };
    const std::vector<Variant> variants = {
        {"user exception", [](const std::string& v) { return replyMessage(9, 1, v); }},
        {"status 2", [](const std::string& v) { return replyMessage(9, 2, v); }},
        {"validate message", [](const std::string& v) {
             std::string m = replyMessage(9, 0, v);
             // Overwrites byte 8 of the header; the variant's name gives the result as a validate
             // message instead of a reply.
             m[8] = 3;
             return m;
         }},
        {"result size one past the message", [](const std::string& v) {
             std::string m = replyMessage(9, 0, v);
             // The 32-bit field at offset 19 is the result size. Adding one makes it claim a byte
             // more than the message holds.
             writeU32(m, 19, readU32(m, 19) + 1);
             return m;
         }},
        {"result size 2^32-1", [](const std::string& v) {
             std::string m = replyMessage(9, 0, v);
             writeU32(m, 19, 0xFFFFFFFFu);
             return m;
         }},
        {"message of 20 bytes", [](const std::string& v) { return replyMessage(9, 0, v).substr(0, 20); }},
    };
    const std::string versionValues = Wire().i32(1).i32(3).i32(0);
    const std::string confValues = Wire().stringMap(FakeMurmur::defaultConf());
    for (size_t i = 0; i < variants.size(); ++i)
    {
        const Variant& v = variants[i];
        Version version(9, 9, 9);
        EXPECT_FALSE(Engine::desICEGetVersionReply(streamOf(v.make(versionValues)), version)) << v.name;
        // Even a refused reply resets the version to 1.2.4, instead of leaving 9.9.9.
        EXPECT_EQ("1.2.4", version.toString()) << v.name;

        // Outputs start with two default entries, or with a "stale" key, so the checks below show
        // that the decoder empties them before refusing.
        MurmurQuery::ServerList servers(2);
        EXPECT_FALSE(Engine::desICEGetBootedServersReply(streamOf(v.make(Sample::bootedServers())), servers))
            << v.name;
        EXPECT_TRUE(servers.empty()) << v.name;

        MurmurQuery::ConfigMap conf;
        conf["stale"] = "1";
        EXPECT_FALSE(Engine::desICEGetDefaultConfReply(streamOf(v.make(confValues)), conf)) << v.name;
        EXPECT_TRUE(conf.empty()) << v.name;
        conf["stale"] = "1";
        EXPECT_FALSE(Engine::desICEGetAllConfReply(streamOf(v.make(confValues)), conf)) << v.name;
        EXPECT_TRUE(conf.empty()) << v.name;

        MurmurQuery::ChannelList channels(2);
        EXPECT_FALSE(Engine::desICEGetChannelsReply(streamOf(v.make(Sample::channels())), channels)) << v.name;
        EXPECT_TRUE(channels.empty()) << v.name;

        MurmurQuery::UserList users(2);
        // A default Version is enough here, because the envelope is refused before any user record
        // is read.
        EXPECT_FALSE(Engine::desICEGetUsersReply(streamOf(v.make(Sample::users(true, true))), users, Version()))
            << v.name;
        EXPECT_TRUE(users.empty()) << v.name;
    }
}

// The wire layout of a user depends on the server version. Fields written from 1.2.3 on, which
// include prioritySpeaker and recording, and the ping pair from 1.2.4 on, are read only when the
// given version reaches those thresholds. 1.2.10 counts as newer than 1.2.4, so the comparison is
// numeric, not textual; 0.9.99 counts as older than both thresholds.
TEST(IceDecode, UserRecordFollowsTheServerVersion)
{
    struct Case
    {
        Version version;
        bool from123, from124;
    };
    const Case cases[] = {
        {Version(1, 1, 9), false, false}, {Version(1, 2, 2), false, false}, {Version(1, 2, 3), true, false},
        {Version(1, 2, 4), true, true},   {Version(1, 2, 10), true, true},  {Version(1, 3, 0), true, true},
        {Version(2, 0, 0), true, true},   {Version(0, 9, 99), false, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const Case& c = cases[i];
        const std::string at = c.version.toString();
        MurmurQuery::UserList users;
        // Sample::users writes the optional groups as the flags say, and the decoder must pick the
        // same layout from the version alone.
        ASSERT_TRUE(Engine::desICEGetUsersReply(reply(Sample::users(c.from123, c.from124)), users, c.version)) << at;
        ASSERT_EQ("alice,bob,carol", names(users)) << at;
        int session = 1;
        for (MurmurQuery::UserList::const_iterator u = users.begin(); u != users.end(); ++u, ++session)
        {
            // The expected user is rebuilt from the same sample data, with the session and channel
            // taken from the decoded entry.
            MurmurQuery::User e = Sample::user(session, u->name, u->channel);
            EXPECT_EQ(session, u->session) << at;
            EXPECT_EQ(e.userid, u->userid) << at;
            EXPECT_EQ(e.mute, u->mute) << at;
            EXPECT_FALSE(u->deaf) << at;
            EXPECT_FALSE(u->suppress) << at;
            // When the 1.2.3 fields are absent, these stay false; when present, the sample sets
            // them true.
            EXPECT_EQ(c.from123, u->prioritySpeaker) << at;
            EXPECT_FALSE(u->selfMute) << at;
            EXPECT_TRUE(u->selfDeaf) << at;
            EXPECT_EQ(c.from123, u->recording) << at;
            EXPECT_EQ(e.onlinesecs, u->onlinesecs) << at;
            EXPECT_EQ(e.bytespersec, u->bytespersec) << at;
            EXPECT_EQ(e.version, u->version) << at;
            EXPECT_EQ(e.release, u->release) << at;
            EXPECT_EQ(e.os, u->os) << at;
            EXPECT_EQ(e.osversion, u->osversion) << at;
            EXPECT_EQ(e.identity, u->identity) << at;
            EXPECT_EQ(e.context, u->context) << at;
            EXPECT_EQ(e.comment, u->comment) << at;
            EXPECT_EQ(e.tcponly, u->tcponly) << at;
            EXPECT_EQ(e.idlesecs, u->idlesecs) << at;
            // On the wire udpPing comes first; each goes to its own field.
            EXPECT_EQ(c.from124 ? 1.5f * session : 0.0f, u->udpPing) << at;
            EXPECT_EQ(c.from124 ? 0.25f * session : 0.0f, u->tcpPing) << at;
        }
        // Sample::users places alice, bob and carol in channels 1, 0 and 4, in wire order.
        EXPECT_EQ("1,0,4", std::to_string(users.front().channel) + "," +
                               std::to_string((++users.begin())->channel) + "," + std::to_string(users.back().channel))
            << at;
    }

    // The third user cut short: false, and the two complete ones.
    Wire twoUsers;
    // The count claims three users but only two complete records follow, so the decoder must stop
    // inside or before the third.
    twoUsers.size(3)
        .user(1, Sample::user(1, "alice", 1), true, true)
        .user(2, Sample::user(2, "bob", 0), true, true);
    const std::string third = Wire().user(3, Sample::user(3, "carol", 4), true, true);
    // The loop cuts the third record at 0, 7, 14 bytes and so on. Every cut fails, yet the two
    // complete users are kept in the list.
    for (size_t cut = 0; cut < third.size(); cut += 7)
    {
        MurmurQuery::UserList users;
        EXPECT_FALSE(Engine::desICEGetUsersReply(reply(twoUsers.bytes() + third.substr(0, cut)), users, Version()));
        EXPECT_EQ("alice,bob", names(users)) << "third user cut at " << cut;
    }
}

// Channels decode in wire order, with each record's fields in place, whatever the ids are.
TEST(IceDecode, ChannelsConfigurationsAndEmptyMaps)
{
    MurmurQuery::ChannelList channels;
    ASSERT_TRUE(Engine::desICEGetChannelsReply(reply(Sample::channels()), channels));
    ASSERT_EQ(4u, channels.size());
    std::vector<MurmurQuery::Channel> got(channels.begin(), channels.end());
    EXPECT_EQ(0, got[0].id);
    EXPECT_EQ("Root", got[0].name);
    EXPECT_EQ(-1, got[0].parent);
    EXPECT_EQ("the root", got[0].description);
    EXPECT_EQ(3, got[1].id);   // wire order, not key order
    EXPECT_TRUE(got[1].temporary);
    EXPECT_EQ(9, got[1].position);
    EXPECT_EQ("Lobby", got[2].name);
    EXPECT_FALSE(got[2].temporary);
    EXPECT_EQ(2, got[2].position);
    EXPECT_EQ(1, got[3].parent);
    EXPECT_EQ("deep", got[3].description);

    // Links are passed over whatever their count.
    std::vector<int> manyLinks(300);
    for (int i = 0; i < 300; ++i)
        manyLinks[i] = i;
    // 300 links need the five-byte size escape, since one byte covers only up to 254. The channel
    // after them must still decode, with its position of -3.
    ASSERT_TRUE(Engine::desICEGetChannelsReply(
        reply(Wire()
                  .size(2)
                  .channel(5, Sample::channel(5, "linked", 0), manyLinks)
                  .channel(6, Sample::channel(6, "after", 5, -3))),
        channels));
    ASSERT_EQ(2u, channels.size());
    EXPECT_EQ("after", channels.back().name);
    EXPECT_EQ(-3, channels.back().position);

    // A repeated key keeps its second value; both operations decode alike.
    const std::string conf = Wire().size(3).str("port").str("1").str("host").str("h").str("port").str("2");
    MurmurQuery::ConfigMap defaults, all;
    ASSERT_TRUE(Engine::desICEGetDefaultConfReply(reply(conf), defaults));
    ASSERT_TRUE(Engine::desICEGetAllConfReply(reply(conf), all));
    EXPECT_EQ(2u, defaults.size());
    EXPECT_EQ("2", defaults["port"]);
    EXPECT_TRUE(defaults == all);

    // Count 0 everywhere: empty outputs and success.
    const ByteStream empty = reply(Wire().size(0));
    // The pre-filled outputs show that success with zero entries still clears what was there
    // before.
    MurmurQuery::ServerList servers(1);
    MurmurQuery::UserList users(1);
    channels.resize(1);
    defaults["stale"] = "1";
    EXPECT_TRUE(Engine::desICEGetBootedServersReply(empty, servers));
    EXPECT_TRUE(Engine::desICEGetChannelsReply(empty, channels));
    EXPECT_TRUE(Engine::desICEGetUsersReply(empty, users, Version()));
    EXPECT_TRUE(Engine::desICEGetDefaultConfReply(empty, defaults));
    EXPECT_TRUE(servers.empty() && channels.empty() && users.empty() && defaults.empty());
}

// Booted servers are a counted list of proxies. A failure keeps the servers that decoded before
// it: "second cut short" keeps 1/s, and a count of 3 with two entries keeps 1/s and 3/.
TEST(IceDecode, BootedServers)
{
    const std::string one = Wire().proxy("1", "s", endpoints({tcp("127.0.0.1", 6502)}));
    const std::string twoEndpoints =
        Wire().proxy("2", "s", endpoints({tcp("127.0.0.1", 6502), tcp("127.0.0.2", 7000)}));
    const std::string adapter = Wire().proxy("3", "", endpoints({}), "adapterX");
    const std::string null = Wire().nullProxy();
    struct Case
    {
        const char* name;
        std::string values;
        bool ok;
        const char* identities;
    };
    const std::vector<Case> cases = {
        {"one", Wire().size(1).raw(one), true, "1/s"},
        {"two, the first with two endpoints", Wire().size(2).raw(twoEndpoints).raw(one), true, "2/s,1/s"},
        {"adapter id, then endpoints", Wire().size(2).raw(adapter).raw(one), true, "3/,1/s"},
        {"a null proxy between", Wire().size(3).raw(one).raw(null).raw(adapter), true, "1/s,/,3/"},
        {"second cut short", Wire().size(2).raw(one).raw(twoEndpoints.substr(0, 30)), false, "1/s"},
        {"count beyond the entries", Wire().size(3).raw(one).raw(adapter), false, "1/s,3/"},
        // Written by the Ice runtime (3.7, encoding 1.0) for the proxies
        // "s/1 -t:tcp -h 127.0.0.1 -p 6502 -t 60000:tcp -h 127.0.0.2 -p 7000",
        // a null proxy, "s/2 @ adapterX" and "cat/s3 -f fac:tcp -h 127.0.0.1 -p 6502".
        {"from the Ice runtime",
         fromHex("0401310173000000020100190000000100093132372e302e302e316619000060ea0000000100190000000100093132"
                 "372e302e302e32581b000060ea0000000000013201730000000008616461707465725802733303636174010366616300"
                 "00010100190000000100093132372e302e302e316619000060ea000000"),
         true, "1/s,/,2/s,s3/cat"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        MurmurQuery::ServerList servers;
        EXPECT_EQ(cases[i].ok, Engine::desICEGetBootedServersReply(reply(cases[i].values), servers)) << cases[i].name;
        EXPECT_EQ(cases[i].identities, identities(servers)) << cases[i].name;
    }
}

// The byte builder of these tests against replies the Ice runtime (3.7,
// encoding 1.0, Murmur's Slice definitions) wrote for the same values.
TEST(IceDecode, HandBuiltRepliesMatchTheIceRuntime)
{
    // The description holds a two-byte UTF-8 sequence, and the comparison checks that it is
    // written as raw bytes within the string.
    MurmurQuery::Channel lobby = Sample::channel(1, "Lobby", 0, 5, "desc \xc3\xa9");
    const std::vector<int> lobbyLinks = {2, 3};
    const std::string channels = Wire()
                                     .size(3)
                                     .channel(0, Sample::channel(0, "Root", -1))
                                     .channel(1, lobby, lobbyLinks)
                                     .channel(2, Sample::channel(2, "AFK", 0, -1, "", true));
    // Request id 1 here and 2 for the users below; each whole message, header included, must match
    // the runtime bytes.
    EXPECT_EQ(fromHex("496365500100010002007100000001000000005e000000010003000000000000000004526f6f74ffffffff00"
                      "0000000000000100000001000000054c6f62627900000000020200000003000000076465736320c3a90005000000"
                      "02000000020000000341464b00000000000001ffffffff"),
              replyMessage(1, 0, channels));

    // Only the fields assigned below differ from the defaults; bob leaves most fields at their
    // defaults, including a zero udpPing.
    MurmurQuery::User alice, bob, carol;
    alice.session = 1;
    alice.userid = -1;
    alice.deaf = alice.prioritySpeaker = alice.selfMute = alice.recording = true;
    alice.channel = 1;
    alice.name = "alice";
    alice.onlinesecs = 100;
    alice.bytespersec = 2000;
    alice.version = 0x010304;
    alice.release = "1.3.4";
    alice.os = "Linux";
    alice.osversion = "6.1";
    alice.context = "ctx";
    alice.comment = "hi";
    alice.idlesecs = 7;
    alice.udpPing = 12.5f;
    alice.tcpPing = 3.25f;
    bob.session = 2;
    bob.userid = 5;
    bob.mute = bob.suppress = bob.selfDeaf = bob.tcponly = true;
    bob.name = "b\xc3\xb6" "b";
    bob.identity = "cert";
    bob.tcpPing = -1.0f;
    carol.session = 7;
    carol.channel = 2;
    carol.name = "carol";
    carol.onlinesecs = 3600;
    carol.bytespersec = 50;
    carol.version = 0x010205;
    carol.release = "1.2.5";
    carol.os = "Win";
    carol.osversion = "10";
    carol.idlesecs = 300;
    carol.udpPing = 1.0f;
    carol.tcpPing = 2.0f;
    const std::string users = Wire()
                                  .size(3)
                                  .user(1, alice, true, true, fromHex("00000000000000000000ffff7f000001"))
                                  .user(2, bob, true, true)
                                  .user(7, carol, true, true, fromHex("0a000001"));
    EXPECT_EQ(
        fromHex("49636550010001000200040100000200000000f10000000100030100000001000000ffffffff000100010100010100"
                "000005616c69636564000000d00700000403010005312e332e34054c696e757803362e3100036374780268691000000000"
                "000000000000ffff7f0000010007000000000048410000504002000000020000000500000001000100000100000000000462"
                "c3b6620000000000000000000000000000000463657274000000010000000000000000000080bf070000000700000000000000"
                "0000000000000002000000056361726f6c100e0000320000000502010005312e322e350357696e023130000000040a00000100"
                "2c0100000000803f00000040"),
        replyMessage(2, 0, users));
}

// ---- every truncation and every single-byte corruption ----

namespace
{

// A realistic reply, the offsets (in its values) at which each entry ends,
// and a decoder that reports how many entries it produced.
struct Realistic
{
    // The display name of the reply, used in failure messages.
    const char* name;
    // The encoded values of the reply, starting with the entry count and without the message
    // envelope.
    std::string values;
    // Offsets in values just after each entry, including the count prefix at the start. Truncation
    // checks use them to tell how many entries a cut leaves whole.
    std::vector<size_t> entryEnds;
    // Runs the matching reply decoder, stores how many entries it produced through the size_t
    // reference and returns its result.
    std::function<bool(const ByteStream&, size_t&)> decode;
};

// Builds a users, a channels, a booted-servers and a configuration reply, each with long strings
// that force the five-byte size escape.
std::vector<Realistic> realisticReplies()
{
    std::vector<Realistic> all;

    Wire users;
    Realistic u;
    u.name = "users";
    users.size(5);
    const char* userNames[] = {"alice", "bob", "carol", "dave \xe2\x9c\x93", ""};
    for (int i = 0; i < 5; ++i)
    {
        MurmurQuery::User user = Sample::user(i + 1, userNames[i], i % 3);
        // The comment lengths are 0, 90, 180, 270 and 360; only 270 and 360 exceed 254.
        user.comment = std::string(static_cast<size_t>(i) * 90, 'c');   // the last ones need a five-byte size
        // Sessions are 100 to 104. Only users at odd i get address bytes, so both forms appear.
        users.user(100 + i, user, true, true, i % 2 ? fromHex("0a000001") : "");
        // The recorded size includes the count prefix, matching how the truncation test cuts the
        // values.
        u.entryEnds.push_back(users.bytes().size());
    }
    u.values = users.bytes();
    u.decode = [](const ByteStream& s, size_t& count) {
        MurmurQuery::UserList list;
        // Version 1.2.4 matches records written with both optional groups.
        bool ok = Engine::desICEGetUsersReply(s, list, Version(1, 2, 4));
        count = list.size();
        return ok;
    };
    all.push_back(u);

    Wire channels;
    Realistic c;
    c.name = "channels";
    channels.size(4);
    channels.channel(0, Sample::channel(0, "Root", -1, 0, "root"));
    c.entryEnds.push_back(channels.bytes().size());
    channels.channel(1, Sample::channel(1, "Lobby", 0, 1, "x"), std::vector<int>{2, 3});
    c.entryEnds.push_back(channels.bytes().size());
    channels.channel(2, Sample::channel(2, "Games", 0, 2, "", true), std::vector<int>{1});
    c.entryEnds.push_back(channels.bytes().size());
    // A 300-byte description needs the five-byte size escape.
    channels.channel(3, Sample::channel(3, "AFK", 1, -1, std::string(300, 'd')));
    c.entryEnds.push_back(channels.bytes().size());
    c.values = channels.bytes();
    c.decode = [](const ByteStream& s, size_t& count) {
        MurmurQuery::ChannelList list;
        bool ok = Engine::desICEGetChannelsReply(s, list);
        count = list.size();
        return ok;
    };
    all.push_back(c);

    Wire servers;
    Realistic b;
    b.name = "booted servers";
    servers.size(4);
    servers.proxy("1", "s", endpoints({tcp("127.0.0.1", 6502), tcp("127.0.0.2", 7000)}));
    b.entryEnds.push_back(servers.bytes().size());
    servers.nullProxy();
    b.entryEnds.push_back(servers.bytes().size());
    servers.proxy("2", "", endpoints({}), "adapter");
    b.entryEnds.push_back(servers.bytes().size());
    servers.proxy("s3", "cat", endpoints({tcp("127.0.0.1", 6502)}), "", {"fac"});
    b.entryEnds.push_back(servers.bytes().size());
    b.values = servers.bytes();
    b.decode = [](const ByteStream& s, size_t& count) {
        MurmurQuery::ServerList list;
        bool ok = Engine::desICEGetBootedServersReply(s, list);
        count = list.size();
        return ok;
    };
    all.push_back(b);

    Wire conf;
    Realistic f;
    f.name = "configuration";
    conf.size(3);
    // A 280-byte text needs the five-byte size; the empty registername value covers a zero-length
    // string.
    conf.str("welcometext").str(std::string(280, 'w'));
    f.entryEnds.push_back(conf.bytes().size());
    conf.str("port").str("64738");
    f.entryEnds.push_back(conf.bytes().size());
    conf.str("registername").str("");
    f.entryEnds.push_back(conf.bytes().size());
    f.values = conf.bytes();
    f.decode = [](const ByteStream& s, size_t& count) {
        MurmurQuery::ConfigMap map;
        bool ok = Engine::desICEGetDefaultConfReply(s, map);
        count = map.size();
        return ok;
    };
    all.push_back(f);
    return all;
}

}

// Truncation is checked in two ways: the values cut inside an envelope resized to match, and the
// whole message cut with its sizes unchanged.
TEST(IceDecode, EveryTruncationOfRealisticReplies)
{
    const std::vector<Realistic> replies = realisticReplies();
    for (size_t r = 0; r < replies.size(); ++r)
    {
        const Realistic& real = replies[r];
        size_t count = 0;
        ASSERT_TRUE(real.decode(reply(real.values), count)) << real.name;
        ASSERT_EQ(real.entryEnds.size(), count) << real.name;

        // The values cut short in a reply whose sizes agree with the cut:
        // false, with exactly the entries that were complete.
        for (size_t cut = 0; cut < real.values.size(); ++cut)
        {
            size_t complete = 0;
            // complete counts the entries whose end lies at or before the cut. A cut exactly at an
            // entry's end counts that entry, while a cut at 0 leaves even the count unread.
            while (complete < real.entryEnds.size() && real.entryEnds[complete] <= cut)
                ++complete;
            // reply() rebuilds the envelope around the shorter values, so only the entry data is
            // incomplete.
            EXPECT_FALSE(real.decode(reply(real.values.substr(0, cut)), count)) << real.name << " cut at " << cut;
            EXPECT_EQ(complete, count) << real.name << " cut at " << cut;
        }

        // The message cut short while its sizes still claim the whole:
        // refused outright, nothing decoded.
        const std::string whole = replyMessage(9, 0, real.values);
        for (size_t cut = 0; cut < whole.size(); ++cut)
        {
            // The 99 proves that the decoder sets the count to zero itself instead of leaving it.
            count = 99;
            EXPECT_FALSE(real.decode(streamOf(whole.substr(0, cut)), count)) << real.name << " message cut at " << cut;
            EXPECT_EQ(0u, count) << real.name << " message cut at " << cut;
        }
    }
}

TEST(IceDecode, EverySingleByteCorruptionOfRealisticReplies)
{
    // The replacements hit zero, one, a small value, both sides of the sign bit, the largest
    // one-byte size and the ff size escape.
    const unsigned values[] = {0x00, 0x01, 0x05, 0x7f, 0x80, 0xfe, 0xff};
    const std::vector<Realistic> replies = realisticReplies();
    for (size_t r = 0; r < replies.size(); ++r)
    {
        const Realistic& real = replies[r];
        const std::string whole = replyMessage(9, 0, real.values);
        for (size_t at = 0; at < whole.size(); ++at)
        {
            for (size_t v = 0; v < sizeof(values) / sizeof(values[0]); ++v)
            {
                std::string bent = whole;
                // Every byte is replaced, the envelope's included. Failures are allowed; only the
                // entry bound below and the absence of out-of-bounds reads matter.
                bent[at] = static_cast<char>(values[v]);
                size_t count = 0;
                const bool ok = real.decode(streamOf(bent), count);
                // Every entry takes at least two bytes of the values.
                EXPECT_LE(count * 2, real.values.size()) << real.name << " byte " << at << " = " << values[v];
                // Writing a byte's own value leaves the message intact, and it must then decode
                // with success.
                if (bent == whole)
                {
                    EXPECT_TRUE(ok) << real.name;
                }
            }
        }
    }
}
