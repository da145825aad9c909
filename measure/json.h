// One JSON writer for every report the programs make: limreport's, and
// limwatch's at run time and of a scan. The text is made in one string, in
// the style `{"key": value, "other": [1, 2]}`.
//
// Every string it writes is valid UTF-8, whatever bytes it is given: a file
// name or a command line is bytes, not text. A byte that does not begin a
// well-formed UTF-8 sequence is written as the escape \udcXX, XX being the
// byte: a lone low surrogate, which is how Python's "surrogateescape" error
// handler carries such a byte, so that a script gets the exact bytes back
// with s.encode("utf-8", "surrogateescape").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace measure::json {

// s as a JSON string, quotes included, appended to out.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// Builds one JSON value into a string; the commas and the separators are
// its own. Keys and values alternate inside an object; an array takes
// values only.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& string(std::string_view s);
    Writer& number(std::int64_t n);
    Writer& boolean(bool b);
    Writer& null();
    // A value already written as JSON (another Writer's text).
    Writer& raw(std::string_view json);

    // key(name) then the value, for the common case.
    template <class Value> Writer& member(std::string_view name, const Value& value) {
        key(name);
        return put(value);
    }

private:
    Writer& put(std::string_view s) { return string(s); }
    Writer& put(const std::string& s) { return string(s); }
    Writer& put(const char* s) { return string(s); }
    Writer& put(bool b) { return boolean(b); }
    Writer& put(int n) { return number(n); }
    Writer& put(long n) { return number(n); }
    Writer& put(long long n) { return number(n); }
    Writer& put(unsigned n) { return number(n); }
    Writer& put(unsigned long n) { return number(static_cast<std::int64_t>(n)); }
    Writer& put(unsigned long long n) { return number(static_cast<std::int64_t>(n)); }

    // Before a value: the comma that separates it from the one before, in
    // an array; in an object the key has put it.
    void before_value();
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    // For each open object or array: whether it holds nothing yet.
    std::vector<bool> empty_;
    bool after_key_ = false;
};

}  // namespace measure::json
