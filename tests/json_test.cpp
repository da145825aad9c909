// The JSON writer: strings escaped as JSON needs and always valid UTF-8,
// read back by python3's json module to the exact bytes given; the commas
// and separators of nested objects and arrays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measure/json.h"
#include "tests/harness.h"

namespace {

std::string quoted(const std::string& s) { return measure::json::quoted(s); }

struct Case {
    std::string bytes;
    std::string json;
};

// Well-formed sequences pass whole; each byte that begins none is escaped
// alone, and what follows it is read afresh.
const Case kStrings[] = {
    {"plain", R"("plain")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"tab\tnew\nret\r", R"("tab\tnew\nret\r")"},
    {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
    {std::string("nul\0in", 6), R"("nul\u0000in")"},
    {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // é € U+1F600
    {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},                  // U+FFFF, U+10FFFF
    {"\x80", R"("\udc80")"},                                                               // a stray continuation byte
    {"\xc0\x80", R"("\udcc0\udc80")"},                                                     // an overlong NUL
    {"\xc1\xbf", R"("\udcc1\udcbf")"},                                                     // overlong
    {"\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},                                           // overlong, three bytes
    {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},                                           // a surrogate, U+D800
    {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},                                 // above U+10FFFF
    {"\xf5\x80", R"("\udcf5\udc80")"},
    {"\xff", R"("\udcff")"},
    {"\xe2\x82", R"("\udce2\udc82")"},    // cut short at the end
    {"\xe2\x82x", R"("\udce2\udc82x")"},  // cut short by an ASCII byte
    {"x\xc3\xa9\x80y", "\"x\xc3\xa9\\udc80y\""},
};

TEST(Json, StringsAreEscapedAndValidUtf8) {
    for (const Case& c : kStrings) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(quoted(c.bytes), c.json);
    }
}

// What a script gets back: python3's json reads every string, and
// surrogateescape gives the bytes that were written.
TEST(Json, Python3ReadsBackTheBytesWritten) {
    std::string array = "[";
    std::string hex;
    for (const Case& c : kStrings) {
        array += (array.size() > 1 ? ", " : "") + quoted(c.bytes);
        for (const char b : c.bytes) {
            char two[3];
            (void)std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
            hex += two;
        }
        hex += ' ';
    }
    array += "]";
    const harness::TempDir dir;
    const std::string file = dir.path("strings.json");
    {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        (void)std::fwrite(array.data(), 1, array.size(), f);
        (void)std::fclose(f);
    }
    const harness::Result r = harness::run(
        {"/usr/bin/python3", "-c",
         "import json, sys\n"
         "data = open(sys.argv[1], 'rb').read()\n"
         "data.decode('utf-8')\n"  // the text itself is UTF-8
         "print(' '.join(s.encode('utf-8', 'surrogateescape').hex() for s in json.loads(data)), end=' ')\n",
         file});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, hex);
}

TEST(Json, WriterPutsCommasAndSeparators) {
    std::string out;
    measure::json::Writer w(out);
    w.begin_object()
        .member("schema_version", 2)
        .member("name", "x")
        .key("list")
        .begin_array()
        .number(1)
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .null()
        .end_array()
        .member("ok", true)
        .key("raw")
        .raw("{\"a\": 1}")
        .end_object();
    EXPECT_EQ(out, R"({"schema_version": 2, "name": "x", "list": [1, {}, [], null], "ok": true, "raw": {"a": 1}})");
}

}  // namespace
