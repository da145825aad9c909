// The searches, the number forms and the output path allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <new>
#include <ostream>

#include "console/column_streambuf.h"
#include "core/float_unit.h"
#include "core/searches.h"
#include "sweep/scientific_facet.h"
#include "tests/programs_setting.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace {

// An output buffer of fixed size, so that the stream itself allocates nothing.
class FixedBuffer final : public std::streambuf {
public:
    FixedBuffer() { setp(data_, data_ + sizeof data_); }
    std::string_view text() const { return {pbase(), static_cast<std::size_t>(pptr() - pbase())}; }

private:
    char data_[4096];
};

template <class T> void search_and_write(std::ostream& out) {
    T num = 0;
    T temp = 0;
    T box = 0;
    std::int32_t count = 0;
    core::X0(num, temp, count);
    out << "X0=  2 power " << std::setw(6) << -count << " | Prev. Value= " << temp << '\n';
    core::Xeps(num, temp, box, count);
    out << "Xeps=2 power " << std::setw(6) << 1 - count << " = " << temp << '\n';
}

TEST(Allocation, SearchesFormsAndOutputAllocateNothing) {
    testing_support::use_programs_setting();
    FixedBuffer buffer;
    console::ColumnStreambuf columns(&buffer);
    std::ostream out(&columns);
    sweep::use_scientific_form(out);  // start-up: the locale is built here
    out << std::scientific;
    // The first number written builds the locale's punctuation cache, once.
    out << 1 << 1.0;

    const long before = allocations.load();
    search_and_write<float>(out);
    search_and_write<double>(out);
    search_and_write<long double>(out);
    out.flush();
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_NE(buffer.text().find("X0=  2 power -16446 | Prev. Value= 3.6452e-4951\n"), std::string_view::npos)
        << buffer.text();
}

}  // namespace
