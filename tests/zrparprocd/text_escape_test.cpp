// The escape of text from outside (ZrTextEscape.h), which every program uses
// for its logs and terminal output, and the bound on a log line.
#include <ZrTextEscape.h>

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(TextEscape, NothingThatMovesTheCursorEndsALineOrReordersItGetsThrough)
{
    // Each case pairs raw input bytes with the exact escaped text expected.
    const struct {
        const char* what;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text", "task 7 done", "task 7 done"},
        {"a line feed and a carriage return", "a\nb\rc", "a\\nb\\x0Dc"},
        {"a tab", "a\tb", "a\\tb"},
        {"an escape sequence", "\x1b[31mred", "\\x1B[31mred"},
        {"NUL and DEL", "a\0b\x7f"s, "a\\x00b\\x7F"},
        {"a backslash, so that an escape cannot be forged", "C:\\n", "C:\\\\n"},
        {"C1 controls (CSI, NEL)",
         "\xc2\x9b"
         "2J\xc2\x85",
         "\\u009B2J\\u0085"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        {"bidirectional override and isolate",
         "\xe2\x80\xae"
         "txt.exe\xe2\x81\xa6",
         "\\u202Etxt.exe\\u2066"},
        {"valid UTF-8 stays",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93 \xf0\x9f\x99\x82",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93 \xf0\x9f\x99\x82"},
        {"a stray byte", "a\xff", "a\\xFF"},
        {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
        {"a cut sequence at the end", "x\xe2\x80", "x\\xE2\\x80"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    // SCOPED_TRACE adds the case description to any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ZrEscapeText(c.text), c.escaped);
    }
    // The quoted form wraps the text in double quotes and escapes the inner quotes and the line
    // feed.
    EXPECT_EQ(ZrQuoteText("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
    // A whole line whose parts were escaped already: backslashes stay.
    EXPECT_EQ(ZrEscapeControls("name \\x1B\nnext"), "name \\x1B\\nnext");
}

// The bound is 4095 bytes. A line of that length or shorter comes back unchanged.
TEST(TextEscape, ALongLineIsCutWithAMarkerThatCountsWhatWasCut)
{
    EXPECT_EQ(ZrBoundLine("short", 4095), "short");
    const std::string exact(4095, 'a');
    EXPECT_EQ(ZrBoundLine(exact, 4095), exact);

    // The cases cover a line one byte over the bound, one far over it, and multibyte text where
    // the cut could fall inside a character.
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"one byte over", std::string(4096, 'a')},
        {"far over", std::string(1 << 20, 'a')},
        {"two-byte characters",
         [] {
             // 3000 copies of a two-byte character make 6000 bytes, so the cut point has to skip
             // back over continuation bytes.
             std::string text;
             for (int i = 0; i < 3000; ++i)
                 text += "\xc3\xa9";
             return text;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cut = ZrBoundLine(c.line, 4095);
        EXPECT_LE(cut.size(), 4095u);
        // The marker is the last " [... ", because the kept text itself may hold the same
        // characters.
        const std::size_t marker = cut.rfind(" [... ");
        ASSERT_NE(marker, std::string::npos) << cut.substr(cut.size() - 40);
        // The count starts right after the six characters of " [... ".
        const std::size_t count = std::stoul(cut.substr(marker + 6));
        // The kept prefix plus the cut count equals the original length. For example, if 4071
        // bytes are kept from 4096, the count is 25.
        EXPECT_EQ(marker + count, c.line.size()) << "the count says how many bytes of the line are missing";
        EXPECT_EQ(cut.compare(marker, std::string::npos, " [... " + std::to_string(count) + " bytes cut]"), 0);
        // The bytes before the marker are the original line's first bytes, unchanged.
        EXPECT_EQ(cut.compare(0, marker, c.line, 0, marker), 0);
        // The first byte cut is not a UTF-8 continuation byte (10xxxxxx), so the kept text ends at
        // a character boundary.
        EXPECT_NE(static_cast<unsigned char>(c.line[marker]) & 0xC0, 0x80u) << "a character was split";
    }
}
