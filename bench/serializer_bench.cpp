// Rendering speed of the CVP document writer for a large server: 1,000
// channels in a ten-way tree and 1,000 users, one per channel, in XML and in
// JSON. Reports the bytes of document produced per second.
#include "cvpserializer.h"
#include "kitchensink.h"

#include <benchmark/benchmark.h>

namespace
{

// Caps the channel ids: fillNode gives node id the children id*10+1 to id*10+10 that are below
// this count, so each id from 0 to 999 appears once, under parent (id-1)/10.
const int kChannels = 1000;

// Fills one channel and its single user from id alone, so every run renders the same tree. The
// texts carry ampersands, angle brackets, quotes, a line feed and multi-byte UTF-8, so both
// writers' escaping is exercised. It then recurses into the children.
void fillNode(MurmurQuery::Tree::Node& node, int id, int parent)
{
    node.c.id = id;
    node.c.parent = parent;
    node.c.position = id % 7;
    node.c.temporary = id % 13 == 0;
    node.c.name = "Channel " + KitchenSink::int32ToString(id) + " \xC3\xA9t\xC3\xA9 & co";
    node.c.description = "Talk about <b>topic " + KitchenSink::int32ToString(id) + "</b>\nAll welcome.";

    MurmurQuery::User u;
    u.session = id + 1;
    u.userid = id % 3 == 0 ? -1 : id;
    u.mute = id % 2 == 0;
    u.selfDeaf = id % 5 == 0;
    u.channel = id;
    u.name = "player_" + KitchenSink::int32ToString(id) + " \xF0\x9F\x8E\xAE";
    u.onlinesecs = id * 17;
    u.bytespersec = 1200 + id;
    u.version = 66052;
    u.release = "1.2.4";
    u.os = "Linux";
    u.osversion = "Debian GNU/Linux 12 (bookworm)";
    u.comment = "Hi, I'm \"player\" number " + KitchenSink::int32ToString(id);
    u.idlesecs = id % 60;
    u.tcpPing = 12.5f;
    u.udpPing = 10.25f;
    node.users.push_back(u);

    // For id 99 this gives 991 to 999, since 1000 is not below kChannels; ids from 100 up get no
    // children.
    for (int child = id * 10 + 1; child <= id * 10 + 10 && child < kChannels; ++child)
    {
        // The child is appended empty and filled in place, so no finished subtree is copied into
        // the list.
        node.children.push_back(MurmurQuery::Tree::Node());
        fillNode(node.children.back(), child, id);
    }
}

const CVPSerializer::QueryResult& bigResult()
{
    static CVPSerializer::QueryResult result;
    // Built on the first call that finds success false, which then sets it. Later benchmarks reuse
    // the same tree, and building it stays outside the timed loop.
    if (!result.success)
    {
        result.success = true;
        result.hasVersionTriplets = true;
        result.allConf["registerName"] = "Benchmark server";
        result.allConf["port"] = "64738";
        result.defConf["users"] = "1000";
        result.hasMumbleURL = true;
        result.mumbleURL = "mumble://127.0.0.1:64738/";
        fillNode(result.tree.root, 0, -1);
    }
    return result;
}

// A pointer to either const render member, so one benchmark body serves both XML and JSON.
typedef bool (CVPSerializer::*Render)(const CVPSerializer::QueryResult&, UTF8String&) const;

void BM_Render(benchmark::State& state, Render render)
{
    const CVPSerializer::QueryResult& result = bigResult();
    CVPSerializer writer;
    UTF8String doc;
    int64_t bytes = 0;
    for (auto _ : state)
    {
        (writer.*render)(result, doc);
        bytes += static_cast<int64_t>(doc.size());
        benchmark::DoNotOptimize(doc.data());
    }
    state.SetBytesProcessed(bytes);
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK_CAPTURE(BM_Render, XML, &CVPSerializer::resultToXML)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Render, JSON, &CVPSerializer::resultToJSON)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
