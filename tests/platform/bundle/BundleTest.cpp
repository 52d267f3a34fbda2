/*
 * Tests the property-list reader and the bundle that wraps it. A parsed list answers lookups only
 * with values of the asked kind, and a miss chains into further misses. A list nested past 512
 * arrays and dictionaries is refused with a fixed reason before its contents are read. A written
 * XML file reads back. Bundle::open reads a folder's Contents/Info.plist and derives its
 * identifier, executable path and URL from it. Each test that touches the file system works in its
 * own TempDir.
 */
#include "Bundle.h"
#include "DeepPropertyList.h"
#include "Plist.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Gives each test its own fresh directory under /tmp and removes the whole tree, with every file
// written into it, when the object goes away.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qm-bundle-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place. The path is copied into path_ before tmpl
        // goes out of scope.
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates any missing parent folders first. The temporary ofstream writes the text and closes at
// the end of the statement, so the file is complete when writeFile returns.
void writeFile(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// kInfo holds a nested dictionary, a negative integer and the keys Bundle reads, so one text
// serves both the Plist and Bundle tests.
constexpr std::string_view kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.Ext</string>
  <key>CFBundleExecutable</key><string>ext</string>
  <key>CFBundleShortVersionString</key><string>1.2</string>
  <key>Count</key><integer>-3</integer>
  <key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>svc.name</string></dict>
</dict>
</plist>
)";

TEST(Plist, LookupsGiveValuesOnlyOfTheirKind) {
    auto p = plist::Plist::parse(kInfo);
    ASSERT_TRUE(p);
    plist::PlistNode root = p->root();
    // A lookup on a missing key, or inside a non-dictionary, gives a false node. Further lookups
    // on it stay false, so a chain needs no checks between steps.
    EXPECT_EQ(root["NetworkExtension"]["NEMachServiceName"].string(), "svc.name");
    EXPECT_EQ(root["Count"].integer(), -3);
    // Count is an integer, so asking it for a string gives nothing.
    EXPECT_FALSE(root["Count"].string());
    EXPECT_FALSE(root["CFBundleIdentifier"]["x"]);  // lookup inside a text
    EXPECT_FALSE(root["missing"]["deeper"]);
    EXPECT_FALSE(plist::Plist::parse("not a plist"));
    EXPECT_FALSE(plist::Plist::parse(""));
}

// An XML list of depth levels, each opened by open and closed by close.
std::string nestedXML(std::size_t depth, std::string_view open, std::string_view close) {
    // Writes depth copies of open, then depth copies of close. The nesting reached is depth times
    // the containers each open holds: two per step in the dictionary cases, so 256 steps give 512.
    std::string out = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    out.reserve(out.size() + depth * (open.size() + close.size()) + 16);
    for (std::size_t i = 0; i < depth; ++i) out += open;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out + "</plist>";
}

// Concatenates text the given number of times, used to put many empty containers side by side.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// For every encoding and trick, 512 levels are read and 513 are refused. A refusal sets why to
// tooDeep, and a read list leaves it empty.
TEST(Plist, ListsNestedBeyondTheLimitAreRefusedBeforeTheyAreRead) {
    const std::string tooDeep = "it is a property list whose arrays and dictionaries nest more than 512 deep";
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
    };
    const Case cases[] = {
        {"binary, 512", plisttest::deepBinaryPropertyList(512), true},
        {"binary, 513", plisttest::deepBinaryPropertyList(513), false},
        {"binary, 100,000", plisttest::deepBinaryPropertyList(100'000), false},
        {"XML, 512", plisttest::deepXMLPropertyList(512), true},
        {"XML, 513", plisttest::deepXMLPropertyList(513), false},
        {"XML, 1,000,000", plisttest::deepXMLPropertyList(1'000'000), false},
        // Two levels a step: a dictionary whose last value is an array.
        {"XML dictionaries, 512", nestedXML(256, "<dict><key>e</key><dict/><key>v</key><array>", "</array></dict>"),
         true},
        {"XML dictionaries, 514", nestedXML(257, "<dict><key>e</key><dict/><key>v</key><array>", "</array></dict>"),
         false},
        // What the reader skips or reads as text closes nothing; it reads a > or /> in
        // quotes as part of the tag.
        {"closings in comments", nestedXML(513, "<array><!--</array>-->", "</array>"), false},
        {"closings in CDATA", nestedXML(513, "<array><string><![CDATA[</array>]]></string>", "</array>"), false},
        {"closings in instructions", nestedXML(513, "<array><?pi \"?></array>\"?>", "</array>"), false},
        {"instructions ended at once", nestedXML(513, "<?><array>", "</array>"), false},
        {"a quoted > in a tag", nestedXML(512, "<array a=\"/>\">", "</array >"), true},
        {"a quoted > in a tag, 513", nestedXML(513, "<array a=\"/>\">", "</array >"), false},
        // The reader takes a tag's name up to its first NUL.
        {"a NUL after the name", nestedXML(513, std::string("<array\0>", 8), std::string("</array\0>", 9)), false},
        {"a NUL after the name, 512", nestedXML(512, std::string("<array\0x>", 9), "</array>"), true},
        // Empty containers open nothing.
        {"empty containers side by side", nestedXML(1, "<array>" + repeated("<array/><dict />", 10'000), "</array>"),
         true},
    };
    // The reason string why starts empty for each case, so a stale reason cannot carry over.
    for (const auto& c : cases) {
        std::string why;
        const auto list = plist::Plist::parse(c.bytes, &why);
        EXPECT_EQ(bool(list), c.read) << c.name;
        EXPECT_EQ(why, c.read ? "" : tooDeep) << c.name;
    }
}

// Setting Enabled a second time replaces the first value. writeXMLFile returns false when it wrote
// the file and true when it could not, as with a missing folder. The & in the name must survive
// the write and the read back.
TEST(Plist, WrittenFileReadsBack) {
    TempDir dir;
    plist::Plist p = plist::Plist::dictionary();
    p.set("Enabled", plist::Plist::boolean(true));
    plist::Plist inner = plist::Plist::dictionary();
    inner.set("Name", plist::Plist::string("Quillmark & co"));
    p.set("Inner", std::move(inner));
    p.set("Enabled", plist::Plist::boolean(false));  // replaces
    fs::path file = dir.path() / "a.plist";
    EXPECT_FALSE(p.writeXMLFile(file));
    auto back = plist::Plist::readFile(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root()["Enabled"].boolean(), false);
    EXPECT_EQ(back->root()["Inner"]["Name"].string(), "Quillmark & co");
    EXPECT_TRUE(p.writeXMLFile(dir.path() / "missing-dir" / "a.plist"));
}

// Bundle::open reads Contents/Info.plist under the folder. The executable path is Contents/MacOS
// joined with CFBundleExecutable. The URL percent-encodes the space and ends with a slash.
TEST(Bundle, ReadsInfoPlistOfABundleFolder) {
    TempDir dir;
    fs::path root = dir.path() / "My Ext.systemextension";
    writeFile(root / "Contents" / "Info.plist", kInfo);
    auto b = bundle::Bundle::open(root);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bundleIdentifier(), "com.example.Ext");
    EXPECT_EQ(b->executablePath(), root / "Contents" / "MacOS" / "ext");
    EXPECT_EQ(b->objectForInfoDictionaryKey("CFBundleShortVersionString").string(), "1.2");
    EXPECT_EQ(b->bundleURL(), "file://" + dir.path().string() + "/My%20Ext.systemextension/");
}

// libplist would read it by recursion, one call a level, to the end of the stack.
TEST(Bundle, AnInfoPlistNestedTooDeepIsLeftUnread) {
    TempDir dir;
    const fs::path root = dir.path() / "Deep.systemextension";
    // These are 200,000 levels, with a NUL after each opening tag's name, which the reader still
    // takes as array.
    writeFile(root / "Contents" / "Info.plist", nestedXML(200'000, std::string("<array\0>", 8), "</array>"));
    // The bundle still opens, but the too-deep Info.plist yields no identifier.
    const auto b = bundle::Bundle::open(root);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->bundleIdentifier());
}

// A folder with no Info.plist still opens, with an empty dictionary as its info. A folder that
// does not exist gives no bundle at all.
TEST(Bundle, FolderWithoutInfoPlistAndMissingFolder) {
    TempDir dir;
    auto b = bundle::Bundle::open(dir.path());
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->infoDictionary().isDictionary());
    EXPECT_FALSE(b->bundleIdentifier());
    EXPECT_FALSE(bundle::Bundle::open(dir.path() / "none"));
}

TEST(Bundle, MainBundleOfAPlainExecutableIsItsFolder) {
    // /proc/self/exe names the running test binary, so the main bundle's path must be the binary's
    // own folder.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(bundle::Bundle::main().bundlePath(), exe.parent_path());
}

}  // namespace
