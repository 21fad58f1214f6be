// Channel tree assembly from Murmur's two flat lists: which channel is the
// root, the order of children and users, what is left out, that no input
// (repeated ids, loops, very deep chains) keeps the descent from ending, and
// that the trees it refuses (too deep, or blown up by repeated ids) fail
// with a message instead of being cut or built.
#include "fakeice.h"
#include "murmurquerynoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using fakeice::renderTree;
typedef MurmurQuery::Tree Tree;

namespace
{

MurmurQuery::Channel channel(int id, int parent, int position = 0)
{
    MurmurQuery::Channel c;
    c.id = id;
    c.parent = parent;
    c.position = position;
    c.name = "c" + std::to_string(id);
    return c;
}

MurmurQuery::User user(const std::string& name, int channel)
{
    MurmurQuery::User u;
    u.name = name;
    u.channel = channel;
    return u;
}

// The assembled tree; `error` gets the message, `ok` the result.
Tree assemble(const MurmurQuery::ChannelList& channels, const MurmurQuery::UserList& users, bool& ok,
              UTF8String& error)
{
    Tree tree;
    // A stale tree must be replaced, not added to.
    tree.root.c.id = 77;
    tree.root.children.push_back(Tree::Node());
    tree.root.users.push_back(user("stale", 77));
    error = "stale";
    ok = MurmurQueryNoICE::makeTreeFromLists(channels, users, tree, error);
    return tree;
}

// The same for lists that must assemble.
Tree assemble(const std::vector<MurmurQuery::Channel>& channels, const std::vector<MurmurQuery::User>& users)
{
    bool ok = false;
    UTF8String error;
    const Tree tree = assemble(MurmurQuery::ChannelList(channels.begin(), channels.end()),
                               MurmurQuery::UserList(users.begin(), users.end()), ok, error);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ("", error);
    return tree;
}

// Nodes and user copies in a tree.
void count(const Tree::Node& node, size_t& nodes, size_t& users)
{
    ++nodes;
    users += node.users.size();
    for (std::list<Tree::Node>::const_iterator child = node.children.begin(); child != node.children.end(); ++child)
        count(*child, nodes, users);
}

const char kTooDeep[] = "The channel tree nests deeper than 512 levels.";
const char kTooLarge[] =
    "The channel list repeats channel ids so often that the tree would grow past 4 times the size of the channel "
    "and user lists.";

}

TEST(TreeAssembly, Cases)
{
    typedef std::vector<MurmurQuery::Channel> Channels;
    typedef std::vector<MurmurQuery::User> Users;
    struct Case
    {
        const char* name;
        Channels channels;
        Users users;
        const char* tree;
    };
    const std::vector<Case> cases = {
        {"no channels", {}, {user("a", 0)}, "0"},
        {"no root", {channel(0, 5), channel(1, 0)}, {user("a", 0)}, "0"},
        {"root alone, with its users", {channel(4, -1)}, {user("a", 4), user("b", 5), user("c", 4)}, "4{a,c}"},
        {"children in list order, not by position",
         {channel(0, -1), channel(2, 0, 1), channel(1, 0, 0), channel(3, 0, -5)},
         {},
         "0(2,1,3)"},
        {"depth first", {channel(0, -1), channel(1, 0), channel(2, 0), channel(3, 1), channel(4, 3)}, {},
         "0(1(3(4)),2)"},
        {"child listed before its parent", {channel(3, 1), channel(0, -1), channel(1, 0)}, {}, "0(1(3))"},
        {"the first root wins", {channel(0, 5), channel(1, -1), channel(2, 1), channel(9, -1), channel(3, 9)},
         {user("a", 9), user("b", 2)}, "1(2{b})"},
        {"parent that names no channel", {channel(0, -1), channel(1, 0), channel(5, 42), channel(6, 5)},
         {user("lost", 5), user("lost too", 6), user("kept", 1)}, "0(1{kept})"},
        {"users keep their order, unknown channels dropped", {channel(0, -1), channel(1, 0)},
         {user("z", 1), user("y", 0), user("ghost", 8), user("x", 1), user("w", 0)}, "0{y,w}(1{z,x})"},
        {"own parent", {channel(0, -1), channel(1, 0), channel(7, 7), channel(8, 7)}, {user("u", 7)}, "0(1)"},
        {"loop outside the tree", {channel(0, -1), channel(1, 2), channel(2, 1)}, {}, "0"},
        {"one id under two parents: both subtrees",
         {channel(0, -1), channel(1, 0), channel(2, 0), channel(3, 1), channel(3, 2), channel(4, 3)},
         {user("u", 3)}, "0(1(3{u}(4)),2(3{u}(4)))"},
        {"a descendant with the root's id is not descended into",
         {channel(0, -1), channel(1, 0), channel(0, 1), channel(2, 0)}, {user("r", 0)}, "0{r}(1,2)"},
        {"a descendant with its parent's id", {channel(0, -1), channel(1, 0), channel(1, 1), channel(2, 1)}, {},
         "0(1(2))"},
        {"a channel with the id -1", {channel(0, -1), channel(-1, 0), channel(5, -1)}, {}, "0(-1(5))"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Tree tree = assemble(cases[i].channels, cases[i].users);
        EXPECT_EQ(cases[i].tree, renderTree(tree.root)) << cases[i].name;
    }

    // The empty tree is the default one: not even a stale user survives,
    // and its root is no root channel (parent 0).
    const Tree empty = assemble({channel(1, 0)}, {user("a", 0)});
    EXPECT_EQ(0, empty.root.c.parent);
    EXPECT_EQ("", empty.root.c.name);
    EXPECT_TRUE(empty.root.users.empty());
}

TEST(TreeAssembly, NodesHoldWholeCopies)
{
    MurmurQuery::Channel root = channel(0, -1);
    root.name = "Root";
    root.description = "desc";
    MurmurQuery::Channel child = channel(1, 0, 7);
    child.temporary = true;
    MurmurQuery::User u = user("alice", 1);
    u.session = 3;
    u.udpPing = 2.5f;
    u.comment = "hi";
    MurmurQuery::ChannelList channels = {root, child};
    MurmurQuery::UserList users = {u};
    Tree tree;
    UTF8String error;
    ASSERT_TRUE(MurmurQueryNoICE::makeTreeFromLists(channels, users, tree, error)) << error;
    channels.clear();
    users.clear();

    EXPECT_EQ("Root", tree.root.c.name);
    EXPECT_EQ("desc", tree.root.c.description);
    EXPECT_EQ(-1, tree.root.c.parent);
    ASSERT_EQ(1u, tree.root.children.size());
    const Tree::Node& node = tree.root.children.front();
    EXPECT_EQ(7, node.c.position);
    EXPECT_TRUE(node.c.temporary);
    EXPECT_EQ("c1", node.c.name);
    ASSERT_EQ(1u, node.users.size());
    EXPECT_EQ(3, node.users.front().session);
    EXPECT_EQ(2.5f, node.users.front().udpPing);
    EXPECT_EQ("hi", node.users.front().comment);
}

// A chain of channels, each the child of the one before: a tree of at most
// kMaxTreeDepth levels (the root is the first) comes out whole; a longer
// chain fails instead of being cut, and the descent stays on the stack
// whatever the length of the chain.
TEST(TreeAssembly, DeepChainsUpToTheDepthLimitOnly)
{
    const size_t limit = MurmurQuery::kMaxTreeDepth;
    const size_t lengths[] = {limit - 1, limit, limit + 1, 2000, 20000};
    for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); ++i)
    {
        const size_t length = lengths[i];
        SCOPED_TRACE("chain of " + std::to_string(length));
        // Listed deepest first, so every level walks past the whole chain.
        MurmurQuery::ChannelList channels;
        for (size_t id = 0; id < length; ++id)
            channels.push_front(channel(static_cast<int>(id), static_cast<int>(id) - 1));
        MurmurQuery::UserList users;
        users.push_back(user("deepest", static_cast<int>(length) - 1));
        users.push_back(user("at the limit", static_cast<int>(limit) - 1));

        bool ok = false;
        UTF8String error;
        const Tree tree = assemble(channels, users, ok, error);
        if (length > limit)
        {
            EXPECT_FALSE(ok);
            EXPECT_EQ(kTooDeep, error);
            EXPECT_EQ("0", renderTree(tree.root));
            EXPECT_TRUE(tree.root.users.empty());
            continue;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ("", error);
        size_t levels = 1;
        const Tree::Node* node = &tree.root;
        std::string usersSeen;
        for (;;)
        {
            EXPECT_EQ(static_cast<int>(levels) - 1, node->c.id);
            for (std::list<MurmurQuery::User>::const_iterator u = node->users.begin(); u != node->users.end(); ++u)
                usersSeen += u->name + ";";
            if (node->children.empty())
                break;
            ASSERT_EQ(1u, node->children.size());
            node = &node->children.front();
            ++levels;
        }
        EXPECT_EQ(length, levels);
        EXPECT_EQ(length == limit ? "deepest;at the limit;" : "deepest;", usersSeen);
    }
}

// Channels that a deeper level would hold but that are left out for other
// reasons (their id is on the path already) do not make a tree too deep.
TEST(TreeAssembly, ChannelsLeftOutDoNotCountAsLevels)
{
    const int limit = static_cast<int>(MurmurQuery::kMaxTreeDepth);
    std::vector<MurmurQuery::Channel> channels;
    for (int id = 0; id < limit; ++id)
        channels.push_back(channel(id, id - 1));
    channels.push_back(channel(0, limit - 1));   // the root's id below the deepest channel
    const Tree tree = assemble(channels, {});
    size_t nodes = 0, users = 0;
    count(tree.root, nodes, users);
    EXPECT_EQ(static_cast<size_t>(limit), nodes);
}

namespace
{

// A root and then `levels` levels, each holding two channels that share one
// id and name the level above as parent: every level doubles the nodes.
MurmurQuery::ChannelList doubling(int levels)
{
    MurmurQuery::ChannelList channels(1, channel(0, -1));
    for (int level = 1; level <= levels; ++level)
    {
        channels.push_back(channel(level, level - 1));
        channels.push_back(channel(level, level - 1));
    }
    return channels;
}

}

// Repeated ids multiply nodes and user copies. A tree that stays within four
// times what the lists hold comes out as before; past that the assembly
// fails at once, before it has built more than that.
TEST(TreeAssembly, RepeatedIdsCannotBlowTheTreeUp)
{
    struct Case
    {
        const char* name;
        MurmurQuery::ChannelList channels;
        MurmurQuery::UserList users;
        bool ok;
        size_t nodes, userCopies;   // of the tree, when it is built
    };
    std::vector<Case> cases;
    // 2^21 - 1 nodes if it were built.
    cases.push_back({"20 doubling levels", doubling(20), {}, false, 0, 0});
    cases.push_back({"5 doubling levels", doubling(5), MurmurQuery::UserList(1, user("u", 5)), true, 63, 32});

    // One id under the root 300 times, and 300 users in it: each occurrence
    // would copy every user, 90,000 copies.
    MurmurQuery::ChannelList wide(1, channel(0, -1));
    MurmurQuery::UserList crowd;
    for (int i = 0; i < 300; ++i)
    {
        wide.push_back(channel(1, 0));
        crowd.push_back(user("u" + std::to_string(i), 1));
    }
    cases.push_back({"300 occurrences of an id with 300 users", wide, crowd, false, 0, 0});
    // The same with one user: 300 copies of a small record stay within.
    cases.push_back({"300 occurrences of an id with 1 user", wide, MurmurQuery::UserList(1, user("u", 1)), true, 301,
                     300});

    // A channel with a large description below an id that occurs 1,000
    // times: few nodes, but each copy carries the whole text.
    MurmurQuery::ChannelList heavy(1, channel(0, -1));
    for (int i = 0; i < 1000; ++i)
        heavy.push_back(channel(1, 0));
    MurmurQuery::Channel big = channel(2, 1);
    big.description.assign(1 << 20, 'd');
    heavy.push_back(big);
    cases.push_back({"a 1 MB channel under an id listed 1,000 times", heavy, {}, false, 0, 0});
    // A 1 MB user comment likewise.
    MurmurQuery::User talker = user("talker", 1);
    talker.comment.assign(1 << 20, 'c');
    cases.push_back({"a 1 MB user in an id listed 1,000 times", MurmurQuery::ChannelList(heavy.begin(), --heavy.end()),
                     MurmurQuery::UserList(1, talker), false, 0, 0});

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        bool ok = !c.ok;
        UTF8String error;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        const Tree tree = assemble(c.channels, c.users, ok, error);
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_LT(ms, 1000);
        EXPECT_EQ(c.ok, ok);
        size_t nodes = 0, userCopies = 0;
        count(tree.root, nodes, userCopies);
        if (c.ok)
        {
            EXPECT_EQ("", error);
            EXPECT_EQ(c.nodes, nodes);
            EXPECT_EQ(c.userCopies, userCopies);
        }
        else
        {
            EXPECT_EQ(kTooLarge, error);
            EXPECT_EQ("0", renderTree(tree.root));
        }
    }
}

namespace
{

// Below a chain of `depth` channels, one id `count` times, and `count`
// channels under it that carry the id of its parent, so that every one of
// the `count` nodes passes over `count` channels whose ids are on its path.
MurmurQuery::ChannelList repeatedBelowAChain(int depth, int count)
{
    MurmurQuery::ChannelList channels;
    for (int id = 0; id < depth; ++id)
        channels.push_back(channel(id, id - 1));
    for (int i = 0; i < count; ++i)
        channels.push_back(channel(depth, depth - 1));
    for (int i = 0; i < count; ++i)
        channels.push_back(channel(depth - 1, depth));
    return channels;
}

// The fastest of three assemblies, in microseconds.
long fastestAssembly(const MurmurQuery::ChannelList& channels, size_t& outNodes)
{
    long best = -1;
    for (int run = 0; run < 3; ++run)
    {
        bool ok = false;
        UTF8String error;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        const Tree tree = assemble(channels, MurmurQuery::UserList(), ok, error);
        const long us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(ok) << error;
        size_t users = 0;
        outNodes = 0;
        count(tree.root, outNodes, users);
        if (best < 0 || us < best)
            best = us;
    }
    return best;
}

}

// Whether a channel's id is already on the path is a lookup, not a walk
// down the path: repeated ids deep in the tree cost about what they cost
// near the root (walking the path made them cost its length each, some
// forty seconds for a channel list of 200 KB).
TEST(TreeAssembly, PathChecksDoNotGrowWithDepth)
{
    size_t shallowNodes = 0, deepNodes = 0;
    const long shallow = fastestAssembly(repeatedBelowAChain(1, 1000), shallowNodes);
    const long deep = fastestAssembly(repeatedBelowAChain(500, 1000), deepNodes);
    EXPECT_EQ(1001u, shallowNodes);
    EXPECT_EQ(1500u, deepNodes);
    // A walk down the path made the deep lists hundreds of times slower.
    EXPECT_LT(deep, 10 * shallow + 20000) << "deep " << deep << " us, shallow " << shallow << " us";
}

// A tree of Murmur's size, with unique ids: 10,000 channels and 10,000 users
// with the text real ones carry, parents listed after their children as
// often as before them. Every channel and user lands in the tree once,
// however close the lists come to their budget (the tree costs exactly
// what the lists do).
TEST(TreeAssembly, LargeTreeOfUniqueIdsAssemblesWhole)
{
    const int channelCount = 10000;
    const int userCount = 10000;
    std::mt19937 random(7);
    std::vector<MurmurQuery::Channel> channels;
    channels.push_back(channel(0, -1));
    for (int id = 1; id < channelCount; ++id)
    {
        MurmurQuery::Channel c = channel(id, static_cast<int>(random() % static_cast<unsigned>(id)));
        c.description = "Channel " + std::to_string(id) + " for everyone who likes it";
        channels.push_back(c);
    }
    std::shuffle(channels.begin(), channels.end(), random);
    std::vector<MurmurQuery::User> users;
    for (int i = 0; i < userCount; ++i)
    {
        MurmurQuery::User u = user("user " + std::to_string(i), static_cast<int>(random() % channelCount));
        u.release = "1.2.4";
        u.os = "Linux";
        u.comment = "a comment";
        users.push_back(u);
    }

    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const Tree tree = assemble(channels, users);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    size_t nodes = 0, userCopies = 0;
    count(tree.root, nodes, userCopies);
    EXPECT_EQ(static_cast<size_t>(channelCount), nodes);
    EXPECT_EQ(static_cast<size_t>(userCount), userCopies);
    std::printf("10,000 channels and 10,000 users assembled in %ld ms\n", ms);
}
