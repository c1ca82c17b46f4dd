/*
 * Gives each manifest record a reading function that answers a Result. They share read_record,
 * which runs the reader inside read_result, so each function only picks the type.
 */
#include "core_wasm/manifest.hpp"

namespace core_wasm::manifest {
namespace {

// Moves out of value, which is left unspecified; the callers pass their own by-value parameter.
template <class T>
Result<T> read_record(Json& value) {
  return reader::read_result([&] { return reader::take<T>(std::move(value)); });
}

}  // namespace

Result<Idle> Idle::deserialize(Json value) { return read_record<Idle>(value); }
Result<Stage> Stage::deserialize(Json value) { return read_record<Stage>(value); }
Result<Schedule> Schedule::deserialize(Json value) { return read_record<Schedule>(value); }
Result<ProgramEntry> ProgramEntry::deserialize(Json value) { return read_record<ProgramEntry>(value); }
Result<Manifest> Manifest::deserialize(Json value) { return read_record<Manifest>(value); }
Result<SelectInput> SelectInput::from_value(Json value) { return read_record<SelectInput>(value); }

Result<std::vector<ProgramEntry>> deserialize_vec_program_entry(Json value) {
  // Builds a list reader from the ProgramEntry record reader and applies it at once.
  return reader::read_result([&] { return reader::list(reader::record<ProgramEntry>())(value); });
}

}  // namespace core_wasm::manifest
