// The configuration file: lines that begin, at their first character and
// case-sensitively, with one of six keys; the value is the rest of the line.
// A later line replaces an earlier one with the same key. Murmur's own ini
// file can serve unchanged: its "ice=" line is read, the rest is ignored.
#ifndef SKARVELL_CONF_H
#define SKARVELL_CONF_H

#include "types.h"

class Conf
{
public:
    Conf();
    virtual ~Conf();

    void clear();
    // False only when the file cannot be read.
    bool parseFromFile(const UTF8String& file);

    bool getHasIce() const { return hasIce; }
    bool getHasSkarvellIceSecret() const { return hasSkarvellIceSecret; }
    bool getHasSkarvellIP() const { return hasSkarvellIP; }
    bool getHasSkarvellPort() const { return hasSkarvellPort; }
    bool getHasSkarvellMumbleURL() const { return hasSkarvellMumbleURL; }
    bool getHasSkarvellUseICESDK() const { return hasSkarvellUseICESDK; }
    const UTF8String& getIce() const { return ice; }
    const UTF8String& getSkarvellIceSecret() const { return skarvellIceSecret; }
    const UTF8String& getSkarvellIP() const { return skarvellIP; }
    const UTF8String& getSkarvellPort() const { return skarvellPort; }
    const UTF8String& getSkarvellMumbleURL() const { return skarvellMumbleURL; }
    const UTF8String& getSkarvellUseICESDK() const { return skarvellUseICESDK; }

private:
    bool hasIce;
    bool hasSkarvellIceSecret;
    bool hasSkarvellIP;
    bool hasSkarvellPort;
    bool hasSkarvellMumbleURL;
    bool hasSkarvellUseICESDK;
    UTF8String ice;
    UTF8String skarvellIceSecret;
    UTF8String skarvellIP;
    UTF8String skarvellPort;
    UTF8String skarvellMumbleURL;
    UTF8String skarvellUseICESDK;
};

#endif
