// The standard output as limsweep writes it: a stream buffer on descriptor 1
// that keeps a line until the stream flushes it, and remembers why the
// descriptor refused a write, so that a run whose output was lost does not
// end as a good one.
#pragma once

#include <streambuf>

namespace sweep {

class DescriptorBuffer final : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd);
    // errno of the first write the descriptor refused; 0 when none was.
    int error() const { return error_; }

protected:
    int_type overflow(int_type ch) override;
    int sync() override;

private:
    bool flush();

    int fd_;
    int error_ = 0;
    char buffer_[256] = {};
};

// Give std::cout a DescriptorBuffer on the standard output (once). It is
// never destroyed: the standard streams are flushed at exit after every
// static object is gone.
void write_standard_output_directly();

// errno of the first write the standard output refused; 0 when none was
// (or std::cout does not write through the buffer above).
int standard_output_error();

}  // namespace sweep
