// The records the preloaded library sends to limwatch, one datagram each:
// a kind and its fields, separated by tabs. Numbers are decimal, float
// states four hex digits. A datagram is delivered whole or not at all, so
// the records of processes that run at once never mix within one.
//
//   start   pid tid class x87 mxcsr restored command   every process, once its start-up objects ran
//   loaded  pid path                                   each object loaded at start, in link-map order,
//                                                      sent before `start` when the state differs
//   added   pid call path                              each object a dlopen/dlmopen call added, sent
//                                                      before the call's `load` record
//   load    pid tid call function x87 mxcsr x87 mxcsr restored caller file
//                                                      a dlopen/dlmopen call that changed the state
//   thread  pid tid creator x87 mxcsr x87 mxcsr restored
//                                                      a thread that started in a state other than
//                                                      its creator's
//   forked  pid parent                                 a child forked without exec, from its parent
//   running pid tid x87 mxcsr x87 mxcsr point          a change no load explains, found at a later
//                                                      point; `point` is the last one where the state
//                                                      was still as before
//
// The writer is header-only and allocates nothing: the preloaded library
// builds records on the stack of the hook that sends them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace watch::record {

// The one variable limwatch adds beside LD_PRELOAD: "<mode>:<socket path>".
inline constexpr char kVariable[] = "LIMWATCH";
inline constexpr char kWatchMode[] = "watch";
inline constexpr char kRestoreMode[] = "restore";

inline constexpr char kSeparator = '\t';
inline constexpr std::size_t kMaxSize = 8192;

class Writer {
public:
    explicit Writer(const char* kind) { append(kind); }

    // A text field: a tab or a line end in it becomes a space, so that the
    // record stays one line of fields; what does not fit is cut off.
    Writer& text(const char* s) {
        put(kSeparator);
        append(s == nullptr ? "" : s);
        return *this;
    }
    Writer& number(unsigned long value) {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        put(kSeparator);
        while (n > 0) put(digits[--n]);
        return *this;
    }
    Writer& hex4(std::uint16_t value) {
        put(kSeparator);
        for (int shift = 12; shift >= 0; shift -= 4) put("0123456789ABCDEF"[(value >> shift) & 0xF]);
        return *this;
    }
    const char* data() const { return buffer_; }
    std::size_t size() const { return size_; }

private:
    void put(char c) {
        if (size_ < kMaxSize) buffer_[size_++] = c;
    }
    void append(const char* s) {
        for (; *s != '\0'; ++s) put(*s == '\t' || *s == '\n' || *s == '\r' ? ' ' : *s);
    }

    char buffer_[kMaxSize];
    std::size_t size_ = 0;
};

}  // namespace watch::record
