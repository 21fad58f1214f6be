// The CVP document writer: golden documents, the fixed sizes of the small
// documents, the length member across powers of ten, the configuration
// lookup, and hostile texts read back by real XML and JSON parsers.
#include "cvpserializer.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

typedef MurmurQuery::ConfigMap ConfigMap;
// Expected header lines of one case as (key, value) pairs in the order the document writes them; a
// vector keeps that order where a map would sort it.
typedef std::vector<std::pair<std::string, std::string> > Pairs;

// These three texts are only measured: EmptyTreeDocuments adds their lengths to the fixed byte
// count of the empty XML document, so the writer must emit each of them exactly once.
const char* const kNamespace = "http://mumble.sourceforge.net/Channel_Viewer_Protocol";
const char* const kXSI = "http://www.w3.org/2001/XMLSchema-instance";
const char* const kSchemaLocation =
    "http://mumble.sourceforge.net/Channel_Viewer_Protocol "
    "http://mumble.sourceforge.net/Channel_Viewer_Protocol/cvp.xsd";

// The loops step an int from FormatXML to FormatJSON and cast it back, so the two enumerators must
// stay adjacent and in this order.
enum Format
{
    FormatXML,
    FormatJSON
};

// The result names the file ParserRun writes and is the mode argument the reader script compares
// with 'json'; any value other than FormatXML counts as JSON.
const char* formatName(Format f)
{
    return f == FormatXML ? "xml" : "json";
}

// Each call builds a fresh writer, so no state carries from one rendering to the next;
// OutputIsReplaced compares a reused writer against this.
UTF8String render(const CVPSerializer::QueryResult& result, Format f)
{
    CVPSerializer writer;
    UTF8String doc;
    if (f == FormatXML)
        writer.resultToXML(result, doc);
    else
        writer.resultToJSON(result, doc);
    return doc;
}

// A missing file yields an empty string, because nothing can be copied from an unopened buffer;
// the golden test rejects that with ASSERT_FALSE before comparing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes two lower-case digits per byte, the same form Python's bytes.hex() prints, so the
// reader's output lines compare directly with hex(text); for example "\xC3\xA9" gives "c3a9" and
// the empty string gives "".
std::string hex(const std::string& bytes)
{
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Counts line feeds rather than lines: the empty JSON document has 15 lines but ends in "}"
// without a feed, so it counts 14, while the XML document ends in '\n' and every one of its lines
// is counted.
size_t countLines(const std::string& doc)
{
    size_t n = 0;
    for (size_t i = 0; i < doc.size(); ++i)
        if (doc[i] == '\n')
            ++n;
    return n;
}

// The number written after the first length marker, or -1.
long lengthMember(const std::string& doc, Format f)
{
    // The JSON marker includes the colon and space, so for "\t\"x_skarvell_doclen\": 208,\n" the
    // digits start at "208"; the quotes and '<' of the markers are escaped inside values, so a
    // value that spells a marker does not match first.
    const std::string marker = f == FormatXML ? "<x_skarvell_doclen>" : "\"x_skarvell_doclen\": ";
    size_t pos = doc.find(marker);
    if (pos == std::string::npos)
        return -1;
    pos += marker.size();
    size_t end = pos;
    while (end < doc.size() && doc[end] >= '0' && doc[end] <= '9')
        ++end;
    if (end == pos)
        return -1;
    // Only a run of digits is read, and a marker followed by no digit gives -1, as a missing
    // marker does; both then fail the size comparisons.
    return strtol(doc.substr(pos, end - pos).c_str(), 0, 10);
}

// Every document is plain ASCII: tabs, line feeds and the bytes 0x20 to 0x7F.
bool plainASCII(const std::string& doc)
{
    // The range ends at 0x7F, so DEL passes while carriage returns and all bytes above 0x7F fail.
    for (size_t i = 0; i < doc.size(); ++i)
    {
        unsigned char b = static_cast<unsigned char>(doc[i]);
        if (!(b == '\t' || b == '\n' || (b >= 0x20 && b <= 0x7F)))
            return false;
    }
    return true;
}

// Reads a document back with Python's json module or with expat, checks that
// the length member equals the file's size and prints, as hex, the texts that
// the tests put into the result (see placeEverywhere). Python's json takes
// NaN and Infinity and keeps lone surrogates, which other parsers refuse:
// here both are errors.
const char* const kReader =
    "import json, os, sys\n"
    "import xml.etree.ElementTree as ET\n"
    "fmt, path = sys.argv[1], sys.argv[2]\n"
    "size = os.path.getsize(path)\n"
    "def h(s): return s.encode('utf-8').hex()\n"
    "def refuse(c): raise ValueError('not a JSON number: ' + c)\n"
    "if fmt == 'json':\n"
    "    d = json.loads(open(path, 'rb').read().decode('ascii'), parse_constant=refuse)\n"
    "    assert d['x_skarvell_doclen'] == size, (d['x_skarvell_doclen'], size)\n"
    "    if 'x_skarvell_error' in d:\n"
    "        vals = [d['x_skarvell_error']]\n"
    "    else:\n"
    "        r = d['root']\n"
    "        vals = [d['name'], d.get('x_connecturl', ''), r['name'], r['description']]\n"
    "        if r['channels'] and r['users']:\n"
    "            vals += [r['channels'][0]['name'], r['users'][0]['name'], r['users'][0]['comment']]\n"
    "else:\n"
    "    root = ET.parse(path).getroot()\n"
    "    def kids(e, tag): return [c for c in e if c.tag.split('}')[-1] == tag]\n"
    "    assert int(kids(root, 'x_skarvell_doclen')[0].text) == size\n"
    "    err = kids(root, 'x_skarvell_error')\n"
    "    if err:\n"
    "        vals = [err[0].text or '']\n"
    "    else:\n"
    "        ns = '{http://mumble.sourceforge.net/Channel_Viewer_Protocol}'\n"
    "        assert root.tag == ns + 'server', root.tag\n"
    "        ch = kids(root, 'channel')[0]\n"
    "        vals = [root.get('name'), root.get('x_connecturl', ''), ch.get('name'), ch.get('description')]\n"
    "        if kids(ch, 'channel') and kids(ch, 'user'):\n"
    "            u = kids(ch, 'user')[0]\n"
    "            vals += [kids(ch, 'channel')[0].get('name'), u.get('name'), u.get('comment')]\n"
    "for v in vals: print(h(v))\n";

// Owns one temporary directory per test: the constructor writes the reader script there, each read
// overwrites doc.xml or doc.json in it and runs the checkers, and the destructor deletes the
// directory with everything in it.
class ParserRun
{
public:
    ParserRun()
    {
        // mkdtemp replaces the six X characters in this array in place and returns a pointer into
        // it, so the name is copied into dir before the array goes out of scope; on failure dir
        // stays empty.
        char pattern[] = "/tmp/cvpserializer_test.XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made != 0 ? made : "";
        // The temporary stream is flushed and closed at the end of this statement, so the script
        // is complete on disk before any read runs it.
        std::ofstream(script().c_str()) << kReader;
    }
    ~ParserRun()
    {
        // Only a directory that mkdtemp created is removed.
        if (!dir.empty())
            (void)system(("rm -rf '" + dir + "'").c_str());
    }

    // Runs the real parsers on `doc`. Returns false (with what they said in
    // `outMessage`) when one of them rejects it; fills `outValues` with the
    // read-back texts as hex.
    bool read(const std::string& doc, Format f, std::vector<std::string>& outValues, std::string& outMessage)
    {
        // Cleared first so that a rejected document leaves no values from an earlier read.
        outValues.clear();
        const std::string path = dir + "/doc." + formatName(f);
        // Written in binary mode so the bytes reach the parsers unchanged; the stream closes
        // before the first tool runs.
        std::ofstream(path.c_str(), std::ios::binary) << doc;

        if (f == FormatXML)
        {
            std::string out;
            // xmllint --noout prints nothing for a well-formed document, and stderr is merged into
            // the captured text, so any output, even with exit status 0, counts as a rejection.
            if (run("xmllint --noout '" + path + "' 2>&1", out) != 0 || !out.empty())
            {
                outMessage = "xmllint: " + out;
                return false;
            }
        }
        else
        {
            std::string out;
            // jq empty parses the whole document and prints nothing when it is valid JSON; as with
            // xmllint, any output is a rejection.
            if (run("jq empty '" + path + "' 2>&1", out) != 0 || !out.empty())
            {
                outMessage = "jq: " + out;
                return false;
            }
        }
        std::string out;
        // Only the exit status decides here: a failed assert or a parser error in the script exits
        // nonzero, and on success its standard output holds one hex line per value.
        if (run("/usr/bin/python3 '" + script() + "' " + formatName(f) + " '" + path + "' 2>&1", out) != 0)
        {
            outMessage = "python3: " + out;
            return false;
        }
        std::istringstream lines(out);
        std::string line;
        // getline also returns an empty line, so an empty text still contributes one value; the
        // "empty" case relies on that to count seven.
        while (std::getline(lines, line))
            outValues.push_back(line);
        return true;
    }

private:
    std::string script() const { return dir + "/reader.py"; }

    // Reads the whole output before pclose, so a child that writes a lot is never left blocked;
    // returns the exit code, or -1 when popen fails or the child did not exit normally.
    static int run(const std::string& command, std::string& outText)
    {
        outText.clear();
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == 0)
            return -1;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            outText.append(buffer, n);
        int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir;
};

MurmurQuery::Channel channel(int id, const std::string& name, int parent, const std::string& description,
                             bool temporary, int position)
{
    MurmurQuery::Channel c;
    c.id = id;
    c.name = name;
    c.parent = parent;
    c.description = description;
    c.temporary = temporary;
    c.position = position;
    return c;
}

// The tree of the golden files: a root with two children, a grandchild,
// users in the first child, in the grandchild and in the root, and texts
// that exercise every escape.
CVPSerializer::QueryResult goldenResult()
{
    // The fields below are chosen so that the golden files hold each escape form, each flag set on
    // some user and each kind of undecodable byte.
    CVPSerializer::QueryResult r;
    r.success = true;
    // The success flag decides the document, so this text must not appear in the golden output.
    r.errStr = "ignored when the query succeeded";
    r.hasVersionTriplets = true;
    r.versionTriplets = MurmurQuery::VersionTriplets(1, 2, 19);
    // The upper-case key is still found, as ConfigurationLookup's "key case ignored" case shows,
    // and the server's 64738 overrides the default "1".
    r.allConf["PORT"] = "64738";
    r.allConf["registerName"] = "Sk\xC3\xA4rvell <\"Test\"> & 'Friends' \\ /";
    r.defConf["port"] = "1";
    r.defConf["registerName"] = "Default";
    r.defConf["users"] = "100";
    r.hasMumbleURL = true;
    r.mumbleURL = "mumble://127.0.0.1:64738/?version=1.2.0&title=a b";

    MurmurQuery::Tree::Node& root = r.tree.root;
    root.c = channel(0, "Root", -1, "Line 1\nLine 2\t<b>bold</b>", false, 0);

    MurmurQuery::Tree::Node lobby;
    lobby.c = channel(1, "Lobby & \"Friends\"", 0, "", false, 1);

    MurmurQuery::Tree::Node grand;
    // The literal is split after "\x9F" because 'e' is a hex digit and would otherwise be
    // swallowed into the escape.
    grand.c = channel(3, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", 1, "caf\xC3\xA9", true, 0);
    MurmurQuery::User u4;
    u4.session = 4;
    u4.userid = 7;
    u4.channel = 3;
    u4.name = "grand";
    // The explicit length keeps the NUL byte and what follows; built from a C string, the comment
    // would stop at "nul".
    u4.comment = std::string("nul\0inside", 10);
    u4.udpPing = INFINITY;
    grand.users.push_back(u4);
    lobby.children.push_back(grand);

    MurmurQuery::User u1;
    u1.session = 1;
    u1.userid = 5;
    u1.mute = true;
    u1.prioritySpeaker = true;
    u1.selfMute = true;
    u1.recording = true;
    u1.channel = 1;
    u1.name = "alice";
    u1.onlinesecs = 3600;
    u1.bytespersec = 1200;
    u1.version = 66052;
    u1.release = "1.2.4";
    u1.os = "Linux";
    u1.osversion = "Debian 12";
    u1.comment = "Hi \"all\" \\ <3 & 'bye'\t/";
    u1.idlesecs = 12;
    u1.tcpPing = 1.5f;
    u1.udpPing = 12.5f;
    lobby.users.push_back(u1);

    MurmurQuery::User u2;
    u2.session = 2;
    u2.userid = -1;
    u2.deaf = true;
    u2.selfDeaf = true;
    u2.tcponly = true;
    u2.channel = 1;
    // Split so that "b", a hex digit, is not read as part of "\xB6".
    u2.name = "b\xC3\xB6" "b";
    u2.onlinesecs = 5;
    u2.os = "Win";
    u2.osversion = "10";
    u2.identity = "id\x01x";
    u2.tcpPing = NAN;  // a client's own report: written as 0.00
    u2.udpPing = -INFINITY;
    u2.context = "ctx";
    lobby.users.push_back(u2);
    root.children.push_back(lobby);

    MurmurQuery::Tree::Node bad;
    // Twelve bytes: "bad\xFF", "byte" and "\0nul" are four each, so the NUL and "nul" are kept;
    // the split again stops 'b' from joining the hex escape.
    bad.c = channel(2, std::string("bad\xFF" "byte\0nul", 12), 0, "\x01\x1F\b\f\r", false, -2);
    root.children.push_back(bad);

    MurmurQuery::User u3;
    u3.session = 3;
    u3.suppress = true;
    u3.name = "root\xF0\x9F\x98\x80user";
    // Holds a truncated two-byte lead, a lone continuation byte and an encoded surrogate, all of
    // which the writer must turn into ASCII that parsers accept.
    u3.comment = "lone \xC3 and \x80 and \xED\xA0\x80";
    u3.udpPing = 33.333f;
    root.users.push_back(u3);
    return r;
}

// A failed result that still carries configuration, a tree and a URL: none
// of it may reach the error document.
CVPSerializer::QueryResult failedResult(const std::string& error, bool withVersion)
{
    // Copies the full golden result, so the error documents prove that the tree, configuration and
    // URL are left out when the query failed.
    CVPSerializer::QueryResult r = goldenResult();
    r.success = false;
    r.errStr = error;
    r.hasVersionTriplets = withVersion;
    // The golden 1.2.19 is replaced by a default-constructed value, so only withVersion decides
    // whether a version line is written.
    r.versionTriplets = MurmurQuery::VersionTriplets();
    return r;
}

// Compares with the files under SKARVELL_TEST_SOURCE_DIR/unit/golden byte for byte, then has the
// real parsers read each document; the read-back values are not compared here, only that both
// parsers accept.
TEST(CVPSerializerTest, GoldenDocumentsByteForByte)
{
    const struct
    {
        Format format;
        const char* file;
    } cases[] = {{FormatXML, "tree.xml"}, {FormatJSON, "tree.json"}};

    ParserRun parsers;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        SCOPED_TRACE(cases[i].file);
        const std::string expected = readFile(std::string(SKARVELL_TEST_SOURCE_DIR) + "/unit/golden/" + cases[i].file);
        ASSERT_FALSE(expected.empty());
        const UTF8String doc = render(goldenResult(), cases[i].format);
        EXPECT_EQ(expected, doc);
        EXPECT_TRUE(plainASCII(doc));

        std::vector<std::string> values;
        std::string message;
        // EXPECT rather than ASSERT, so a rejected XML document still lets the JSON case run.
        EXPECT_TRUE(parsers.read(doc, cases[i].format, values, message)) << message;
    }
}

TEST(CVPSerializerTest, EmptyTreeDocuments)
{
    CVPSerializer::QueryResult r;
    r.success = true;

    const UTF8String xml = render(r, FormatXML);
    // With a 53-byte namespace, a 41-byte schema-instance URI and a 115-byte schema location,
    // before is 276 + 209 = 485, so the document is 488 bytes and writes "488" as its length.
    const size_t before = 276 + strlen(kNamespace) + strlen(kXSI) + strlen(kSchemaLocation);
    // The size must equal the text before the length plus the digit count of the size itself.
    EXPECT_EQ(before + std::to_string(xml.size()).size(), xml.size());
    EXPECT_EQ(static_cast<long>(xml.size()), lengthMember(xml, FormatXML));
    EXPECT_EQ(19u, countLines(xml));
    EXPECT_EQ('\n', xml[xml.size() - 1]);
    EXPECT_NE(std::string::npos, xml.find("\t<channel \n"
                                          "\t description=\"\"\n"
                                          "\t id=\"0\"\n"
                                          "\t name=\"\"\n"
                                          "\t parent=\"0\"\n"
                                          "\t position=\"0\"\n"
                                          "\t temporary=\"false\"\n"
                                          "\t>\n"
                                          "\t</channel>\n"
                                          "</server>\n"));

    const UTF8String json = render(r, FormatJSON);
    // Unlike the error documents, the empty success document in JSON ends with "}" and no line
    // feed.
    EXPECT_EQ(208u, json.size());
    EXPECT_EQ(208, lengthMember(json, FormatJSON));
    EXPECT_EQ(14u, countLines(json));
    EXPECT_EQ(
        "{\n"
        "\t\"id\": 1,\n"
        "\t\"name\": \"\",\n"
        "\t\"x_skarvell_doclen\": 208,\n"
        "\t\"root\": {\n"
        "\t\t\t\"channels\": [],\n"
        "\t\t\t\"description\": \"\",\n"
        "\t\t\t\"id\": 0,\n"
        "\t\t\t\"name\": \"\",\n"
        "\t\t\t\"parent\": 0,\n"
        "\t\t\t\"position\": 0,\n"
        "\t\t\t\"temporary\": false,\n"
        "\t\t\t\"users\": []\n"
        "\t\t}\n"
        "}",
        json);
}

TEST(CVPSerializerTest, ErrorDocuments)
{
    // Each case fixes the whole document; for example the XML version line
    // "\t<x_skarvell_server_version>1.2.4</x_skarvell_server_version>\n" is 62 bytes, so 145
    // becomes 207, and the JSON one is 39 bytes, so 57 becomes 96.
    const struct
    {
        Format format;
        const char* error;
        bool withVersion;
        size_t size;
        const char* text;
    } cases[] = {
        {FormatXML, "abc", false, 145,
         "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<server>\n"
         "\t<x_skarvell_doclen>145</x_skarvell_doclen>\n"
         "\t<x_skarvell_error>abc</x_skarvell_error>\n</server>\n"},
        {FormatXML, "abc", true, 207,
         "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<server>\n"
         "\t<x_skarvell_server_version>1.2.4</x_skarvell_server_version>\n"
         "\t<x_skarvell_doclen>207</x_skarvell_doclen>\n"
         "\t<x_skarvell_error>abc</x_skarvell_error>\n</server>\n"},
        {FormatXML, "", false, 142,
         "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<server>\n"
         "\t<x_skarvell_doclen>142</x_skarvell_doclen>\n"
         "\t<x_skarvell_error></x_skarvell_error>\n</server>\n"},
        {FormatJSON, "abc", false, 57, "{\n\t\"x_skarvell_error\": \"abc\",\n\t\"x_skarvell_doclen\": 57\n}\n"},
        {FormatJSON, "abc", true, 96,
         "{\n\t\"x_skarvell_server_version\": \"1.2.4\",\n\t\"x_skarvell_error\": \"abc\",\n"
         "\t\"x_skarvell_doclen\": 96\n}\n"},
        {FormatJSON, "", false, 54, "{\n\t\"x_skarvell_error\": \"\",\n\t\"x_skarvell_doclen\": 54\n}\n"},
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        SCOPED_TRACE(std::string(formatName(cases[i].format)) + " case " + std::to_string(i));
        // In XML the length comes before the error, in JSON after it; an empty error text makes
        // each document exactly three bytes shorter than "abc" (145 to 142, 57 to 54).
        const UTF8String doc = render(failedResult(cases[i].error, cases[i].withVersion), cases[i].format);
        EXPECT_EQ(cases[i].text, doc);
        EXPECT_EQ(cases[i].size, doc.size());
    }

    // The version text is written as it is made, a negative part included.
    CVPSerializer::QueryResult r = failedResult("x", true);
    // A negative part is written with its sign, as "-1.0.3".
    r.versionTriplets = MurmurQuery::VersionTriplets(-1, 0, 3);
    EXPECT_NE(std::string::npos, render(r, FormatXML).find(">-1.0.3</x_skarvell_server_version>\n"));
    EXPECT_NE(std::string::npos, render(r, FormatJSON).find("\t\"x_skarvell_server_version\": \"-1.0.3\",\n"));
}

TEST(CVPSerializerTest, LengthMemberAcrossPowersOfTen)
{
    // Length of the error document without version and with an empty error
    // text, before the length is inserted.
    const struct
    {
        Format format;
        // base is the empty-error document without its length digits: 142 - 3 = 139 for XML and 54
        // - 2 = 52 for JSON.
        size_t base;
        size_t targets[3];
    } cases[] = {{FormatXML, 139, {995, 9995, 99995}}, {FormatJSON, 52, {95, 995, 9995}}};

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        for (size_t t = 0; t < 3; ++t)
        {
            // Each target range crosses a change in digit count; for XML, before 996 gives 996 + 3
            // = 999, but before 997 would give 1000, which has four digits, so the document must
            // be 1001.
            for (size_t before = cases[i].targets[t]; before <= cases[i].targets[t] + 5; ++before)
            {
                SCOPED_TRACE(std::string(formatName(cases[i].format)) + " " + std::to_string(before));
                // The error text is the only variable part: before - base bytes of 'e', which need
                // no escaping.
                const UTF8String doc =
                    render(failedResult(std::string(before - cases[i].base, 'e'), false), cases[i].format);
                const long member = lengthMember(doc, cases[i].format);
                EXPECT_EQ(static_cast<long>(doc.size()), member);
                // This fails if the writer counts a digit too few or too many at the boundary.
                EXPECT_EQ(before + std::to_string(member).size(), doc.size());
            }
        }
    }

    // Success documents that cross 1000 through the length of the server's name.
    for (int f = FormatXML; f <= FormatJSON; ++f)
    {
        const Format format = static_cast<Format>(f);
        CVPSerializer::QueryResult r;
        r.success = true;
        const UTF8String unnamed = render(r, format);
        // Measured from the rendered empty document rather than hard-coded; for JSON it is 208 - 3
        // = 205.
        const size_t base = unnamed.size() - std::to_string(unnamed.size()).size();
        for (size_t before = 995; before <= 1000; ++before)
        {
            SCOPED_TRACE(std::string(formatName(format)) + " success " + std::to_string(before));
            // registerName becomes the document's name, so 'n' characters, which need no escaping,
            // lengthen the header by exactly before - base bytes.
            r.allConf["registerName"] = std::string(before - base, 'n');
            const UTF8String doc = render(r, format);
            EXPECT_EQ(static_cast<long>(doc.size()), lengthMember(doc, format));
            EXPECT_EQ(before + std::to_string(doc.size()).size(), doc.size());
        }
    }
}

// Puts `text` everywhere a text reaches a document, in the order in which the
// reader script prints them back.
CVPSerializer::QueryResult placeEverywhere(const std::string& text)
{
    // The seven texts are the server name, URL, root name, root description, child name, user name
    // and user comment; the reader prints the last three only when the root has both a child
    // channel and a user.
    CVPSerializer::QueryResult r;
    r.success = true;
    r.allConf["registerName"] = text;
    r.hasMumbleURL = true;
    r.mumbleURL = text;
    r.tree.root.c.name = text;
    r.tree.root.c.description = text;
    MurmurQuery::Tree::Node child;
    child.c.name = text;
    r.tree.root.children.push_back(child);
    MurmurQuery::User user;
    user.name = text;
    user.comment = text;
    r.tree.root.users.push_back(user);
    r.tree.root.users.push_back(user);
    return r;
}

// Every text goes through both formats in both the success and the error document; each document
// must be plain ASCII, carry its own size and be accepted by xmllint or jq and by Python.
TEST(CVPSerializerTest, HostileTextsAreReadBackByRealParsers)
{
    std::string controls;
    // Covers 0x01 to 0x1F; NUL has its own case. XML cannot give them back because the escaper
    // writes "?" for all of them except tab, line feed and carriage return.
    for (int b = 1; b < 0x20; ++b)
        controls += static_cast<char>(b);

    // Whether the parsers must give the text back unchanged.
    const struct
    {
        const char* label;
        std::string text;
        bool xmlExact;
        bool jsonExact;
    } cases[] = {
        {"empty", "", true, true},
        {"markup", "\"'&<>&amp;&#0;]]></server><!-- -->", true, true},
        {"backslashes", "\\ \\\\ \\\" \\u0041 \\n /", true, true},
        {"controls", controls, false, true},
        {"white space", "a\tb\nc\rd", true, true},
        {"delete", "a\x7F" "b", true, true},
        {"nul", std::string("a\0b", 3), false, true},
        {"non-ASCII and emoji", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", true, true},
        {"invalid UTF-8", "\xFF\xFE \xC3( \x80\xBF \xE2\x82 \xF0\x9F\x98 end\xC3", false, false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80 \xF8\x88\x80\x80 \xFF\xBF\xBF\xBF", false, false},
        {"overlong", "\xC0\x80 \xC1\xBF \xE0\x80\xAF", false, false},
        {"lone surrogate", "\xED\xA0\x80", false, false},
        {"lone low surrogate", "\xED\xB0\x80", false, false},
        {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false, false},
        {"noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF", false, true},
        {"length markers",
         "<x_skarvell_doclen>1</x_skarvell_doclen> \"x_skarvell_doclen\": 1, x_skarvell_doclen", true, true},
    };

    ParserRun parsers;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const std::string& text = cases[i].text;
        const CVPSerializer::QueryResult success = placeEverywhere(text);
        const CVPSerializer::QueryResult failure = failedResult(text, true);
        for (int f = FormatXML; f <= FormatJSON; ++f)
        {
            const Format format = static_cast<Format>(f);
            // Not exact means only acceptance, ASCII output and the length member are checked:
            // invalid bytes and surrogates become "?" in both formats, and U+FFFE and U+FFFF
            // become "?" only in XML.
            const bool exact = format == FormatXML ? cases[i].xmlExact : cases[i].jsonExact;
            const CVPSerializer::QueryResult* results[] = {&success, &failure};
            // Seven values from placeEverywhere and one, the error text, from the error document.
            const size_t expectedValues[] = {7, 1};
            for (size_t k = 0; k < 2; ++k)
            {
                SCOPED_TRACE(std::string(cases[i].label) + ", " + formatName(format) +
                             (k == 0 ? ", success" : ", error"));
                const UTF8String doc = render(*results[k], format);
                EXPECT_TRUE(plainASCII(doc));
                EXPECT_EQ(static_cast<long>(doc.size()), lengthMember(doc, format));

                std::vector<std::string> values;
                std::string message;
                // ASSERT ends the test at the first rejection and prints the document, since later
                // cases would only repeat the message.
                ASSERT_TRUE(parsers.read(doc, format, values, message)) << message << "\n" << doc;
                ASSERT_EQ(expectedValues[k], values.size());
                if (exact)
                {
                    for (size_t v = 0; v < values.size(); ++v)
                        EXPECT_EQ(hex(text), values[v]) << "value " << v;
                }
            }
        }
    }
}

// The rules shown: a server key overrides a default one whatever its case, presence rather than a
// non-empty value decides, and among keys that differ only in case the first in byte order is
// used.
TEST(CVPSerializerTest, ConfigurationLookup)
{
    ConfigMap none;
    ConfigMap port;
    port["port"] = "64738";
    ConfigMap emptyPort;
    emptyPort["port"] = "";
    ConfigMap upperPort;
    upperPort["PORT"] = "1234";
    ConfigMap twoCases;
    twoCases["port"] = "lower";
    // 'P' (0x50) sorts before 'p' (0x70), so "Port" with "capital" is the one written.
    twoCases["Port"] = "capital";
    ConfigMap defaults;
    defaults["registerName"] = "Default name";
    defaults["port"] = "1";
    defaults["users"] = "100";
    ConfigMap server;
    server["REGISTERNAME"] = "Server name";
    server["USERS"] = "not a number";

    // The header lines after the id, in document order.
    const struct
    {
        const char* label;
        // The struct holds references to the maps declared above, which outlive the array.
        const ConfigMap& allConf;
        const ConfigMap& defConf;
        bool hasMumbleURL;
        const char* mumbleURL;
        Pairs expected;
    } cases[] = {
        {"nothing found", none, none, false, "", {{"name", ""}}},
        {"defaults only", none, defaults, false, "",
         {{"name", "Default name"}, {"x_skarvell_connectport", "1"}, {"x_skarvell_max_users", "100"}}},
        {"server wins", server, defaults, false, "",
         {{"name", "Server name"}, {"x_skarvell_connectport", "1"}, {"x_skarvell_max_users", "not a number"}}},
        {"server port", port, defaults, false, "",
         {{"name", "Default name"}, {"x_skarvell_connectport", "64738"}, {"x_skarvell_max_users", "100"}}},
        {"empty server port wins", emptyPort, defaults, false, "",
         {{"name", "Default name"}, {"x_skarvell_connectport", ""}, {"x_skarvell_max_users", "100"}}},
        {"key case ignored", upperPort, none, false, "", {{"name", ""}, {"x_skarvell_connectport", "1234"}}},
        {"first in byte order wins", twoCases, none, false, "",
         {{"name", ""}, {"x_skarvell_connectport", "capital"}}},
        {"default port case ignored", none, upperPort, false, "", {{"name", ""}, {"x_skarvell_connectport", "1234"}}},
        {"url", none, none, true, "mumble://localhost/", {{"name", ""}, {"x_connecturl", "mumble://localhost/"}}},
        {"empty url", none, none, true, "", {{"name", ""}, {"x_connecturl", ""}}},
        {"url not configured", none, none, false, "mumble://ignored/", {{"name", ""}}},
    };

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        SCOPED_TRACE(cases[i].label);
        CVPSerializer::QueryResult r;
        r.success = true;
        r.allConf = cases[i].allConf;
        r.defConf = cases[i].defConf;
        r.hasMumbleURL = cases[i].hasMumbleURL;
        r.mumbleURL = cases[i].mumbleURL;

        std::string xmlLines;
        std::string jsonLines;
        for (size_t k = 0; k < cases[i].expected.size(); ++k)
        {
            const std::pair<std::string, std::string>& p = cases[i].expected[k];
            // The expected values contain nothing that escapes, so they can be pasted in raw; XML
            // writes each header as " key=\"value\"\n".
            xmlLines += " " + p.first + "=\"" + p.second + "\"\n";
            jsonLines += "\t\"" + p.first + "\": \"" + p.second + "\",\n";
        }

        const UTF8String xml = render(r, FormatXML);
        const std::string xmlStart = " id=\"1\"\n";
        // The server element is the only one with id 1, since the root channel has id 0; its
        // attribute lines end at the next ">\n".
        const size_t xmlFrom = xml.find(xmlStart) + xmlStart.size();
        EXPECT_EQ(xmlLines, xml.substr(xmlFrom, xml.find(">\n", xmlFrom) - xmlFrom));

        const UTF8String json = render(r, FormatJSON);
        const std::string jsonStart = "{\n\t\"id\": 1,\n";
        ASSERT_EQ(0u, json.find(jsonStart));
        // In JSON the header lines run from the id up to the length line, so each expected line
        // ends with a comma.
        const size_t jsonTo = json.find("\t\"x_skarvell_doclen\": ");
        EXPECT_EQ(jsonLines, json.substr(jsonStart.size(), jsonTo - jsonStart.size()));
    }
}

// Output strings filled in advance, including a length marker, and a writer reused from success to
// failure must still give exactly what a fresh writer gives.
TEST(CVPSerializerTest, OutputIsReplaced)
{
    CVPSerializer::QueryResult success = goldenResult();
    CVPSerializer::QueryResult failure = failedResult("went wrong", true);
    const CVPSerializer::QueryResult* results[] = {&success, &failure};
    CVPSerializer writer;
    for (size_t k = 0; k < 2; ++k)
    {
        UTF8String xml = "stale text that must go <x_skarvell_doclen>";
        UTF8String json = "stale text that must go \"x_skarvell_doclen\": ";
        writer.resultToXML(*results[k], xml);
        writer.resultToJSON(*results[k], json);
        // Equality with a fresh rendering shows the old text was replaced, not appended to, and
        // that the stale marker did not change the counted length.
        EXPECT_EQ(render(*results[k], FormatXML), xml);
        EXPECT_EQ(render(*results[k], FormatJSON), json);
    }
}

}
