/*
 * Formats finite floats through scientific_form when the stream is in scientific notation, then
 * pads the text to the stream's width. The double overload forwards to the long double one, so
 * both share one path; infinities, NaNs and other notations go to the standard facet.
 */
#include "sweep/scientific_facet.h"

#include <cmath>
#include <ostream>

#include "sweep/scientific_form.h"

namespace sweep {

ScientificNumPut::iter_type ScientificNumPut::do_put(iter_type out, std::ios_base& stream, char_type fill,
                                                     double value) const {
    return do_put(out, stream, fill, static_cast<long double>(value));  // widening is exact
}

ScientificNumPut::iter_type ScientificNumPut::do_put(iter_type out, std::ios_base& stream, char_type fill,
                                                     long double value) const {
    if ((stream.flags() & std::ios_base::floatfield) != std::ios_base::scientific || !std::isfinite(value))
        return std::num_put<char>::do_put(out, stream, fill, value);
    char text[kScientificFormMax];
    const std::size_t length = scientific_form(value, static_cast<int>(stream.precision()), text);
    const auto width = static_cast<std::size_t>(stream.width() > 0 ? stream.width() : 0);
    // A width applies to one number only; left set, it would pad the next item too.
    stream.width(0);
    std::size_t padding = width > length ? width - length : 0;
    const auto adjust = stream.flags() & std::ios_base::adjustfield;
    std::size_t from = 0;
    // Internal adjustment puts the fill after the sign: -1.5e+00 at width 10 with fill * gives
    // -**1.5e+00.
    if (adjust == std::ios_base::internal && text[0] == '-') *out++ = text[from++];
    if (adjust != std::ios_base::left)
        for (; padding > 0; --padding) *out++ = fill;
    for (std::size_t i = from; i < length; ++i) *out++ = text[i];
    for (; padding > 0; --padding) *out++ = fill;
    return out;
}

// The locale counts references to the facet and deletes it.
void use_scientific_form(std::ostream& stream) { stream.imbue(std::locale(stream.getloc(), new ScientificNumPut)); }

}  // namespace sweep
