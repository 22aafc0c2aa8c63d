#include "zorvane/terminal_dwa/state_reduction/partition_local_tokenizer.hpp"

namespace zorvane::terminal_dwa {

struct PrecompiledSynthesisPairs {};

PreparedPartitionLocalTokenizers::PreparedPartitionLocalTokenizers(
    std::vector<std::optional<PreparedPartitionLocalTokenizer>> slots) {
  for (auto& s : slots) {
    auto slot = std::make_unique<Slot>();
    slot->prepared = std::move(s);
    slots_.push_back(std::move(slot));
  }
}
bool PreparedPartitionLocalTokenizers::slot_filled(uint64_t index) const {
  if (index >= slots_.size()) return false;
  std::lock_guard lock(slots_[index]->mutex);
  return slots_[index]->prepared.has_value();
}
std::optional<ReadyPartitionLocalTokenizer> PreparedPartitionLocalTokenizers::prepare_if_available(
    uint64_t, const lexer::Tokenizer&, const vocab::Vocab&) const {
  return std::nullopt;
}
std::optional<PartitionLocalTokenizer> build_partition_local_tokenizer(const lexer::Tokenizer&, const vocab::Vocab&,
                                                                       const PartitionLocalSynthesisPlan&) {
  return std::nullopt;
}
std::shared_ptr<const PreparedPartitionLocalTokenizers> prepare_partition_local_tokenizers(
    const vocab::Vocab&, const PartitionLocalSynthesisPlan&, const CharTypeSubVocabsFn&) {
  return nullptr;
}
ReadyPartitionLocalTokenizer make_ready_partition_local_tokenizer(PartitionLocalTokenizer local) {
  return ReadyPartitionLocalTokenizer{std::move(local), nullptr, nullptr};
}
bool partition_local_synthesis_enabled() { return false; }
bool fast_partition_local_synthesis_enabled() { return false; }
bool prebuild_partition_local_synthesis_enabled() { return false; }
bool partition_local_synthesis_selected(std::string_view) { return false; }
bool partition_local_tokenizer_accepted(uint64_t, uint64_t, bool) { return false; }

}  // namespace zorvane::terminal_dwa
