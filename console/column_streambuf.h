// A stream buffer that shows what passes through it as the 80-column screen
// would, for an output stream that goes to a terminal of any width.
#pragma once

#include <ostream>
#include <streambuf>

#include "console/screen_writer.h"

namespace console {

class ColumnStreambuf final : public std::streambuf, private ByteSink {
public:
    explicit ColumnStreambuf(std::streambuf* target) : target_(target), writer_(*this) {}

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override { return target_->pubsync(); }

private:
    void put(std::string_view bytes) override;

    std::streambuf* target_;
    ScreenWriter writer_;
    bool failed_ = false;
};

// Route `stream` through a ColumnStreambuf for the rest of the process (once).
// The buffer is never destroyed: the standard streams are flushed at exit
// after every static object is gone, and it must outlive that flush.
void show_in_columns(std::ostream& stream);

}  // namespace console
