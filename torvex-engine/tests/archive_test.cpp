#include "torvex_engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace torvex_engine {
namespace {

struct ReadMember {
    std::string name;
    std::string content;
    unsigned mode = 0;
    long uid = -1, gid = -1;
    long long mtime = 0;
    bool regular = false;
};

// Reads every member back with libarchive's reader, as the engine would unpack it.
std::vector<ReadMember> read_back(const std::string& tar) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_format_tar(a.get());
    EXPECT_EQ(archive_read_open_memory(a.get(), tar.data(), tar.size()), ARCHIVE_OK);
    std::vector<ReadMember> out;
    archive_entry* e = nullptr;
    while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
        ReadMember m;
        m.name = archive_entry_pathname(e);
        m.mode = archive_entry_perm(e);
        m.uid = archive_entry_uid(e);
        m.gid = archive_entry_gid(e);
        m.mtime = archive_entry_mtime(e);
        m.regular = archive_entry_filetype(e) == AE_IFREG;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
        out.push_back(std::move(m));
    }
    return out;
}

TEST(Tar, OneMemberRoundTrips) {
    TarMember m{.name = "etc/torvex/marker", .content = "1.2.3\n", .mode = 0640, .uid = 1000, .gid = 100, .mtime = 1700000000};
    auto tar = make_tar(m);
    ASSERT_TRUE(tar) << tar.error().to_string();
    // ustar header, one data block, two zero blocks; nothing after them.
    EXPECT_EQ(tar->size(), 512u + 512u + 1024u);
    EXPECT_EQ(tar->substr(257, 5), "ustar");
    auto members = read_back(*tar);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "etc/torvex/marker");
    EXPECT_EQ(members[0].content, "1.2.3\n");
    EXPECT_EQ(members[0].mode, 0640u);
    EXPECT_EQ(members[0].uid, 1000);
    EXPECT_EQ(members[0].gid, 100);
    EXPECT_EQ(members[0].mtime, 1700000000);
    EXPECT_TRUE(members[0].regular);
}

TEST(Tar, EmptyLargeAndLongNamedFiles) {
    TarMember empty_member;
    empty_member.name = "empty";
    auto empty = make_tar(empty_member);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 512u + 1024u);
    ASSERT_EQ(read_back(*empty).size(), 1u);

    std::string big(3 * 512 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    auto large = make_tar({.name = "blob.bin", .content = big});
    ASSERT_TRUE(large);
    EXPECT_EQ(large->size() % 512, 0u);
    EXPECT_EQ(read_back(*large).at(0).content, big);

    // Longer than ustar's 100-byte name field: carried in a pax header.
    std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm');
    auto named = make_tar({.name = long_name, .content = "x"});
    ASSERT_TRUE(named);
    auto back = read_back(*named);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, long_name);
}

TEST(Tar, RefusesNamesThatEscapeTheTarget) {
    const std::vector<std::string> names = {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/", std::string("a\0b", 3)};
    for (const auto& name : names) {
        EXPECT_FALSE(make_tar({.name = name, .content = "x"})) << name;
    }
    TarMember bad_mode;
    bad_mode.name = "x";
    bad_mode.mode = 010000;
    EXPECT_FALSE(make_tar(bad_mode));
}

}  // namespace
}  // namespace torvex_engine
