// A num_put facet that writes floats in scientific notation in the sweep's
// own form; the stream's width, fill, adjustment and precision govern it as
// they govern any number. Other notations are left to the standard facet.
#pragma once

#include <locale>

namespace sweep {

class ScientificNumPut final : public std::num_put<char> {
protected:
    iter_type do_put(iter_type out, std::ios_base& stream, char_type fill, double value) const override;
    iter_type do_put(iter_type out, std::ios_base& stream, char_type fill, long double value) const override;
    using std::num_put<char>::do_put;
};

// Imbue `stream` with the facet (in a copy of its locale).
void use_scientific_form(std::ostream& stream);

}  // namespace sweep
