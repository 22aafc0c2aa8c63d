// The record encoding of the GLR table types (util/record.hpp): actions
// (u32 variant index by declaration order, then the fields), sparse rows as
// maps in storage order, action rows (Sparse 0, Default 1, Indexed 2), goto
// rows, the guarded-shift index and the whole table (fourteen fields; the
// unconditional advance rows and the guarded-shift index are not stored and
// a table read back has both empty).
//
// Readers take untrusted bytes: they throw util::DecodeError (through
// util::read_record: Error::serialization) on end of input, a variant index
// or boolean byte out of range, and an indexed row whose slots name entries
// it does not hold. A sparse row of at most 8 entries reads back inline in
// the order written (duplicates kept); a larger one as a hash map where a
// later entry replaces an earlier one.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::glr {

// A u64 count, then the values as u32.
void write_u32s(util::RecordWriter& w, std::span<const uint32_t> values);
std::vector<uint32_t> read_u32s(util::RecordReader& r);
// The table's metadata fields that the records store before the advance
// rows (display names, construction, admission policy) and after them
// (forwarded shifts, control and skip terminals, frontiers).
void write_meta_head(util::RecordWriter& w, const GLRTable& t);
void write_meta_tail(util::RecordWriter& w, const GLRTable& t);

void write_record(util::RecordWriter& w, const Action& a);
void write_record(util::RecordWriter& w, const ActionRow& row);
void write_record(util::RecordWriter& w, const GotoRow& row);
void write_record(util::RecordWriter& w, const DirectRegularWideFrontierDescriptor& d);
void write_record(util::RecordWriter& w, const GuardedShiftCellIndex& index);
void write_record(util::RecordWriter& w, const GLRTable& table);
// A u64 count, then the rows.
void write_action_rows(util::RecordWriter& w, std::span<const ActionRow> rows);
void write_goto_rows(util::RecordWriter& w, std::span<const GotoRow> rows);
void write_frontiers(util::RecordWriter& w,
                     std::span<const DirectRegularWideFrontierDescriptor> frontiers);
// One map per state from terminal to its index.
void write_guarded_shift_index(util::RecordWriter& w,
                               const std::vector<std::map<uint32_t, GuardedShiftCellIndex>>& index);

Action read_action(util::RecordReader& r);
ActionRow read_action_row(util::RecordReader& r);
GotoRow read_goto_row(util::RecordReader& r);
DirectRegularWideFrontierDescriptor read_frontier(util::RecordReader& r);
GuardedShiftCellIndex read_guarded_shift_cell_index(util::RecordReader& r);
GLRTable read_glr_table(util::RecordReader& r);
std::vector<ActionRow> read_action_rows(util::RecordReader& r);
std::vector<GotoRow> read_goto_rows(util::RecordReader& r);
std::vector<DirectRegularWideFrontierDescriptor> read_frontiers(util::RecordReader& r);
std::vector<std::map<uint32_t, GuardedShiftCellIndex>> read_guarded_shift_index(
    util::RecordReader& r);
GlrTableConstruction read_construction(util::RecordReader& r);
AdmissionPolicy read_admission_policy(util::RecordReader& r);

// The table's record as bytes, and read back (bytes after it are ignored).
std::vector<uint8_t> glr_table_record_bytes(const GLRTable& table);
[[nodiscard]] Result<GLRTable> decode_glr_table_record(std::span<const uint8_t> bytes);

}  // namespace zorvane::glr
