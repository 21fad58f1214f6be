#include "conf.h"

#include "kitchensink.h"

Conf::Conf()
{
    clear();
}

Conf::~Conf()
{
}

void Conf::clear()
{
    hasIce = false;
    hasSkarvellIceSecret = false;
    hasSkarvellIP = false;
    hasSkarvellPort = false;
    hasSkarvellMumbleURL = false;
    hasSkarvellUseICESDK = false;
    ice.clear();
    skarvellIceSecret.clear();
    skarvellIP.clear();
    skarvellPort.clear();
    skarvellMumbleURL.clear();
    skarvellUseICESDK.clear();
}

bool Conf::parseFromFile(const UTF8String& file)
{
    clear();
    UTF8StringList fileLines;
    // Windows Notepad and other editors put a UTF-8 byte order mark in front
    // of the first line; it is no part of the first key.
    const bool skipUTF8BOM = true;
    if (!KitchenSink::parseFileIntoLines(file, fileLines, skipUTF8BOM))
        return false;

    struct Key
    {
        const char* text;
        bool* has;
        UTF8String* value;
    };
    // Tested in this order; only the first key that matches counts.
    const Key keys[] = {
        {"ice=", &hasIce, &ice},
        {"skarvell_icesecret=", &hasSkarvellIceSecret, &skarvellIceSecret},
        {"skarvell_ip=", &hasSkarvellIP, &skarvellIP},
        {"skarvell_port=", &hasSkarvellPort, &skarvellPort},
        {"skarvell_mumble_url=", &hasSkarvellMumbleURL, &skarvellMumbleURL},
        {"skarvell_use_ice_sdk=", &hasSkarvellUseICESDK, &skarvellUseICESDK},
    };

    for (UTF8StringList::const_iterator line = fileLines.begin(); line != fileLines.end(); ++line)
    {
        for (size_t k = 0; k < sizeof(keys) / sizeof(keys[0]); ++k)
        {
            const UTF8String key(keys[k].text);
            if (line->compare(0, key.size(), key) != 0)
                continue;
            *keys[k].has = true;
            *keys[k].value = line->substr(key.size());
            if (keys[k].value == &ice)
                KitchenSink::removeOuterQuotes(ice);
            break;
        }
    }
    return true;
}
