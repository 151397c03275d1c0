// Reading files that must be regular files, and atomic writes.
#include "utils/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace fs = std::filesystem;
using namespace nimbrel_endpoint_cli::utils;

namespace {

// GoogleTest builds a fresh fixture for each test, so each one starts in its own empty directory
// and names() shows just what that test left there.
class FsTest : public ::testing::Test {
protected:
    fs::path put(const std::string& name, const std::string& text) {
        nimbrel_test::write_file(dir_ / name, text);
        return dir_ / name;
    }
    // Directory iteration has no fixed order, so the names are sorted before a test compares them
    // with an exact list. The listing is not recursive: "occupied/inner" shows up only as
    // "occupied".
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // tmp_ must stay declared before dir_, because members are initialised in declaration order
    // and dir_ takes its path from tmp_.
    nimbrel_test::TempDir tmp_{"nimbrel-fs"};
    const fs::path dir_ = tmp_.path();
};

TEST_F(FsTest, ReadsOnlyRegularFiles) {
    // The explicit length 3 keeps the zero byte; without it the string would end after "a".
    // Comparing the result with the same three bytes shows that reads do not stop at a NUL.
    auto file = put("file", std::string("a\0b", 3));
    put("empty", "");
    fs::create_symlink(file, dir_ / "link");
    fs::create_symlink("/dev/zero", dir_ / "zero");
    // A link that points to itself exists but cannot be resolved, which is why the "loop" case
    // expects Io and not NotFound.
    fs::create_symlink(dir_ / "loop", dir_ / "loop");
    // A plain blocking open of a FIFO for reading waits for a writer. There is none here, so such
    // a reader would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");

    struct Case {
        const char* name;
        bool follow;
        std::optional<ReadError::Kind> error;  // none: readable
    };
    const Case cases[] = {
        {"file", false, std::nullopt},
        {"empty", false, std::nullopt},
        {"link", true, std::nullopt},
        {"link", false, ReadError::Kind::NotRegular},
        {"zero", true, ReadError::Kind::NotRegular},   // a device behind a link
        {"fifo", true, ReadError::Kind::NotRegular},   // must not block
        {"dir", true, ReadError::Kind::NotRegular},
        {"missing", true, ReadError::Kind::NotFound},
        {"loop", true, ReadError::Kind::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? " (following links)" : ""));
        auto r = read_regular_file(dir_ / c.name, c.follow);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(*r, std::string(c.name) == "empty" ? "" : std::string("a\0b", 3));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, *c.error);
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    EXPECT_EQ(read_regular_file(dir_ / "fifo", true).error().message, "not a regular file");
    EXPECT_EQ(read_regular_file(dir_ / "missing", true).error().message, "No such file or directory (os error 2)");
}

TEST_F(FsTest, LimitIsInclusive) {
    auto file = put("file", "12345");
    // The file holds 5 bytes: a limit of 5 accepts it, a limit of 4 gives TooLarge.
    EXPECT_TRUE(read_regular_file(file, false, 5).ok());
    auto r = read_regular_file(file, false, 4);
    EXPECT_EQ(r.error().kind, ReadError::Kind::TooLarge);
    EXPECT_EQ(r.error().message, "file too large");
    // Files that report no size still stop at the limit.
    auto proc = read_regular_file("/proc/self/status", true, 10);
    EXPECT_EQ(proc.error().kind, ReadError::Kind::TooLarge);
}

TEST_F(FsTest, AtomicWriteReplacesWithTheGivenMode) {
    auto target = put("target", "old");
    ::chmod(target.c_str(), 0666);
    // The target starts with mode 0666, which is none of the three, so a write that kept the old
    // file's permissions would fail in the first round.
    for (unsigned mode : {0600u, 0644u, 0755u}) {
        auto st = atomic_write(target, "new text", mode, true);
        ASSERT_TRUE(st.ok()) << st.error().chain();
        struct stat sb{};
        ASSERT_EQ(::stat(target.c_str(), &sb), 0);
        // The mask 07777 drops the file type bits and keeps the permission, setuid, setgid and
        // sticky bits, so a stray special bit would fail the comparison too.
        EXPECT_EQ(sb.st_mode & 07777, mode);
    }
    EXPECT_EQ(read_regular_file(target, false).value(), "new text");
    EXPECT_EQ(names(), std::vector<std::string>{"target"});  // no temporary left
}

TEST_F(FsTest, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
    auto victim = put("victim", "keep");
    fs::create_symlink(victim, dir_ / "planted");
    ASSERT_TRUE(atomic_write(dir_ / "planted", "mine", 0600).ok());
    EXPECT_EQ(read_regular_file(victim, false).value(), "keep");
    // is_symlink examines the name itself and not its target, so this shows that the link is gone,
    // while the victim checked above kept its text.
    EXPECT_FALSE(fs::is_symlink(dir_ / "planted"));
    EXPECT_EQ(read_regular_file(dir_ / "planted", false).value(), "mine");
}

TEST_F(FsTest, AtomicWriteFailureLeavesNoTemporary) {
    // A file cannot take the place of a directory, so this write has to fail, and names() then
    // shows whether a temporary stayed beside it.
    fs::create_directory(dir_ / "occupied");
    put("occupied/inner", "x");
    auto st = atomic_write(dir_ / "occupied", "data", 0600);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().chain().find("failed to write"), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{"occupied"});

    auto missing_dir = atomic_write(dir_ / "no" / "such" / "file", "data", 0600);
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_NE(missing_dir.error().chain().find("No such file or directory"), std::string::npos);
    EXPECT_EQ(missing_dir.error().os_errno(), ENOENT);  // for callers that tell permission faults apart
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(ETXTBSY), "Text file busy (os error 26)");
}

TEST(PathText, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
    // The two bytes c3 a9 are valid UTF-8 for one character and pass through unchanged. In the
    // next check ff and fe are both invalid, and each becomes its own EF BF BD.
    EXPECT_EQ(path_text("/home/caf\xc3\xa9"), "/home/caf\xc3\xa9");
    EXPECT_EQ(path_text(std::filesystem::path(std::string("/a/b\xff\xfe"))), "/a/b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(path_text(""), "");
}

}  // namespace
