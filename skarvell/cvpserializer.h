// The CVP document writer: renders the outcome of one Murmur query as the
// channel-viewer document that clients receive, in XML or in JSON, or as an
// error document carrying the error text. Every document states its own
// length in bytes inside itself.
#ifndef SKARVELL_CVPSERIALIZER_H
#define SKARVELL_CVPSERIALIZER_H

#include "murmurquery.h"
#include "types.h"

class CVPSerializer
{
public:
    // The outcome of one Murmur query, as the refresh hands it to the writer.
    class QueryResult
    {
    public:
        QueryResult() : success(false), hasVersionTriplets(false), hasMumbleURL(false) {}

        bool success;
        UTF8String errStr;                          // read only when success is false
        bool hasVersionTriplets;
        MurmurQuery::VersionTriplets versionTriplets;  // 1.2.4 until set
        MurmurQuery::ConfigMap defConf;             // Murmur's default configuration
        MurmurQuery::ConfigMap allConf;             // the booted server's configuration
        MurmurQuery::Tree tree;
        bool hasMumbleURL;                          // also true for an empty URL
        UTF8String mumbleURL;
    };

    // The largest document the writer renders. A tree that Murmur can send
    // (at most a 64 MiB message) renders to far less, unless it nests a
    // great many users deep down, where every line is indented by the
    // depth; such a tree would otherwise take gigabytes.
    static const uint32 kMaxDocumentSize = 256 * 1024 * 1024;

    CVPSerializer() {}
    ~CVPSerializer() {}

    // Both replace the content of their output with the whole document and
    // return true, or, when the document would grow past kMaxDocumentSize,
    // leave the output empty and return false. Error documents always fit.
    bool resultToXML(const QueryResult& result, UTF8String& outXML) const;
    bool resultToJSON(const QueryResult& result, UTF8String& outJSON) const;

private:
    void makeErroneousXML(const UTF8String& errorStr, const UTF8String& versionStr, UTF8String& outXML) const;
    void makeErroneousJSON(const UTF8String& errorStr, const UTF8String& versionStr, UTF8String& outJSON) const;
    bool makeSuccessfulXML(const QueryResult& result, UTF8String& outXML) const;
    bool makeSuccessfulJSON(const QueryResult& result, UTF8String& outJSON) const;

    // The channel trees append to the document in place; false as soon as
    // it has grown past kMaxDocumentSize.
    bool makeXMLChannelTree(const UTF8String& indent, const MurmurQuery::Tree::Node& treeNode,
                            UTF8String& outXML) const;
    UTF8String encodeForXML(int val) const;
    UTF8String encodeForXML(bool val) const;
    UTF8String encodeForXML(const UTF8String& val) const;
    UTF8String encodeForXML(float val) const;

    bool makeJSONChannelTree(const UTF8String& indent, const MurmurQuery::Tree::Node& treeNode,
                             UTF8String& outJSON) const;
    UTF8String encodeForJSONNumber(int val) const;
    UTF8String encodeForJSONNumber(float val) const;
    UTF8String encodeForJSONBoolean(bool val) const;
    UTF8String encodeForJSONString(const UTF8String& val) const;

    // Looks `key` up case-insensitively in the server's configuration, then in
    // the default one; the server's entry wins even when its value is empty.
    bool lookupConfKey(const MurmurQuery::ConfigMap& defConf, const MurmurQuery::ConfigMap& allConf,
                       const UTF8String& key, UTF8String& outVal) const;

    // The three configuration values both success documents show: the name
    // always (empty when missing), the port and user limit only when found.
    struct ServerConf
    {
        UTF8String name;
        UTF8String port;
        UTF8String users;
        bool hasPort;
        bool hasUsers;
    };
    ServerConf lookupServerConf(const QueryResult& result) const;
};

#endif
