/*
 * Buffers std::cout's bytes and writes them to the descriptor when the buffer fills or the stream
 * syncs. After the first failed write its error is kept, later bytes are dropped and every flush
 * fails.
 */
#include "sweep/standard_output.h"

#include <unistd.h>
#include <cerrno>
#include <iostream>
#include <new>

#include "core/system_calls.h"

namespace sweep {
namespace {

DescriptorBuffer* placed = nullptr;

}  // namespace

DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

bool DescriptorBuffer::flush() {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    // Only the pointers move, so write_all still finds the bytes; after an error this empties the
    // buffer without writing.
    setp(buffer_, buffer_ + sizeof buffer_);
    if (size == 0 || error_ != 0) return error_ == 0;
    errno = 0;
    if (!core::sys::write_all(fd_, buffer_, size)) error_ = errno != 0 ? errno : EIO;  // 0: nothing taken
    return error_ == 0;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type ch) {
    if (!flush()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

int DescriptorBuffer::sync() { return flush() ? 0 : -1; }

void write_standard_output_directly() {
    alignas(DescriptorBuffer) static unsigned char storage[sizeof(DescriptorBuffer)];
    // A second construction in the same storage would lose pending bytes and the recorded error.
    if (placed != nullptr) return;
    placed = new (storage) DescriptorBuffer(STDOUT_FILENO);
    std::cout.rdbuf(placed);
}

int standard_output_error() { return placed != nullptr ? placed->error() : 0; }

}  // namespace sweep
