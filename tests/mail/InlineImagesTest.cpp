// Local pictures of an HTML body: which references become cid: parts, and which stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mail/InlineImages.h"
#include "mail/MessageID.h"

namespace larkpost {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory with three pictures, one in a subdirectory whose name has a
// blank and one whose name has an ampersand. It also gets a message ID source that yields
// "<u1@domain>", so the content IDs can be predicted.
class InlineImages : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("larkpost-inline-" + std::to_string(::getpid()));
        fs::create_directories(m_dir / "sub dir");
        for (const char* name : {"a.png", "sub dir/b c.jpg", "q&a.gif"})
            std::ofstream(m_dir / name) << "picture";
        SetMessageIDSource([](const std::string& domain) { return "<u1@" + domain + ">"; });
    }
    void TearDown() override {
        // Dropping the fixed source keeps later tests from seeing these IDs.
        SetMessageIDSource(nullptr);
        fs::remove_all(m_dir);
    }
    std::string P(const char* name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

TEST_F(InlineImages, LocalFilesBecomeCidReferencesAndTheRestStays) {
    const std::string a = P("a.png");
    const std::string b = P("sub dir/b c.jpg");
    std::vector<std::string> html = {
        "<p><img src=\"" + a + "\" alt=\"A\"> <IMG alt='x'",
        "  SRC='file://" + P("sub%20dir/b%20c.jpg") + "'/>",
        "<img src=" + a + "><img src=\"file://localhost" + a + "\">",
        "<img src=\"https://example.test/a.png\"><img src=\"cid:given@x\">",
        "<img src=\"" + P("missing.png") + "\"><img src=\"" + m_dir.string() + "\">",
        "<image src=\"" + a + "\"><img data-src=\"" + a + "\"> src=\"" + a + "\"",
        "<img src=\"file://elsewhere.test" + a + "\"><img src=\"" + P("q&amp;a.gif") + "\">",
    };
    const auto images = InlineLocalImages(html, "example.test");
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].Path, a);
    EXPECT_EQ(images[0].ContentID, "img1.u1@example.test");
    EXPECT_EQ(images[1].Path, b);
    EXPECT_EQ(images[1].ContentID, "img2.u1@example.test");
    EXPECT_EQ(images[2].Path, P("q&a.gif"));
    const std::vector<std::string> expected = {
        "<p><img src=\"cid:img1.u1@example.test\" alt=\"A\"> <IMG alt='x'",
        "  SRC='cid:img2.u1@example.test'/>",
        "<img src=cid:img1.u1@example.test><img src=\"cid:img1.u1@example.test\">",
        "<img src=\"https://example.test/a.png\"><img src=\"cid:given@x\">",
        "<img src=\"" + P("missing.png") + "\"><img src=\"" + m_dir.string() + "\">",
        "<image src=\"" + a + "\"><img data-src=\"" + a + "\"> src=\"" + a + "\"",
        "<img src=\"file://elsewhere.test" + a + "\"><img src=\"cid:img3.u1@example.test\">",
    };
    EXPECT_EQ(html, expected);
}

// With no local picture the result is empty and the lines keep their bytes.
TEST_F(InlineImages, NothingToDoLeavesTheLinesAlone) {
    std::vector<std::string> html = {"<p>no pictures</p>", "", "<img src=\"http://x/y.png\">"};
    const auto before = html;
    EXPECT_TRUE(InlineLocalImages(html, "example.test").empty());
    EXPECT_EQ(html, before);
}

// The content type follows the extension, the ID gets angle brackets, and the file name drops the
// directory. The parent index 3 is stored as given, although the list held no part before.
TEST_F(InlineImages, PartsAreInlineWithTheirIdsUnderTheirParent) {
    TLpMessageParts parts;
    AddInlineImages(parts, {{P("a.png"), "img1.u1@example.test"}}, 3);
    ASSERT_EQ(parts.Count(), 1);
    EXPECT_EQ(parts[0].ContentType(), "image/png");
    EXPECT_EQ(parts[0].ContentDisposition(), "inline");
    EXPECT_EQ(parts[0].ContentID(), "<img1.u1@example.test>");
    EXPECT_EQ(parts[0].FileName(), "a.png");
    EXPECT_EQ(parts[0].ParentPart(), 3);
}

}  // namespace
}  // namespace larkpost
