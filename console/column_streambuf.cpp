/*
 * Bytes written to the stream pass through the writer, which calls put() back with what goes on to
 * the wrapped buffer; no put area is set, so single characters arrive by overflow() and none wait
 * here.
 */
#include "console/column_streambuf.h"

#include <new>

namespace console {

void ColumnStreambuf::put(std::string_view bytes) {
    const auto n = static_cast<std::streamsize>(bytes.size());
    if (n > 0 && target_->sputn(bytes.data(), n) != n) failed_ = true;
}

ColumnStreambuf::int_type ColumnStreambuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize ColumnStreambuf::xsputn(const char* s, std::streamsize n) {
    // Cleared for each call, so one failure does not refuse later text; a short write in any put()
    // makes the whole call report 0, even if some bytes got through.
    failed_ = false;
    writer_.text({s, static_cast<std::size_t>(n)});
    // put() is called back by the writer and sets failed_.
    // cppcheck-suppress knownConditionTrueFalse
    return failed_ ? 0 : n;
}

void show_in_columns(std::ostream& stream) {
    alignas(ColumnStreambuf) static unsigned char storage[sizeof(ColumnStreambuf)];
    // One flag for the whole process: a second call does nothing, even for another stream.
    static bool placed = false;
    if (placed) return;
    placed = true;
    stream.rdbuf(new (storage) ColumnStreambuf(stream.rdbuf()));
}

}  // namespace console
