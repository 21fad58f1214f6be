// Channel tree assembly from Murmur's two flat lists: which channel is the
// root, the order of children and users, what is left out, and that no input
// (repeated ids, loops, very deep chains) keeps the descent from ending.
#include "fakeice.h"
#include "murmurquerynoice.h"

#include <gtest/gtest.h>

#include <algorithm>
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

Tree assemble(const std::vector<MurmurQuery::Channel>& channels, const std::vector<MurmurQuery::User>& users)
{
    Tree tree;
    // A stale tree must be replaced, not added to.
    tree.root.c.id = 77;
    tree.root.children.push_back(Tree::Node());
    tree.root.users.push_back(user("stale", 77));
    MurmurQueryNoICE::makeTreeFromLists(MurmurQuery::ChannelList(channels.begin(), channels.end()),
                                        MurmurQuery::UserList(users.begin(), users.end()), tree);
    return tree;
}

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
    MurmurQueryNoICE::makeTreeFromLists(channels, users, tree);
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

// A chain of channels, each the child of the one before: the tree keeps at
// most kMaxTreeDepth levels (the root is the first) and the descent stays on
// the stack whatever the length of the chain.
TEST(TreeAssembly, DeepChainsStopAtTheDepthLimit)
{
    const size_t limit = MurmurQuery::kMaxTreeDepth;
    const size_t lengths[] = {limit - 1, limit, limit + 1, 20000};
    for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); ++i)
    {
        const size_t length = lengths[i];
        // Listed deepest first, so every level walks past the whole chain.
        MurmurQuery::ChannelList channels;
        for (size_t id = 0; id < length; ++id)
            channels.push_front(channel(static_cast<int>(id), static_cast<int>(id) - 1));
        MurmurQuery::UserList users;
        users.push_back(user("deepest", static_cast<int>(length) - 1));
        users.push_back(user("at the limit", static_cast<int>(limit) - 1));

        Tree tree;
        MurmurQueryNoICE::makeTreeFromLists(channels, users, tree);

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
        EXPECT_EQ(std::min(length, limit), levels) << "chain of " << length;
        if (length <= limit)
        {
            EXPECT_EQ(length == limit ? "deepest;at the limit;" : "deepest;", usersSeen) << "chain of " << length;
        }
        else
        {
            EXPECT_EQ("at the limit;", usersSeen) << "chain of " << length;
        }
    }
}
