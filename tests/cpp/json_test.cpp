// The JSON value, reader and writer: canonical write-back, number kinds, escapes and the
// reader's positioned failure messages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using namespace halcyx::json;

// Reads text that the caller expects to be valid. On failure it records a non-fatal gtest failure
// carrying the text and the reader's message, then returns a default-constructed Value, so the
// test runs on and its own comparisons fail as well. The conditional keeps v.error() from being
// touched when the read succeeded.
Value parse(std::string_view text) {
    auto v = read(text);
    EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error().message());
    return v ? *v : Value();
}

// Each case is checked two ways that must agree: reading into a Value and writing it with
// to_string, and canonical(), which writes while reading. Byte order puts "" first, then "B"
// (0x42) before "a" and "b", and "é" last because its first UTF-8 byte, 0xC3, is above every ASCII
// byte. A repeated name's later value replaces the earlier one whole, even when the kind differs,
// as the object under "a" gives way to [true].
TEST(JsonRoundTrip, WritesCanonicalCompactText) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // 18446744073709551615 is the uint64 maximum and -9223372036854775808 the int64 minimum, so
    // one step past either becomes a double. "-0" is a double because neither integer kind keeps
    // the sign of zero. 1 + 2^-53 lies exactly between 1.0 and the next double, 1 + 2^-52, so it
    // rounds to the even 1.0, while a last digit of 6 tips it up. Likewise 2^53 + 1 =
    // 9007199254740993 goes to the even 2^53. Plain notation runs here from 0.00001 to 1e15, with
    // exponents at 1e-7 and from 1e16.
    const Case cases[] = {
        // Members sorted by byte order at every depth, whitespace dropped.
        {R"( { "b" : 1 , "a" : { "d" : [ { "z" : 1 , "y" : 2 } ] , "c" : null } } )",
         R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
        {"\t\r\n[ true ,false,\nnull ]\n", "[true,false,null]"},
        {R"({"b":1,"B":2,"é":3,"a":4,"":5})", R"({"":5,"B":2,"a":4,"b":1,"é":3})"},
        // The later of repeated names wins, wherever the first one stood.
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"a":{"x":1},"b":0,"a":[true]})", R"({"a":[true],"b":0})"},
        {R"([{"k":1,"j":0,"k":3,"k":4}])", R"([{"j":0,"k":4}])"},
        {R"({"o":{"q":1,"p":2,"q":{"s":1,"r":2}}})", R"({"o":{"p":2,"q":{"r":2,"s":1}}})"},
        // Larger objects (more than 16 members) are sorted the same way.
        {R"({"t":0,"s":0,"r":0,"q":0,"p":0,"o":0,"n":0,"m":0,"l":0,"k":0,"j":0,"i":0,"h":0,"g":0,"f":0,"e":0,"d":0,"c":0,"b":0,"a":0,"t":1,"c":2})",
         R"({"a":0,"b":0,"c":2,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0,"k":0,"l":0,"m":0,"n":0,"o":0,"p":0,"q":0,"r":0,"s":0,"t":1})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"([[],{},[{}]])", R"([[],{},[{}]])"},
        // Integers keep their digits across both integer ranges.
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-1", "-1"},
        // Beyond both integer ranges a number is a float.
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"0.0", "0.0"},
        // Floats: shortest digits, always a fraction or an exponent.
        {"1.5e3", "1500.0"},
        {"1E2", "100.0"},
        {"5.0", "5.0"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},
        {"1e21", "1e21"},
        {"1e-7", "1e-7"},
        {"0.00001", "0.00001"},
        {"0.0001234", "0.0001234"},
        {"0.1", "0.1"},
        {"-2.5E-3", "-0.0025"},
        {"123456.789", "123456.789"},
        {"1.23e+22", "1.23e22"},
        {"1e-400", "0.0"},
        {"4.9e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        // Correctly rounded: an exact halfway case rounds to even, one digit more does not.
        {"1.00000000000000011102230246251565404236316680908203125", "1.0"},
        {"1.00000000000000011102230246251565404236316680908203126", "1.0000000000000002"},
        {"9007199254740993.0", "9007199254740992.0"},
        {"123456789012345678901234567890", "1.2345678901234568e29"},
        // Strings: escapes read, "/" and non-ASCII written as themselves.
        {R"("a\/b")", R"("a/b")"},
        {R"("\u00e9\u20ac")", "\"é€\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\u0041\u001B\u007f")", "\"A\\u001b\x7F\""},
        {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The first check goes through a built Value and the second never builds one, so a sorting
        // or repeat rule kept by only one of the two paths shows up as a mismatch.
        EXPECT_EQ(to_string(parse(c.in)), c.out);
        // Written while read, without building the value: the same text.
        auto text = canonical(c.in);
        // ASSERT rather than EXPECT stops the case before *text is read from a failed result.
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(*text, c.out);
    }
}

// Integer text becomes Unsigned when it is non-negative, Signed when it is negative and within
// int64, and Double otherwise. Any fraction or exponent gives Double even for an integral value,
// such as 5e0.
TEST(JsonValue, NumbersKeepTheKindTheyWereReadAs) {
    struct Case {
        std::string_view text;
        Value::Kind kind;
    };
    const Case cases[] = {
        {"0", Value::Kind::Unsigned},
        {"18446744073709551615", Value::Kind::Unsigned},
        {"-1", Value::Kind::Signed},
        {"-9223372036854775808", Value::Kind::Signed},
        {"18446744073709551616", Value::Kind::Double},
        {"-9223372036854775809", Value::Kind::Double},
        {"-0", Value::Kind::Double},
        {"5.0", Value::Kind::Double},
        {"5e0", Value::Kind::Double},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text).kind(), c.kind);
    }
    // The extremes come back exact through the accessor of their kind, and signbit shows that the
    // minus of "-0" survives as a negative-zero double.
    EXPECT_EQ(parse("18446744073709551615").as_unsigned(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse("-9223372036854775808").as_signed(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(std::signbit(parse("-0").as_double()));
    // Non-negative integers built in code are the unsigned kind, as if read.
    EXPECT_EQ(Value(std::int64_t{7}), parse("7"));
    // -7 built from an int compares equal to the read "-7", whose kind is Signed.
    EXPECT_EQ(Value(-7), parse("-7"));
}

// Four members leave three names, with "c" ending as 3. was_repeated answers for this object only:
// "x" repeats inside "b" and shows up on that inner object alone. find returns a pointer to the
// member's value, or nullptr for a missing name.
TEST(JsonValue, ObjectsStaySortedAndRememberRepeatedNames) {
    Value v = parse(R"({"c":1,"a":2,"c":3,"b":{"x":1,"x":2}})");
    const Object& o = v.as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_TRUE(o.was_repeated("c"));
    EXPECT_FALSE(o.was_repeated("a"));
    EXPECT_FALSE(o.was_repeated("x"));  // repeated one level down, not here
    EXPECT_TRUE(o.find("b")->as_object().was_repeated("x"));
    EXPECT_EQ(*o.find("c"), Value(3));
    EXPECT_EQ(o.find("d"), nullptr);

    // from_members follows the reader's rules: the later "z" (3) replaces the first (1), the
    // repeat is remembered, and the written text is sorted.
    Object built = Object::from_members({{"z", 1}, {"m", 2}, {"z", 3}, {"a", 4}});
    EXPECT_EQ(to_string(Value(built)), R"({"a":4,"m":2,"z":3})");
    EXPECT_TRUE(built.was_repeated("z"));
    // insert_or_assign adds "n" in its sorted place, and the next call replaces the existing "a"
    // with null rather than adding a second "a".
    built.insert_or_assign("n", true);
    built.insert_or_assign("a", nullptr);
    EXPECT_EQ(to_string(Value(built)), R"({"a":null,"m":2,"n":true,"z":3})");
}

TEST(JsonWriter, EscapesExactlyWhatJsonRequires) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    using namespace std::string_view_literals;
    // The "\0"sv case needs its suffix: a plain "\0" literal turned into a string_view stops at
    // the NUL and would be empty rather than one byte long.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\0"sv, R"("\u0000")"},
        {"\x01\x0b\x0e\x1b\x1f", R"("\u0001\u000b\u000e\u001b\u001f")"},
        {"a/b", R"("a/b")"},
        {" ~\x7f", "\" ~\x7f\""},
        {"é€😀", "\"é€😀\""},
        {"\"\\\n\x1a/", R"("\"\\\n\u001a/")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::string out;
        write_string(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(to_string(Value(c.in)), c.out);
    }
}

// All 128 ASCII bytes, NUL included since appending a char to std::string keeps it, plus two-,
// three- and four-byte UTF-8 characters, must survive writing and reading back byte for byte.
TEST(JsonWriter, EveryAsciiCharacterReadsBackUnchanged) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    all += "é€😀";
    std::string written = to_string(Value(all));
    Value back = parse(written);
    ASSERT_TRUE(back.is_string());
    EXPECT_EQ(back.as_string(), all);
}

// Long texts with escapes arrive from the parser in pieces; keys and values must come out whole.
TEST(JsonRoundTrip, LongEscapedTextsStayWhole) {
    // Index 0 and every multiple of 7 give a line feed, other multiples of 11 give a quote, and
    // the rest give letters. For example, i = 11 gives a quote and i = 77 a line feed, because the
    // 7 test comes first. Both need escapes, so the written text is longer than its 20000 raw
    // bytes, and the two bytes appended after are é in UTF-8.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += static_cast<char>(i % 7 == 0 ? '\n' : i % 11 == 0 ? '"' : 'a' + i % 26);
    text += "\xC3\xA9";
    Object o;
    // The long text serves as a key and, with "!" appended, as its value. "k" holds it again
    // inside an array, so keys, member values and array elements are all covered.
    o.insert_or_assign(text, Value(text + "!"));
    o.insert_or_assign("k", Value(Array{Value(text), Value("short")}));
    Value v(o);
    std::string written = to_string(v);
    // Reading must give back an equal value, and writing that value again must give the same text
    // byte for byte.
    EXPECT_EQ(parse(written), v);
    EXPECT_EQ(to_string(parse(written)), written);
}

// Each known double is written with the fewest digits that read back to it, always with a fraction
// or an exponent. 1.25e-5 stays plain while 1e-6 gets an exponent, and 9.5e15 stays plain while
// 1.5e16 does not. 0.1 + 0.2 is not the double nearest 0.3, so it needs 17 digits.
TEST(JsonWriter, FloatsAreShortestAndReadBackExactly) {
    struct Case {
        double d;
        std::string_view out;
    };
    const Case cases[] = {
        {1.0, "1.0"},        {-1.5e-10, "-1.5e-10"}, {1e100, "1e100"},     {0.5, "0.5"},
        {100.0, "100.0"},    {-0.0, "-0.0"},          {0.0, "0.0"},         {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"}, {1e-6, "1e-6"},       {9.5e15, "9500000000000000.0"},
        {1.5e16, "1.5e16"},  {0.3, "0.3"},            {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(to_string(Value(c.d)), c.out);
    }

    // Any finite double: the text reads back to the same bits and never looks like an integer.
    std::mt19937_64 gen(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Reinterpreting 64 random bits covers both signs, subnormals and the whole exponent
        // range. NaN and the infinities are skipped, so only finite values are checked.
        double d = std::bit_cast<double>(gen());
        if (!std::isfinite(d)) continue;
        std::string text = to_string(Value(d));
        SCOPED_TRACE(text);
        // Without a '.' or an 'e' the text would read back as an integer kind, which the kind
        // check below would also catch.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos);
        Value back = parse(text);
        ASSERT_EQ(back.kind(), Value::Kind::Double);
        // Comparing bit patterns rather than doubles tells -0.0 from 0.0, which == cannot.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back.as_double()), std::bit_cast<std::uint64_t>(d));
    }
}

TEST(JsonReader, MessagesGivenAsExamples) {
    auto x = read("x");
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().message(), "expected value at line 1 column 1");
    auto empty = read("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "EOF while parsing a value at line 1 column 0");
}

// The wording beyond the examples is ours to choose; the position must point at the fault.
TEST(JsonReader, FaultsArePositioned) {
    struct Case {
        std::string_view text;
        std::string_view description_has;
        std::size_t line;
        std::size_t column;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"   ", "EOF while parsing a value", 1, 3},
        {"\n\n", "EOF while parsing a value", 3, 0},
        {"nul", "EOF", 1, 3},
        {"[1,2", "EOF while parsing a list", 1, 4},
        {"{\"a\":1", "EOF while parsing an object", 1, 6},
        {"{\"a\":1,\n\"b\":[1,\n2,\n", "EOF while parsing a list", 4, 0},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"\"", "EOF while parsing a string", 1, 1},
        {"[\"a\\", "EOF while parsing a string", 1, 4},
        {"{\"ab", "EOF while parsing a string", 1, 4},
        {"{\"a\":1}}", "trailing characters", 1, 8},
        {"[1,2]\n x", "trailing characters", 2, 2},
        {"1 2", "trailing characters", 1, 3},
        {"{\n  \"a\": 1,\n}", "trailing comma", 3, 1},
        {"[1,]", "trailing comma", 1, 4},
        {"[\n  1\n  2\n]", "expected `,` or `]`", 3, 3},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{\"a\":true x}", "expected `,` or `}`", 1, 11},
        {"{1:2}", "key must be a string", 1, 2},
        {"{\"a\":}", "expected value", 1, 6},
        {"[,1]", "expected value", 1, 2},
        {"  \n  @", "expected value", 2, 3},
        {"[tru]", "expected ident", 1, 5},
        {"{\"a\":nul}", "expected ident", 1, 9},
        {"trux", "expected ident", 1, 4},
        // A complete literal followed by junk is a separator fault, not a broken number.
        {"{\"a\":falsex}", "expected `,` or `}`", 1, 11},
        {"[truex]", "expected `,` or `]`", 1, 6},
        {"[1.]", "invalid number", 1, 4},
        {"[-x]", "invalid number", 1, 3},
        {"\"a\x01\"", "control character", 1, 3},
        {"[\"a\",\n\"b\tc\"]", "control character", 2, 3},
        {"\"\\x\"", "escape", 1, 3},
        {"1e400", "number out of range", 1, 5},
        {"[\n-1e400]", "number out of range", 2, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read(c.text);
        ASSERT_FALSE(r.has_value());
        auto as_text = canonical(c.text);
        ASSERT_FALSE(as_text.has_value());
        // canonical must fail on the same text with the same message, so both reading paths place
        // faults alike.
        EXPECT_EQ(as_text.error().message(), r.error().message());
        // description holds only the wording. message() adds " at line L column C", and the last
        // check rebuilds that whole message from the expected position.
        EXPECT_NE(r.error().description.find(c.description_has), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().line, c.line) << r.error().message();
        EXPECT_EQ(r.error().column, c.column) << r.error().message();
        EXPECT_EQ(r.error().message(), r.error().description + " at line " + std::to_string(c.line) +
                                           " column " + std::to_string(c.column));
    }
}

TEST(JsonReader, RefusesWhatStrictJsonRefuses) {
    const std::string_view texts[] = {
        "[1,2,]", "{\"a\":1,}", "// c\n1", "/* c */ 1", "NaN", "Infinity", "-Infinity", "'a'",
        "01", "+1", ".5", "1.e5", "0x10", "\"\\ud800\"", "\"\\u12\"", "{\"a\"}", "[1]]",
        "True", "\"a\nb\"",
    };
    for (auto text : texts) {
        SCOPED_TRACE(text);
        auto r = read(text);
        EXPECT_FALSE(r.has_value());
    }
}

TEST(JsonReader, NestingIsLimited) {
    // nested(2, "[", "]") gives "[[0]]": depth openers, one scalar, then depth closers.
    auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += open;
        s += "0";
        for (std::size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(read(nested(128, "[", "]")).has_value());
    EXPECT_TRUE(read(nested(128, "{\"a\":", "}")).has_value());
    for (const auto& text : {nested(129, "[", "]"), nested(129, "{\"a\":", "}"), std::string(100000, '[')}) {
        auto r = read(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().description, "recursion limit exceeded");
        EXPECT_EQ(r.error().line, 1u);
    }
}

TEST(JsonReader, ControlCharacterInsideStringIsNamedAsSuch) {
    // A raw line feed inside a string is a string fault, not a missing comma.
    for (std::string_view text : {"\"a\nb\"", "[\"a\rb\"]", "{\"k\ty\":1}"}) {
        SCOPED_TRACE(text);
        // A carriage return and a tab count as well, and a key follows the same string rule, as
        // the third text shows.
        auto r = read(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().description.find("control character"), std::string::npos) << r.error().message();
    }
}

// A place written as text while the rest is built: the place stands as null, its text is what
// writing the value there gives, and the last of repeated places is the one kept.
TEST(JsonReader, CapturesTheNamedPlaceAsText) {
    // The place is the "data" member of the top-level "data" object. Every step must be an object
    // member, so an array on the way, another top-level name or a top-level array means the place
    // does not occur.
    static constexpr std::string_view place[] = {"data", "data"};
    struct Case {
        std::string_view in;
        std::string_view captured;  // empty: the place does not occur
        std::string_view rest;
    };
    const Case cases[] = {
        {R"({"type":"t","data":{"errors":null,"data":{"z":[1,{"b":2,"a":-0}],"a":"\u0041"}}})",
         R"({"a":"A","z":[1,{"a":-0.0,"b":2}]})", R"({"data":{"data":null,"errors":null},"type":"t"})"},
        {R"({"data":{"data":7}})", "7", R"({"data":{"data":null}})"},
        {R"({"data":{"data":null}})", "null", R"({"data":{"data":null}})"},
        {R"({"data":{"data":"x"},"data":{"data":[true]}})", "[true]", R"({"data":{"data":null}})"},
        // Elsewhere than the place: built as usual.
        {R"({"data":[{"data":1}]})", "", R"({"data":[{"data":1}]})"},
        {R"({"x":{"data":{"data":1}}})", "", R"({"x":{"data":{"data":1}}})"},
        {R"([{"data":{"data":1}}])", "", R"([{"data":{"data":1}}])"},
        {R"({"data":{"other":{"data":1}}})", "", R"({"data":{"other":{"data":1}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string captured;
        // capture_path names the place and captured receives its text, which stays empty when the
        // place is absent.
        auto v = read_with(c.in, {.capture_path = place, .captured = &captured});
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(captured, c.captured);
        EXPECT_EQ(to_string(*v), c.rest);
    }
}

// Random documents with unordered, repeated and escaped keys at every depth: writing while
// reading gives the text that writing the value gives.
TEST(JsonReader, TextWrittenWhileReadingMatchesTheValueWritten) {
    // A fixed seed keeps the generated documents the same on every run.
    std::mt19937_64 gen(20261213);
    // Some keys hold JSON escapes in their text, and the empty key is included, so sorting after
    // unescaping and repeated names are both exercised.
    const std::string_view keys[] = {"id", "path", "name", "a", "b", "B", "\\u0041", "é", "", "data", "a\\nb"};
    const std::string_view scalars[] = {"null", "true", "false", "0", "-0", "-12", "18446744073709551615",
                                        "1.5e3", "-2.5E-3", "1e400000", "\"x\\u00e9\\\"\"", "\"\"", "123456789012345678901234567890"};
    // pick(n) draws uniformly from 0 to n - 1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); };
    auto doc = [&](auto& self, int depth) -> std::string {
        // Past depth 4 only scalars are chosen. Up to that depth, kinds 0 and 1 are objects and
        // arrays and kinds 2 and 3 are scalars, so half the picks end the branch. Containers get 0
        // to 7 members.
        std::size_t kind = depth > 4 ? 2 : pick(4);
        if (kind == 0 || kind == 1) {
            std::size_t n = pick(8);
            std::string s(kind == 0 ? "{" : "[");
            for (std::size_t i = 0; i < n; ++i) {
                if (i) s += ", ";
                if (kind == 0) s += "\"" + std::string(keys[pick(std::size(keys))]) + "\" : ";
                s += self(self, depth + 1);
            }
            return s + (kind == 0 ? "}" : "]");
        }
        std::string_view v = scalars[pick(std::size(scalars))];
        // "1e400000" is out of a double's range and makes the document fail. When pick(2) returns
        // 1 it is swapped for "1e4", so about half the documents that draw it still fail, and the
        // error paths are compared as well.
        return std::string(v == "1e400000" && pick(2) ? "1e4" : v);
    };
    for (int i = 0; i < 2000; ++i) {
        std::string text = doc(doc, 0);
        SCOPED_TRACE(text);
        auto value = read(text);
        auto written = canonical(text);
        // Success and failure must agree. On success the written texts match, and on failure the
        // messages do.
        ASSERT_EQ(value.has_value(), written.has_value());
        if (value) EXPECT_EQ(*written, to_string(*value));
        else EXPECT_EQ(written.error().message(), value.error().message());
        // Recorded on a tape instead, the document reads back as the same value.
        Tape tape;
        // captured_tape with no capture_path records the whole document, and to_value turns the
        // tape into a Value for the comparison.
        auto recorded = read_with(text, {.captured_tape = &tape});
        ASSERT_EQ(recorded.has_value(), value.has_value());
        if (value) EXPECT_EQ(to_string(to_value(tape)), to_string(*value));
        else EXPECT_EQ(recorded.error().message(), value.error().message());
    }
}

// A tape keeps what a value cannot: members in arrival order with their repeats, and integers
// beyond 64 bits digit for digit; and the place it records stands as null in the value.
TEST(JsonTape, KeepsOrderRepeatsAndLargeIntegers) {
    static constexpr std::string_view place[] = {"data"};
    // 400 nines exceed every 64-bit range, so the tape must keep them as digits.
    std::string big(400, '9');
    std::string text = R"({"x":1,"data":{"b":1,"a":[2,-3,18446744073709551616,-)" + big +
                       R"(,0.5,-0,"té",null,true,false,{}],"b":{"c":[]}}})";
    Tape tape;
    // With both capture_path and captured_tape set, only the place goes on the tape. The returned
    // value keeps "x" and shows "data" as null.
    auto rest = read_with(text, {.capture_path = place, .captured_tape = &tape});
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(to_string(*rest), R"({"data":null,"x":1})");

    using K = Tape::Kind;
    // The reader walks the tape in order. next() gives the kind of the following item, count()
    // then gives its number of elements or members, and in an object key() comes before each
    // member's value.
    auto r = tape.reader();
    std::string seen;
    auto walk = [&](auto& self) -> void {
        switch (r.next()) {
        case K::Null: seen += "null"; break;
        case K::False: seen += "false"; break;
        case K::True: seen += "true"; break;
        case K::Unsigned: seen += "u" + std::to_string(r.as_unsigned()); break;
        case K::Signed: seen += "s" + std::to_string(r.as_signed()); break;
        // std::to_string formats a double with six decimals, so 0.5 shows as 0.500000 and -0 as
        // -0.000000.
        case K::Double: seen += "d" + std::to_string(r.as_double()); break;
        case K::String: seen += "'" + std::string(r.text()) + "'"; break;
        case K::BigInteger: seen += "big" + std::string(r.text()); break;
        case K::Array: {
            std::size_t n = r.count();
            seen += "[";
            for (std::size_t i = 0; i < n; ++i) self(self), seen += ",";
            seen += "]";
            break;
        }
        case K::Object: {
            std::size_t n = r.count();
            seen += "{";
            for (std::size_t i = 0; i < n; ++i) {
                seen += std::string(r.key()) + ":";
                self(self);
                seen += ",";
            }
            seen += "}";
            break;
        }
        }
    };
    // One call walks the whole captured object recursively.
    walk(walk);
    // at_end confirms that nothing remains after the root item.
    EXPECT_TRUE(r.at_end());
    // The walk shows "b", "a", "b" in arrival order with the repeat kept. 2^64 and the long
    // negative appear as BigInteger text, -0 as a double, and "té" as its UTF-8 bytes. A Value
    // read of the same text would sort, merge and turn 2^64 into a double.
    EXPECT_EQ(seen, "{b:u1,a:[u2,s-3,big18446744073709551616,big-" + big +
                        ",d0.500000,d-0.000000,'t\xc3\xa9',null,true,false,{},],b:{c:[],},}");
}

// Skipping the UTF-8 check is for text known to be valid: on such text nothing changes.
TEST(JsonReader, ValidUtf8SettingChangesNothingOnValidText) {
    // The texts cover a surrogate-pair escape, an escaped NUL and a raw four-byte character.
    // Skipping the check must still give values equal to the checked read.
    for (std::string_view text : {R"({"é":"€","b":["\ud83d\ude00"]})", "[\"a\\u0000\"]", "\"\xF0\x9F\x98\x80\""}) {
        SCOPED_TRACE(text);
        auto checked = read(text);
        auto unchecked = read_with(text, {.valid_utf8 = true});
        ASSERT_TRUE(checked && unchecked);
        EXPECT_EQ(*checked, *unchecked);
    }
}

}  // namespace
