// Test tool: runs one query engine against a Murmur and prints everything it
// learned as one JSON document on standard output.
//
//   enginedump ice <ice endpoint> <secret>     the engine on the Ice runtime
//   enginedump raw <ice endpoint> <secret>     the engine of our own
//
// The calls follow the daemon's refresh (connect, getVersion,
// getBootedServers, getDefaultConf, then getAllConf and getTree), except that
// getAllConf and getTree run for every booted server. For the engine of our
// own each server then also gets getChannels and getUsers (with the version
// that getVersion answered), dumped as the flat lists "channels" and "users".
// The first failure ends the run; the document then names the failed call in
// "failedCall" and holds its message in "error", with the results of the
// calls before it. Exit status 0 when every call succeeded, 1 after a
// failure, 2 on a usage error.
#include "kitchensink.h"
#include "murmurquery.h"
#include "murmurqueryice.h"
#include "murmurquerynoice.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

UTF8String str(const UTF8String& val)
{
    return KitchenSink::escapeJSONString(val, true);
}

UTF8String num(int val)
{
    return KitchenSink::int32ToString(val);
}

UTF8String boolean(bool val)
{
    return val ? "true" : "false";
}

UTF8String real(float val)
{
    if (!std::isfinite(val))
        return "null";
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(val));
    return buffer;
}

UTF8String confJSON(const MurmurQuery::ConfigMap& conf)
{
    UTF8String out("{");
    for (MurmurQuery::ConfigMap::const_iterator it = conf.begin(); it != conf.end(); ++it)
    {
        if (it != conf.begin())
            out << ", ";
        out << str(it->first) << ": " << str(it->second);
    }
    out << "}";
    return out;
}

UTF8String channelJSON(const MurmurQuery::Channel& c)
{
    UTF8String out;
    out << "{\"id\": " << num(c.id) << ", \"name\": " << str(c.name) << ", \"parent\": " << num(c.parent)
        << ", \"description\": " << str(c.description) << ", \"temporary\": " << boolean(c.temporary)
        << ", \"position\": " << num(c.position) << "}";
    return out;
}

UTF8String userJSON(const MurmurQuery::User& u)
{
    UTF8String out;
    out << "{\"session\": " << num(u.session) << ", \"userid\": " << num(u.userid) << ", \"mute\": " << boolean(u.mute)
        << ", \"deaf\": " << boolean(u.deaf) << ", \"suppress\": " << boolean(u.suppress)
        << ", \"prioritySpeaker\": " << boolean(u.prioritySpeaker) << ", \"selfMute\": " << boolean(u.selfMute)
        << ", \"selfDeaf\": " << boolean(u.selfDeaf) << ", \"recording\": " << boolean(u.recording)
        << ", \"channel\": " << num(u.channel) << ", \"name\": " << str(u.name)
        << ", \"onlinesecs\": " << num(u.onlinesecs) << ", \"bytespersec\": " << num(u.bytespersec)
        << ", \"version\": " << num(u.version) << ", \"release\": " << str(u.release) << ", \"os\": " << str(u.os)
        << ", \"osversion\": " << str(u.osversion) << ", \"identity\": " << str(u.identity)
        << ", \"context\": " << str(u.context) << ", \"comment\": " << str(u.comment)
        << ", \"tcponly\": " << boolean(u.tcponly) << ", \"idlesecs\": " << num(u.idlesecs)
        << ", \"tcpPing\": " << real(u.tcpPing) << ", \"udpPing\": " << real(u.udpPing) << "}";
    return out;
}

UTF8String nodeJSON(const MurmurQuery::Tree::Node& node)
{
    UTF8String out;
    out << "{\"c\": " << channelJSON(node.c) << ", \"children\": [";
    for (std::list<MurmurQuery::Tree::Node>::const_iterator it = node.children.begin(); it != node.children.end();
         ++it)
    {
        if (it != node.children.begin())
            out << ", ";
        out << nodeJSON(*it);
    }
    out << "], \"users\": [";
    for (std::list<MurmurQuery::User>::const_iterator it = node.users.begin(); it != node.users.end(); ++it)
    {
        if (it != node.users.begin())
            out << ", ";
        out << userJSON(*it);
    }
    out << "]}";
    return out;
}

// The flat lists of the engine of our own, as members of a server object.
bool dumpLists(MurmurQueryNoICE& raw, const MurmurQuery::Server& server, const MurmurQuery::VersionTriplets& version,
               UTF8String& doc, UTF8String& failedCall, UTF8String& error)
{
    MurmurQuery::ChannelList channels;
    if (!raw.getChannels(server, channels, error))
    {
        failedCall = "getChannels";
        return false;
    }
    doc << ", \"channels\": [";
    for (MurmurQuery::ChannelList::const_iterator it = channels.begin(); it != channels.end(); ++it)
        doc << (it != channels.begin() ? ", " : "") << channelJSON(*it);
    doc << "]";

    MurmurQuery::UserList users;
    if (!raw.getUsers(server, version, users, error))
    {
        failedCall = "getUsers";
        return false;
    }
    doc << ", \"users\": [";
    for (MurmurQuery::UserList::const_iterator it = users.begin(); it != users.end(); ++it)
        doc << (it != users.begin() ? ", " : "") << userJSON(*it);
    doc << "]";
    return true;
}

// Runs the calls; every finished result is one "key": value member of `doc`.
// `raw` is the same engine when it is the engine of our own, else null.
bool runQueries(MurmurQuery& engine, MurmurQueryNoICE* raw, const UTF8String& endpoint, const UTF8String& secret,
                UTF8String& doc, UTF8String& failedCall, UTF8String& error)
{
    if (!engine.connect(endpoint, secret, error))
    {
        failedCall = "connect";
        return false;
    }

    MurmurQuery::VersionTriplets version;
    if (!engine.getVersion(version, error))
    {
        failedCall = "getVersion";
        return false;
    }
    doc << ", \"version\": [" << num(version.v1) << ", " << num(version.v2) << ", " << num(version.v3) << "]";

    MurmurQuery::ServerList servers;
    if (!engine.getBootedServers(servers, error))
    {
        failedCall = "getBootedServers";
        return false;
    }

    MurmurQuery::ConfigMap defaultConf;
    if (!engine.getDefaultConf(defaultConf, error))
    {
        failedCall = "getDefaultConf";
        return false;
    }
    doc << ", \"defaultConf\": " << confJSON(defaultConf);

    doc << ", \"servers\": [";
    bool ok = true;
    for (MurmurQuery::ServerList::const_iterator it = servers.begin(); ok && it != servers.end(); ++it)
    {
        if (it != servers.begin())
            doc << ", ";
        doc << "{\"name\": " << str(it->name) << ", \"category\": " << str(it->category);
        MurmurQuery::ConfigMap conf;
        MurmurQuery::Tree tree;
        if (!engine.getAllConf(*it, conf, error))
        {
            failedCall = "getAllConf";
            ok = false;
        }
        else
        {
            doc << ", \"allConf\": " << confJSON(conf);
            if (!engine.getTree(*it, tree, error))
            {
                failedCall = "getTree";
                ok = false;
            }
            else
            {
                doc << ", \"tree\": " << nodeJSON(tree.root);
                if (raw != 0)
                    ok = dumpLists(*raw, *it, version, doc, failedCall, error);
            }
        }
        doc << "}";
    }
    doc << "]";
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool useIce = argc == 4 && strcmp(argv[1], "ice") == 0;
    const bool useRaw = argc == 4 && strcmp(argv[1], "raw") == 0;
    if (!useIce && !useRaw)
    {
        fputs("usage: enginedump ice|raw <ice endpoint> <secret>\n", stderr);
        return 2;
    }
    MurmurQueryICE iceEngine;
    MurmurQueryNoICE rawEngine;
    MurmurQuery& engine = useRaw ? static_cast<MurmurQuery&>(rawEngine) : static_cast<MurmurQuery&>(iceEngine);

    UTF8String members;
    UTF8String failedCall;
    UTF8String error;
    bool ok = runQueries(engine, useRaw ? &rawEngine : 0, argv[2], argv[3], members, failedCall, error);
    engine.close();

    UTF8String doc;
    doc << "{\"engine\": " << str(argv[1]) << ", \"ok\": " << boolean(ok) << ", \"failedCall\": "
        << (ok ? UTF8String("null") : str(failedCall)) << ", \"error\": " << str(error) << members << "}\n";
    fputs(doc.c_str(), stdout);
    return ok ? 0 : 1;
}
