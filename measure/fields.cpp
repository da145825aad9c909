/*
 * Decodes a register value through the tables of its unit's fields, and says the result as text or
 * JSON. A value's bits are taken out field by field, and the number found picks the word to print.
 * field_changes does this for two values and keeps the fields whose numbers differ, as FieldChange
 * records that text and write_field_change later turn back into words.
 */
#include "measure/fields.h"

#include <cstdio>

namespace measure {
namespace {

std::string field_text(const core::Field& field, std::uint32_t value) {
    return std::string(field.name) + " " + field.word_in(value);
}

// The names of the exceptions whose mask in `value` is `masked`.
std::vector<const char*> exceptions_masked(Unit unit, std::uint32_t value) {
    // A set bit means the exception is masked. The names come out in the order of the exception
    // numbers, which masked_text and write_fields both pass on.
    std::vector<const char*> names;
    for (unsigned k = 0; k < core::kMaskedExceptions; ++k)
        if (core::exception_mask(masks_of(unit), static_cast<core::FaultKind>(k)).bits.in(value) != 0)
            names.push_back(core::kExceptionNames[k]);
    return names;
}

}  // namespace

std::string register_hex(std::uint32_t value) {
    // Four digits are a minimum, not a limit: 0x1F is written 0x001F, and 0x12345 keeps its five
    // digits. The longest text, 0x and eight digits with the closing null, takes 11 of the 16
    // bytes.
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%04X", unsigned(value));
    return text;
}

std::string controls_text(Unit unit, std::uint32_t value) {
    const std::string rounding = field_text(rounding_of(unit), value);
    if (unit == Unit::Sse)
        return field_text(core::sse::kFlushToZeroField, value) + ", " +
               field_text(core::sse::kDenormalsAreZeroField, value) + "; " + rounding;
    // The precision control field's two bits, as the manuals write them.
    const core::Field& precision = core::x87::kPrecisionControl;
    // The two bits give 0 to 3, printed high bit first: 2 becomes the characters 1 and 0. The same
    // number picks the word for the precision.
    const unsigned bits = precision.bits.in(value);
    return std::string(precision.name) + " " + char('0' + (bits >> 1)) + char('0' + (bits & 1U)) + ", " +
           precision.words[bits] + "; " + rounding;
}

std::string masked_text(Unit unit, std::uint32_t value) {
    std::string list;
    for (const char* name : exceptions_masked(unit, value)) list += (list.empty() ? "" : " ") + std::string(name);
    return list.empty() ? "none" : list;
}

void write_fields(json::Writer& w, Unit unit, std::uint32_t value) {
    if (unit == Unit::X87) {
        const int bits = core::x87::kPrecisionBits[core::x87::kPrecisionControl.bits.in(value)];
        w.key("precision_bits");
        // The table holds 0 for the reserved value, which names no precision, so null is written
        // instead of a number.
        if (bits == 0)
            w.null();
        else
            w.number(bits);
    } else {
        w.member("flush_to_zero", core::sse::kFlushToZeroField.bits.in(value) != 0)
            .member("denormals_are_zero", core::sse::kDenormalsAreZeroField.bits.in(value) != 0);
    }
    w.member("rounding", rounding_of(unit).word_in(value)).key("masked").begin_array();
    for (const char* name : exceptions_masked(unit, value)) w.string(name);
    w.end_array();
}

std::string FieldChange::text() const {
    return std::string(field->name) + " " + field->words[before] + " -> " + field->words[after];
}

std::vector<FieldChange> field_changes(Unit unit, std::uint32_t before, std::uint32_t after) {
    std::vector<FieldChange> changes;
    // Only bits that belong to a field in the table are compared; a difference elsewhere in the
    // register yields nothing. The record points at the table's own field, so it must not outlive
    // that table.
    for (const core::Field& f : fields_of(unit))
        if (f.bits.in(before) != f.bits.in(after)) changes.push_back({unit, &f, f.bits.in(before), f.bits.in(after)});
    return changes;
}

std::vector<FieldChange> field_changes(const core::FloatSetting& before, const core::FloatSetting& after) {
    std::vector<FieldChange> changes = field_changes(Unit::X87, before.x87_control, after.x87_control);
    for (const FieldChange& c : field_changes(Unit::Sse, before.mxcsr, after.mxcsr)) changes.push_back(c);
    return changes;
}

void write_field_change(json::Writer& w, const FieldChange& change) {
    w.begin_object()
        .member("unit", unit_name(change.unit))
        .member("field", change.field->name)
        .member("before", change.field->words[change.before])
        .member("after", change.field->words[change.after])
        .end_object();
}

}  // namespace measure
