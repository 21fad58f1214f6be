// The configuration reader on files as editors save them: a UTF-8 byte order
// mark in front of the first line, and the same bytes anywhere else.
#include "conf.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace
{

const std::string kBOM = "\xEF\xBB\xBF";

// Writes `bytes` to a fresh file and reads it with a Conf.
class ConfFile
{
public:
    explicit ConfFile(const std::string& bytes)
    {
        char pattern[] = "/tmp/skarvell-conf-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd != -1)
        {
            path_ = pattern;
            FILE* f = fdopen(fd, "wb");
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    }
    ~ConfFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    bool read(Conf& conf) const { return !path_.empty() && conf.parseFromFile(path_); }

private:
    std::string path_;
};

}  // namespace

TEST(ConfByteOrderMark, SkippedOnlyAtTheStartOfTheFile)
{
    const struct
    {
        const char* label;
        std::string bytes;
        bool hasIce;
        std::string ice;
        bool hasPort;
        std::string port;
    } cases[] = {
        {"mark, LF", kBOM + "ice=\"tcp -h 127.0.0.1 -p 6502\"\nskarvell_port=1\n", true, "tcp -h 127.0.0.1 -p 6502",
         true, "1"},
        {"mark, CR LF", kBOM + "ice=a\r\nskarvell_port=1\r\n", true, "a", true, "1"},
        {"mark, no line end", kBOM + "ice=a", true, "a", false, ""},
        {"mark on a line of its own", kBOM + "\nice=a\n", true, "a", false, ""},
        {"mark alone", kBOM, false, "", false, ""},
        {"mark before a later key", kBOM + "skarvell_port=1\nice=a\n", true, "a", true, "1"},
        // Only the first three bytes of the file are looked at.
        {"two marks", kBOM + kBOM + "ice=a\n", false, "", false, ""},
        {"mark after an empty line", "\n" + kBOM + "ice=a\n", false, "", false, ""},
        {"mark after CR LF", "\r\n" + kBOM + "ice=a\n", false, "", false, ""},
        {"mark after a blank", " " + kBOM + "ice=a\n", false, "", false, ""},
        {"mark on the second line", "skarvell_port=1\n" + kBOM + "ice=a\n", false, "", true, "1"},
        {"mark in a value", "ice=" + kBOM + "a\n", true, kBOM + "a", false, ""},
        {"mark behind a NUL chunk", std::string(1, '\0') + std::string(4095, 'x') + kBOM + "ice=a\n", false, "",
         false, ""},
        // Incomplete or other marks are bytes like any other.
        {"EF BB", "\xEF\xBB" "ice=a\n", false, "", false, ""},
        {"EF BB BE", "\xEF\xBB\xBE" "ice=a\n", false, "", false, ""},
        {"UTF-16 mark", "\xFF\xFE" "ice=a\n", false, "", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        ConfFile file(c.bytes);
        Conf conf;
        ASSERT_TRUE(file.read(conf));
        EXPECT_EQ(c.hasIce, conf.getHasIce());
        EXPECT_EQ(c.ice, conf.getIce());
        EXPECT_EQ(c.hasPort, conf.getHasSkarvellPort());
        EXPECT_EQ(c.port, conf.getSkarvellPort());
    }
}
