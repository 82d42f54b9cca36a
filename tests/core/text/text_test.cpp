/*
 * Table-driven checks of the UTF-8, trimming, case, masking and identifier functions, and of the
 * random and digest functions of the crypto library. The tests share no state and can run in any
 * order. Where a table is used, a loop feeds its rows to the function and streams the input into
 * the failure message, so that the failing row can be found. Ill-formed bytes are written as hex
 * escapes, with literals split where a following letter would otherwise be read as one more hex
 * digit.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace text = vorn::core::text;
namespace crypto = vorn::core::crypto;

// The number of replacements follows the maximal-subpart rule: a lead byte and the continuation
// bytes that may legally follow it become one U+FFFD together, and a byte that fits nowhere
// becomes one alone. E4 BD is a good start of a three-byte sequence, so it gives one. ED allows
// only 80 to 9F as its second byte, so ED A0 80 falls apart into three. F4 allows only 80 to 8F,
// so F4 90 80 80 gives four.
TEST(TextUtf8, ValidityAndLossyDecode) {
    struct Case { std::string in; bool valid; std::string lossy; };
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", true, "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a" + R + "b"},
        {"\xC0\xAF", false, R + R},                  // overlong lead is not a lead at all
        {"\xED\xA0\x80", false, R + R + R},          // surrogate
        {"\xE4\xBD", false, R},                      // truncated: one maximal subpart
        {"\xE4\xBD" "x", false, R + "x"},
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
        {"\x80", false, R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(text::decode_lossy(c.in), c.lossy) << c.in;
    }
}

// The text is 1 + 3 + 4 + 1 = 9 bytes but four scalars, so counting or cutting by bytes fails
// here. A request for more scalars than there are returns the whole text, and zero returns
// nothing.
TEST(TextUtf8, CountAndCutByScalar) {
    const std::string s = "a\xE4\xBD\xA0\xF0\x9F\x98\x80z";  // a 你 😀 z
    EXPECT_EQ(text::scalar_count(s), 4u);
    EXPECT_EQ(text::first_scalars(s, 2), "a\xE4\xBD\xA0");
    EXPECT_EQ(text::last_scalars(s, 2), "\xF0\x9F\x98\x80z");
    EXPECT_EQ(text::first_scalars(s, 10), s);
    EXPECT_EQ(text::last_scalars(s, 10), s);
    EXPECT_EQ(text::first_scalars(s, 0), "");
    EXPECT_EQ(text::last_scalars(s, 0), "");
    // The result is a byte offset: the first three scalars take 1 + 3 + 4 = 8 bytes, so it points
    // at the z.
    EXPECT_EQ(text::scalar_offset(s, 3), 8u);
}

// The same lossy rules as decode_lossy, but with one char32_t for each scalar as the result.
TEST(TextUtf8, DecodeScalars) {
    EXPECT_EQ(text::decode_scalars("a\u00e9\u4e2d\U0001F600"), U"a\u00e9\u4e2d\U0001F600");
    EXPECT_EQ(text::decode_scalars("a\xff" "b"), U"a\uFFFDb");
    EXPECT_EQ(text::decode_scalars("\xe4\xb8"), U"\uFFFD");  // a cut sequence is one replacement
    EXPECT_EQ(text::decode_scalars(""), U"");
}

TEST(TextTrim, AllWhiteSpaceCodePointsAndNothingElse) {
    const char32_t ws[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                           0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                           0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Guards the list against a code point lost or added in an edit.
    static_assert(std::size(ws) == 25);
    for (char32_t cp : ws) {
        // The space is encoded first, so the loop covers spaces of one, two and three bytes.
        std::string w;
        text::append_utf8(w, cp);
        EXPECT_TRUE(text::is_white_space(cp));
        // The space between x and y must survive, since only the ends are trimmed.
        EXPECT_EQ(text::trim(w + "x" + w + "y" + w), "x" + w + "y") << static_cast<unsigned>(cp);
    }
    // Zero-width and control characters that look like candidates but lack the White_Space
    // property.
    for (char32_t cp : {0x200Bu, 0xFEFFu, 0x180Eu, 0x1Fu}) EXPECT_FALSE(text::is_white_space(cp));
    EXPECT_EQ(text::trim(" \t\n "), "");
    EXPECT_EQ(text::trim_start("  a "), "a ");
    EXPECT_EQ(text::trim_end("  a "), "  a");
    // A trailing ill-formed byte is kept, not mistaken for a space.
    EXPECT_EQ(text::trim(" a\xA0 "), "a\xA0");
}

TEST(TextTrim, EveryAsciiByteAsItsCodePointAndMixedWithWiderSpaces) {
    // Each ASCII byte is trimmed exactly when its code point is white space, at either end and
    // next to white space of more bytes.
    for (unsigned b = 0; b < 0x80; ++b) {
        // The count-and-character constructor makes a one-byte string even for b = 0, where a C
        // string would be empty.
        const std::string c(1, static_cast<char>(b));
        // The expectation comes from the predicate itself, so this loop checks that trimming
        // agrees with it. The test above pins the predicate for the six ASCII spaces and for 0x1F.
        const bool ws = text::is_white_space(static_cast<char32_t>(b));
        EXPECT_EQ(text::trim_start(c + "x" + c), ws ? "x" + c : c + "x" + c) << b;
        EXPECT_EQ(text::trim_end(c + "x" + c), ws ? c + "x" : c + "x" + c) << b;
        // Trimming must stop at the first character that is no space. With c = 'a' the outer
        // U+3000 and U+2028 go, but the U+00A0 behind the first c stays. With c a tab everything
        // up to the x goes.
        EXPECT_EQ(text::trim("\u3000" + c + "\u00a0x" + c + "\u2028"), ws ? "x" : c + "\u00a0x" + c) << b;
    }
    // E3 80 is the start of U+3000 without its last byte. In the row with 80 and C2 the spaces lie
    // inside the stray bytes, so nothing at either end can be trimmed.
    const struct {
        std::string_view in, trimmed;
    } cases[] = {
        {"", ""},
        {" ", ""},
        {"\u3000 \t\u00a0", ""},
        {" \xe4\xb8\xad ", "\xe4\xb8\xad"},
        {" \xe3\x80", "\xe3\x80"},      // a cut space is no space
        {"\x80 a \xC2", "\x80 a \xC2"},  // stray bytes stay
        {"\t{\"a\":1}\r", "{\"a\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.trimmed) << c.in;
}

TEST(TextCase, UnicodeAndAscii) {
    EXPECT_EQ(text::to_lower("ÄBC"), "äbc");
    EXPECT_EQ(text::to_lower("ΣΑΣ"), "σασ");  // simple mapping: no final-sigma rule
    // Lowering decodes lossily, so an ill-formed byte comes out as U+FFFD and the result can be
    // longer than the input.
    EXPECT_EQ(text::to_lower("A\xFF"), "a\xEF\xBF\xBD");
    // The ascii_ functions change only A to Z or a to z and pass the bytes of Ä through as they
    // are.
    EXPECT_EQ(text::ascii_lower("ÄBc"), "Äbc");
    EXPECT_EQ(text::ascii_upper("abÄ"), "ABÄ");
    EXPECT_TRUE(text::ascii_iequals("Content-Type", "content-type"));
    EXPECT_FALSE(text::ascii_iequals("Ä", "ä"));
    // Letters are folded before they are compared, so c against D decides, not lower against upper
    // case. When one text is the start of the other, the longer one sorts after it.
    EXPECT_LT(text::ascii_icompare("abc", "ABD"), 0);
    EXPECT_EQ(text::ascii_icompare("abc", "ABC"), 0);
    EXPECT_GT(text::ascii_icompare("abcd", "ABC"), 0);
    EXPECT_TRUE(text::ascii_istarts_with("Bearer xyz", "bearer "));
}

// Up to eight characters are hidden completely; from nine on, the first four and last four show
// around four stars. The stars never follow the key's length: eight for a short or empty key, four
// for one of 208 characters. The count is by character: nine CJK characters are enough, while
// eight digits with two continuation bytes among them still count as eight.
TEST(TextMask, ApiKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "********"},
        {"12345678", "********"},
        {"123456789", "1234****6789"},
        {"sk-abcdefghijklmnop", "sk-a****mnop"},
        {"密钥一二三四五六七", "密钥一二****四五六七"},  // 9 CJK characters
        {"密钥一二三四五六", "********"},
        {"\x80" "12345678", "\x80" "123****5678"},  // a stray continuation byte first counts
        {"\x80" "1234567", "********"},
        {"1234\x80\x80" "5678", "********"},  // continuation bytes within count as nothing
        {"abcd" + std::string(200, 'x') + "wxyz", "abcd****wxyz"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::mask_api_key(in), out) << in;
}

// The key is trimmed before the search: the second row's key has spaces around it that the text
// lacks at its ends, yet both places are masked. A key that is blank after trimming leaves the
// text alone, and a short one becomes the eight stars of mask_api_key.
TEST(Text, MaskKeyInText) {
    struct Case {
        std::string text, key, out;
    };
    const Case cases[] = {
        {"Incorrect API key provided: sk-abcdefghijklmnop.", "sk-abcdefghijklmnop",
         "Incorrect API key provided: sk-a****mnop."},
        {"sk-abcdefghijklmnop sk-abcdefghijklmnop", " sk-abcdefghijklmnop ", "sk-a****mnop sk-a****mnop"},
        {"short key 1234 here", "1234", "short key ******** here"},
        {"no key in here", "sk-abcdefghijklmnop", "no key in here"},
        {"a blank key changes nothing", "  ", "a blank key changes nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::mask_key_in(c.text, c.key), c.out) << c.text;
}

TEST(Crypto, RandomShapes) {
    EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
    std::string hex = crypto::random_hex(32);
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // An odd length is no whole number of bytes, so the digits must be cut to the length asked
    // for.
    EXPECT_EQ(crypto::random_hex(7).size(), 7u);
    std::string letters = crypto::random_letters(40);
    ASSERT_EQ(letters.size(), 40u);
    for (char c : letters) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    // Two equal draws of 128 random bits are too unlikely to make this test fail by chance.
    EXPECT_NE(crypto::random_hex(32), crypto::random_hex(32));

    std::string u = crypto::uuid_v4();
    // Stops the test before the fixed positions below are read from a shorter string.
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[i], '-');
    // The version digit of a random UUID; the digit at 19 holds the variant bits 10xx, which
    // leaves 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(Crypto, DigestsAndCompare) {
    EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(crypto::to_hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(crypto::constant_time_equal("abc", "abc"));
    EXPECT_TRUE(crypto::constant_time_equal("", ""));
    EXPECT_FALSE(crypto::constant_time_equal("abc", "abd"));
    // Texts of different lengths are unequal, even when one is the start of the other.
    EXPECT_FALSE(crypto::constant_time_equal("abc", "abcd"));
}

// Characters other than ASCII letters, digits, '-' and '_' become one '-' each. The count is by
// character, not byte: the six bytes of 技能 give two dashes, and a stray FF gives one.
TEST(TextIdentifier, Sanitize) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"My Repo.beta", "My-Repo-beta"}, {"技能", "--"}, {"a-b", "a-b"}, {"..x..", "--x--"},
        {"", ""},                         {"A_z9", "A_z9"}, {"\xFF" "a", "-a"}, {"😀/", "--"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::sanitize_identifier(c.in), c.want) << c.in;
    std::string out = "vorn-import-";
    // This form appends to out and keeps what is there, so a name can be put together from parts
    // without temporary strings.
    text::sanitize_identifier("o w", out);
    out += '-';
    text::sanitize_identifier("r.n", out);
    EXPECT_EQ(out, "vorn-import-o-w-r-n");
}
