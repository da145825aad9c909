// Console output with the automatic test of its result: each output is
// skipped while an error is pending and sets the write error when the
// terminal refuses it; check_io ends the run through EndRun when an error is
// pending, with the error as the end code.
#pragma once

#include <cstdint>
#include <string_view>

namespace pick {

// The pending input/output error, 0 when there is none.
inline constinit std::uint16_t ioResult = 0;

void put(std::string_view text);
void put_line_end();
void put_clear_screen();
void put_delete_line();
void check_io();

}  // namespace pick
