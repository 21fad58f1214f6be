// One full refresh of the daemon's Murmur query through each engine, side by
// side, against the same running Murmur: connect, getVersion,
// getBootedServers, getDefaultConf, getAllConf and getTree for the first
// booted server, close. A new engine per refresh, as the daemon does it.
//
// The Murmur comes from the environment:
//   SKARVELL_BENCH_ICE      its Ice endpoint, e.g. "tcp -h 127.0.0.1 -p 6502"
//   SKARVELL_BENCH_SECRET   its Ice secret (may be empty or unset)
// bench/run_refresh_bench.sh starts a Murmur with 100 channels and 50
// connected users, sets both and runs this program.
//
// Times are wall-clock milliseconds per refresh. Each benchmark reports the
// channels and users of the tree it read; after the run one line gives the
// ratio of the mean refresh times, raw protocol over ICE SDK.
#include "murmurqueryice.h"
#include "murmurquerynoice.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

double gMeanMs[2] = {0, 0};   // by engine: 0 raw protocol, 1 ICE SDK

void countTree(const MurmurQuery::Tree::Node& node, int& channels, int& users)
{
    ++channels;
    users += static_cast<int>(node.users.size());
    for (std::list<MurmurQuery::Tree::Node>::const_iterator it = node.children.begin(); it != node.children.end();
         ++it)
        countTree(*it, channels, users);
}

// One refresh; false with the failed call's message in `error`.
bool refresh(MurmurQuery& engine, const UTF8String& endpoint, const UTF8String& secret, MurmurQuery::Tree& tree,
             UTF8String& error)
{
    MurmurQuery::VersionTriplets version;
    MurmurQuery::ServerList servers;
    MurmurQuery::ConfigMap defaultConf;
    MurmurQuery::ConfigMap allConf;
    bool ok = engine.connect(endpoint, secret, error) && engine.getVersion(version, error) &&
              engine.getBootedServers(servers, error);
    if (ok && servers.size() != 1)
    {
        error = "expected one booted server";
        ok = false;
    }
    ok = ok && engine.getDefaultConf(defaultConf, error) && engine.getAllConf(servers[0], allConf, error) &&
         engine.getTree(servers[0], tree, error);
    engine.close();
    return ok;
}

template <class Engine>
void runRefreshes(benchmark::State& state, int slot)
{
    const char* endpoint = getenv("SKARVELL_BENCH_ICE");
    const char* secret = getenv("SKARVELL_BENCH_SECRET");
    if (endpoint == 0 || *endpoint == 0)
    {
        state.SkipWithError("SKARVELL_BENCH_ICE is not set (see bench/run_refresh_bench.sh)");
        return;
    }
    MurmurQuery::Tree tree;
    double totalMs = 0;
    for (auto _ : state)
    {
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        Engine engine;
        UTF8String error;
        const bool ok = refresh(engine, endpoint, secret != 0 ? secret : "", tree, error);
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
        {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    int channels = 0;
    int users = 0;
    countTree(tree.root, channels, users);
    state.counters["channels"] = channels;
    state.counters["users"] = users;
    gMeanMs[slot] = state.iterations() > 0 ? totalMs / static_cast<double>(state.iterations()) : 0;
}

void BM_RefreshRawProtocol(benchmark::State& state)
{
    runRefreshes<MurmurQueryNoICE>(state, 0);
}

void BM_RefreshIceSdk(benchmark::State& state)
{
    runRefreshes<MurmurQueryICE>(state, 1);
}

}  // namespace

BENCHMARK(BM_RefreshRawProtocol)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshIceSdk)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (gMeanMs[0] > 0 && gMeanMs[1] > 0)
        printf("refresh time raw protocol / ICE SDK: %.3f (%.3f ms / %.3f ms per refresh)\n", gMeanMs[0] / gMeanMs[1],
               gMeanMs[0], gMeanMs[1]);
    benchmark::Shutdown();
    return 0;
}
