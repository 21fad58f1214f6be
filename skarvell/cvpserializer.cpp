/*
 * Turns a query result into a CVP document in XML or JSON. Each public method chooses between an
 * error document, which is always built and reported as success, and a success document. The
 * success document looks up the server's name, port and user limit, writes the header, then
 * recurses through the channel tree, writing each channel's subchannels before its users. Every
 * document carries an empty length marker that insertDocLen fills once the rest is written.
 * Success documents are checked against kMaxDocumentSize as they grow; passing it makes the build
 * return false, and the public method then empties the output.
 */
#include "cvpserializer.h"

#include "kitchensink.h"

// The namespace texts of the XML success document.
static const char* const kCVPNamespaceURI = "http://mumble.sourceforge.net/Channel_Viewer_Protocol";
static const char* const kXSINamespaceURI = "http://www.w3.org/2001/XMLSchema-instance";
static const char* const kCVPSchemaLocation =
    "http://mumble.sourceforge.net/Channel_Viewer_Protocol "
    "http://mumble.sourceforge.net/Channel_Viewer_Protocol/cvp.xsd";

// Begins every XML document, error and success alike.
static const char* const kXMLDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// Each document is built with its length left empty right after this marker;
// the length is inserted at the marker's first occurrence once the rest of
// the document is known.
static const char* const kXMLDocLenMarker = "<x_skarvell_doclen>";
static const char* const kJSONDocLenMarker = "\"x_skarvell_doclen\": ";

// Gets the length from KitchenSink::getLengthWithDocLenText on the document as it stands, then
// inserts its decimal text right after the marker's first occurrence. A document without the
// marker is left unchanged. Both success builders write the marker before the channel tree, so no
// channel or user text can come before it.
static void insertDocLen(UTF8String& doc, const char* marker)
{
    const UTF8String markerText(marker);
    const int length = KitchenSink::getLengthWithDocLenText(doc);
    const UTF8String::size_type pos = doc.find(markerText);
    if (pos == UTF8String::npos)
        return;
    doc.insert(pos + markerText.size(), KitchenSink::uint32ToString(static_cast<uint32>(length)));
}

// indent, a blank, name="value" and a line feed; the value is encoded already.
static void appendXMLAttribute(UTF8String& out, const UTF8String& indent, const char* name,
                               const UTF8String& value)
{
    // Each attribute takes its own line: the indent, one blank, then the pair. The caller has
    // already encoded the value, so nothing is escaped here.
    out << indent << ' ' << name << "=\"" << value << "\"\n";
}

// indent, "name": value, then the line end.
static void appendJSONMember(UTF8String& out, const UTF8String& indent, const char* name, const UTF8String& value,
                             const char* lineEnd)
{
    out << indent << '"' << name << "\": " << value << lineEnd;
}

static UTF8String versionText(const CVPSerializer::QueryResult& result)
{
    // An empty result makes both error builders leave out the version entry.
    if (result.hasVersionTriplets)
        return result.versionTriplets.toString();
    return UTF8String();
}

// Whether a document under construction has grown past the cap.
static bool tooLarge(const UTF8String& doc)
{
    // Strictly greater, so a document exactly at the cap still passes.
    return doc.size() > CVPSerializer::kMaxDocumentSize;
}

bool CVPSerializer::resultToXML(const QueryResult& result, UTF8String& outXML) const
{
    // A failed query yields an error document, which has no size check, so this path always
    // returns true.
    if (!result.success)
    {
        makeErroneousXML(result.errStr, versionText(result), outXML);
        return true;
    }
    if (makeSuccessfulXML(result, outXML))
        return true;
    // Swapping with an empty string releases the partly built document's storage, which clear
    // would keep.
    UTF8String().swap(outXML);
    return false;
}

bool CVPSerializer::resultToJSON(const QueryResult& result, UTF8String& outJSON) const
{
    if (!result.success)
    {
        makeErroneousJSON(result.errStr, versionText(result), outJSON);
        return true;
    }
    if (makeSuccessfulJSON(result, outJSON))
        return true;
    UTF8String().swap(outJSON);
    return false;
}

void CVPSerializer::makeErroneousXML(const UTF8String& errorStr, const UTF8String& versionStr,
                                     UTF8String& outXML) const
{
    outXML.clear();
    outXML << kXMLDeclaration << "<server>\n";
    if (!versionStr.empty())
        outXML << "\t<x_skarvell_server_version>" << versionStr << "</x_skarvell_server_version>\n";
    // The length digits are inserted between this opening tag and its closing tag.
    outXML << '\t' << kXMLDocLenMarker << "</x_skarvell_doclen>\n";
    outXML << "\t<x_skarvell_error>" << KitchenSink::escapeXMLString(errorStr) << "</x_skarvell_error>\n";
    outXML << "</server>\n";
    insertDocLen(outXML, kXMLDocLenMarker);
}

void CVPSerializer::makeErroneousJSON(const UTF8String& errorStr, const UTF8String& versionStr,
                                      UTF8String& outJSON) const
{
    outJSON.clear();
    outJSON << "{\n";
    if (!versionStr.empty())
        outJSON << "\t\"x_skarvell_server_version\": " << KitchenSink::escapeJSONString(versionStr, true) << ",\n";
    outJSON << "\t\"x_skarvell_error\": " << KitchenSink::escapeJSONString(errorStr, true) << ",\n";
    outJSON << '\t' << kJSONDocLenMarker << '\n';
    outJSON << "}\n";
    insertDocLen(outJSON, kJSONDocLenMarker);
}

bool CVPSerializer::makeSuccessfulXML(const QueryResult& result, UTF8String& outXML) const
{
    outXML.clear();

    // Looked up once; conf.name is empty when no registerName key exists, and the name attribute
    // is still written.
    const ServerConf conf = lookupServerConf(result);

    const UTF8String noIndent;
    // The opening tag ends in a blank and a line feed, and each attribute follows on its own line
    // before the closing bracket.
    outXML << kXMLDeclaration << "<server \n";
    appendXMLAttribute(outXML, noIndent, "xmlns", encodeForXML(UTF8String(kCVPNamespaceURI)));
    appendXMLAttribute(outXML, noIndent, "xmlns:xsi", encodeForXML(UTF8String(kXSINamespaceURI)));
    appendXMLAttribute(outXML, noIndent, "xsi:schemaLocation", encodeForXML(UTF8String(kCVPSchemaLocation)));
    appendXMLAttribute(outXML, noIndent, "id", encodeForXML(UTF8String("1")));
    appendXMLAttribute(outXML, noIndent, "name", encodeForXML(conf.name));
    // The connect URL, port and user limit appear only when present, so a reader must treat them
    // as optional.
    if (result.hasMumbleURL)
        appendXMLAttribute(outXML, noIndent, "x_connecturl", encodeForXML(result.mumbleURL));
    if (conf.hasPort)
        appendXMLAttribute(outXML, noIndent, "x_skarvell_connectport", encodeForXML(conf.port));
    if (conf.hasUsers)
        appendXMLAttribute(outXML, noIndent, "x_skarvell_max_users", encodeForXML(conf.users));
    outXML << ">\n";
    if (result.hasVersionTriplets)
        outXML << "\t<x_skarvell_server_version>" << encodeForXML(result.versionTriplets.toString())
               << "</x_skarvell_server_version>\n";
    outXML << '\t' << kXMLDocLenMarker << "</x_skarvell_doclen>\n";

    // The root channel sits one tab in. On false the partial document goes back to resultToXML,
    // which empties it.
    if (!makeXMLChannelTree("\t", result.tree.root, outXML))
        return false;
    outXML << "</server>\n";
    insertDocLen(outXML, kXMLDocLenMarker);
    // Checked once more after the length digits are added, since they lengthen the document.
    return !tooLarge(outXML);
}

// Writes one channel element, then every subchannel nested inside it one tab deeper, then its
// users at that deeper indent as self-closing elements, and the closing tag last. The size is
// checked after the opening tag, before each user and after the closing tag. A false from any
// nested call is passed straight up, so the first overflow ends the whole build.
bool CVPSerializer::makeXMLChannelTree(const UTF8String& indent, const MurmurQuery::Tree::Node& treeNode,
                                       UTF8String& outXML) const
{
    const MurmurQuery::Channel& c = treeNode.c;
    const UTF8String childIndent = indent + '\t';

    outXML << indent << "<channel \n";
    appendXMLAttribute(outXML, indent, "description", encodeForXML(c.description));
    appendXMLAttribute(outXML, indent, "id", encodeForXML(c.id));
    appendXMLAttribute(outXML, indent, "name", encodeForXML(c.name));
    appendXMLAttribute(outXML, indent, "parent", encodeForXML(c.parent));
    appendXMLAttribute(outXML, indent, "position", encodeForXML(c.position));
    appendXMLAttribute(outXML, indent, "temporary", encodeForXML(c.temporary));
    outXML << indent << ">\n";
    if (tooLarge(outXML))
        return false;

    for (std::list<MurmurQuery::Tree::Node>::const_iterator it = treeNode.children.begin();
         it != treeNode.children.end(); ++it)
    {
        if (!makeXMLChannelTree(childIndent, *it, outXML))
            return false;
    }

    for (std::list<MurmurQuery::User>::const_iterator it = treeNode.users.begin(); it != treeNode.users.end(); ++it)
    {
        // Checked before each user, so a channel with many users stops soon after the cap is
        // passed; the check at the end catches the last user.
        if (tooLarge(outXML))
            return false;
        const MurmurQuery::User& u = *it;
        outXML << childIndent << "<user \n";
        appendXMLAttribute(outXML, childIndent, "bytespersec", encodeForXML(u.bytespersec));
        appendXMLAttribute(outXML, childIndent, "channel", encodeForXML(u.channel));
        appendXMLAttribute(outXML, childIndent, "comment", encodeForXML(u.comment));
        appendXMLAttribute(outXML, childIndent, "context", encodeForXML(u.context));
        appendXMLAttribute(outXML, childIndent, "deaf", encodeForXML(u.deaf));
        appendXMLAttribute(outXML, childIndent, "identity", encodeForXML(u.identity));
        appendXMLAttribute(outXML, childIndent, "idlesecs", encodeForXML(u.idlesecs));
        appendXMLAttribute(outXML, childIndent, "mute", encodeForXML(u.mute));
        appendXMLAttribute(outXML, childIndent, "name", encodeForXML(u.name));
        appendXMLAttribute(outXML, childIndent, "onlinesecs", encodeForXML(u.onlinesecs));
        appendXMLAttribute(outXML, childIndent, "os", encodeForXML(u.os));
        appendXMLAttribute(outXML, childIndent, "osversion", encodeForXML(u.osversion));
        appendXMLAttribute(outXML, childIndent, "release", encodeForXML(u.release));
        appendXMLAttribute(outXML, childIndent, "selfDeaf", encodeForXML(u.selfDeaf));
        appendXMLAttribute(outXML, childIndent, "selfMute", encodeForXML(u.selfMute));
        appendXMLAttribute(outXML, childIndent, "session", encodeForXML(u.session));
        appendXMLAttribute(outXML, childIndent, "suppress", encodeForXML(u.suppress));
        appendXMLAttribute(outXML, childIndent, "tcponly", encodeForXML(u.tcponly));
        appendXMLAttribute(outXML, childIndent, "userid", encodeForXML(u.userid));
        appendXMLAttribute(outXML, childIndent, "version", encodeForXML(u.version));
        // The two pings come after version, breaking the alphabetical order the other user
        // attributes follow.
        appendXMLAttribute(outXML, childIndent, "udpPing", encodeForXML(u.udpPing));
        appendXMLAttribute(outXML, childIndent, "tcpPing", encodeForXML(u.tcpPing));
        outXML << childIndent << "/>\n";
    }

    outXML << indent << "</channel>\n";
    return !tooLarge(outXML);
}

// Integers are written in decimal by KitchenSink::int32ToString and need no XML escaping.
UTF8String CVPSerializer::encodeForXML(int val) const
{
    return KitchenSink::int32ToString(val);
}

// Booleans become the words true and false.
UTF8String CVPSerializer::encodeForXML(bool val) const
{
    return UTF8String(val ? "true" : "false");
}

UTF8String CVPSerializer::encodeForXML(const UTF8String& val) const
{
    return KitchenSink::escapeXMLString(val);
}

// Floats go through KitchenSink::floatToString with 2 as its second argument, the same call the
// JSON writer uses, so pings read alike in both formats.
UTF8String CVPSerializer::encodeForXML(float val) const
{
    return KitchenSink::floatToString(val, 2);
}

// Builds the JSON success document in the same order as the XML one: the server members, the
// length marker, then the tree under root. The port and user limit are written as JSON strings, as
// read from the config map, while id is a number.
bool CVPSerializer::makeSuccessfulJSON(const QueryResult& result, UTF8String& outJSON) const
{
    outJSON.clear();

    const ServerConf conf = lookupServerConf(result);

    const UTF8String tab("\t");
    outJSON << "{\n";
    appendJSONMember(outJSON, tab, "id", encodeForJSONNumber(1), ",\n");
    appendJSONMember(outJSON, tab, "name", encodeForJSONString(conf.name), ",\n");
    if (result.hasMumbleURL)
        appendJSONMember(outJSON, tab, "x_connecturl", encodeForJSONString(result.mumbleURL), ",\n");
    if (conf.hasPort)
        appendJSONMember(outJSON, tab, "x_skarvell_connectport", encodeForJSONString(conf.port), ",\n");
    if (conf.hasUsers)
        appendJSONMember(outJSON, tab, "x_skarvell_max_users", encodeForJSONString(conf.users), ",\n");
    if (result.hasVersionTriplets)
        appendJSONMember(outJSON, tab, "x_skarvell_server_version",
                         encodeForJSONString(result.versionTriplets.toString()), ",\n");
    // The length lands after this marker and before the comma, giving a line such as
    // "x_skarvell_doclen": 12345, once filled.
    outJSON << '\t' << kJSONDocLenMarker << ",\n";

    outJSON << "\t\"root\": ";
    // The channel writer prints no indent before its opening brace, so the root object follows
    // "root": on the same line. Its members sit three tabs in and its closing brace two.
    if (!makeJSONChannelTree("\t\t", result.tree.root, outJSON))
        return false;
    // The document ends with the closing brace and no line feed, unlike the XML one.
    outJSON << "\n}";
    insertDocLen(outJSON, kJSONDocLenMarker);
    return !tooLarge(outJSON);
}

// Writes one channel object: subchannels first in a channels array, then the channel's own
// members, then a users array that comes last and so takes no comma. The caller writes whatever
// precedes the opening brace and whatever follows the closing one, which lets the same code serve
// the root and each array element.
bool CVPSerializer::makeJSONChannelTree(const UTF8String& indent, const MurmurQuery::Tree::Node& treeNode,
                                        UTF8String& outJSON) const
{
    const MurmurQuery::Channel& c = treeNode.c;
    const UTF8String memberIndent = indent + '\t';
    const UTF8String nextIndent = memberIndent + '\t';
    const UTF8String userMemberIndent = nextIndent + '\t';

    outJSON << "{\n";

    // Empty arrays are written inline as [].
    if (treeNode.children.empty())
        outJSON << memberIndent << "\"channels\": [],\n";
    else
    {
        outJSON << memberIndent << "\"channels\": [\n";
        for (std::list<MurmurQuery::Tree::Node>::const_iterator it = treeNode.children.begin();
             it != treeNode.children.end(); ++it)
        {
            // Commas go between children, before each one but the first, because the brace each
            // child ends with carries no line feed or comma.
            if (it != treeNode.children.begin())
                outJSON << ",\n";
            outJSON << nextIndent;
            if (!makeJSONChannelTree(nextIndent, *it, outJSON))
                return false;
        }
        outJSON << '\n' << memberIndent << "],\n";
    }

    appendJSONMember(outJSON, memberIndent, "description", encodeForJSONString(c.description), ",\n");
    appendJSONMember(outJSON, memberIndent, "id", encodeForJSONNumber(c.id), ",\n");
    appendJSONMember(outJSON, memberIndent, "name", encodeForJSONString(c.name), ",\n");
    appendJSONMember(outJSON, memberIndent, "parent", encodeForJSONNumber(c.parent), ",\n");
    appendJSONMember(outJSON, memberIndent, "position", encodeForJSONNumber(c.position), ",\n");
    appendJSONMember(outJSON, memberIndent, "temporary", encodeForJSONBoolean(c.temporary), ",\n");

    if (treeNode.users.empty())
        outJSON << memberIndent << "\"users\": []\n";
    else
    {
        outJSON << memberIndent << "\"users\": [\n";
        for (std::list<MurmurQuery::User>::const_iterator it = treeNode.users.begin(); it != treeNode.users.end();
             ++it)
        {
            // Checked before each user, as in the XML writer; subchannels are checked inside their
            // own calls.
            if (tooLarge(outJSON))
                return false;
            const MurmurQuery::User& u = *it;
            if (it != treeNode.users.begin())
                outJSON << ",\n";
            outJSON << nextIndent << "{\n";
            const UTF8String& in = userMemberIndent;
            appendJSONMember(outJSON, in, "bytespersec", encodeForJSONNumber(u.bytespersec), ",\n");
            appendJSONMember(outJSON, in, "channel", encodeForJSONNumber(u.channel), ",\n");
            appendJSONMember(outJSON, in, "comment", encodeForJSONString(u.comment), ",\n");
            appendJSONMember(outJSON, in, "context", encodeForJSONString(u.context), ",\n");
            appendJSONMember(outJSON, in, "deaf", encodeForJSONBoolean(u.deaf), ",\n");
            appendJSONMember(outJSON, in, "identity", encodeForJSONString(u.identity), ",\n");
            appendJSONMember(outJSON, in, "idlesecs", encodeForJSONNumber(u.idlesecs), ",\n");
            appendJSONMember(outJSON, in, "mute", encodeForJSONBoolean(u.mute), ",\n");
            appendJSONMember(outJSON, in, "name", encodeForJSONString(u.name), ",\n");
            appendJSONMember(outJSON, in, "onlinesecs", encodeForJSONNumber(u.onlinesecs), ",\n");
            appendJSONMember(outJSON, in, "os", encodeForJSONString(u.os), ",\n");
            appendJSONMember(outJSON, in, "osversion", encodeForJSONString(u.osversion), ",\n");
            appendJSONMember(outJSON, in, "release", encodeForJSONString(u.release), ",\n");
            appendJSONMember(outJSON, in, "selfDeaf", encodeForJSONBoolean(u.selfDeaf), ",\n");
            appendJSONMember(outJSON, in, "selfMute", encodeForJSONBoolean(u.selfMute), ",\n");
            appendJSONMember(outJSON, in, "session", encodeForJSONNumber(u.session), ",\n");
            appendJSONMember(outJSON, in, "suppress", encodeForJSONBoolean(u.suppress), ",\n");
            appendJSONMember(outJSON, in, "tcponly", encodeForJSONBoolean(u.tcponly), ",\n");
            appendJSONMember(outJSON, in, "userid", encodeForJSONNumber(u.userid), ",\n");
            appendJSONMember(outJSON, in, "version", encodeForJSONNumber(u.version), ",\n");
            appendJSONMember(outJSON, in, "udpPing", encodeForJSONNumber(u.udpPing), ",\n");
            // The last member ends with a bare line feed, since nothing follows it in the object.
            appendJSONMember(outJSON, in, "tcpPing", encodeForJSONNumber(u.tcpPing), "\n");
            outJSON << nextIndent << "}\n";
        }
        outJSON << memberIndent << "]\n";
    }

    // No line feed after the brace: the parent array adds the separator, and for the root,
    // makeSuccessfulJSON adds the line feed and the document's closing brace.
    outJSON << indent << '}';
    return !tooLarge(outJSON);
}

UTF8String CVPSerializer::encodeForJSONNumber(int val) const
{
    return KitchenSink::int32ToString(val);
}

UTF8String CVPSerializer::encodeForJSONNumber(float val) const
{
    return KitchenSink::floatToString(val, 2);
}

UTF8String CVPSerializer::encodeForJSONBoolean(bool val) const
{
    return UTF8String(val ? "true" : "false");
}

UTF8String CVPSerializer::encodeForJSONString(const UTF8String& val) const
{
    return KitchenSink::escapeJSONString(val, true);
}

// Searches allConf before defConf and takes the first entry whose key matches by
// KitchenSink::matchIgnoreCase, walking each map entry by entry. outVal is cleared first, so a
// miss returns false and leaves it empty. In the serializer benchmark, port is found in allConf
// and users only in defConf.
bool CVPSerializer::lookupConfKey(const MurmurQuery::ConfigMap& defConf, const MurmurQuery::ConfigMap& allConf,
                                  const UTF8String& key, UTF8String& outVal) const
{
    outVal.clear();
    const MurmurQuery::ConfigMap* maps[2] = {&allConf, &defConf};
    for (int i = 0; i < 2; ++i)
    {
        for (MurmurQuery::ConfigMap::const_iterator it = maps[i]->begin(); it != maps[i]->end(); ++it)
        {
            if (KitchenSink::matchIgnoreCase(it->first.c_str(), key.c_str()))
            {
                outVal = it->second;
                return true;
            }
        }
    }
    return false;
}

// The found flag for registerName is dropped, so a missing name yields an empty name rather than
// an absent attribute or member.
CVPSerializer::ServerConf CVPSerializer::lookupServerConf(const QueryResult& result) const
{
    ServerConf conf;
    lookupConfKey(result.defConf, result.allConf, "registerName", conf.name);
    conf.hasPort = lookupConfKey(result.defConf, result.allConf, "port", conf.port);
    conf.hasUsers = lookupConfKey(result.defConf, result.allConf, "users", conf.users);
    return conf;
}
