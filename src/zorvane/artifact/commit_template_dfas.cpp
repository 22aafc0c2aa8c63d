#include "zorvane/artifact/commit_template_dfas.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zorvane::artifact {
namespace {

void write_table(util::RecordWriter& w, const HandOverTable& table) {
  w.len(table.size());
  for (const auto& entry : table) {
    w.tag(entry.has_value());
    if (entry) w.u32(*entry);
  }
}

HandOverTable read_table(util::RecordReader& r) {
  const uint64_t count = r.len();
  HandOverTable table;
  // Every entry takes at least one byte, so the reservation is capped by the
  // bytes that are actually left.
  table.reserve(util::RecordReader::reserve_hint(std::min<uint64_t>(count, r.remaining()),
                                                 sizeof(std::optional<uint32_t>)));
  for (uint64_t i = 0; i < count; ++i) {
    if (r.tag()) {
      table.emplace_back(r.u32());
    } else {
      table.emplace_back(std::nullopt);
    }
  }
  return table;
}

std::string debug_table(const HandOverTable& table) {
  std::string out = "[";
  for (size_t i = 0; i < table.size(); ++i) {
    if (i != 0) out += ", ";
    if (table[i]) {
      fmt::format_to(std::back_inserter(out), "Some({})", *table[i]);
    } else {
      out += "None";
    }
  }
  out += "]";
  return out;
}

nlohmann::ordered_json table_json(const HandOverTable& table) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& entry : table) {
    if (entry) {
      out.push_back(*entry);
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

}  // namespace

std::string CommitTemplateDfas::debug() const {
  return fmt::format(
      "CommitTemplateDfas {{ pop: {}, read: {}, push: {}, pop_to_read: {}, pop_to_push: {}, "
      "read_to_push: {} }}",
      pop.debug(), read.debug(), push.debug(), debug_table(pop_to_read), debug_table(pop_to_push),
      debug_table(read_to_push));
}

void CommitTemplateDfas::write_record(util::RecordWriter& w) const {
  pop.write_record(w);
  read.write_record(w);
  push.write_record(w);
  write_table(w, pop_to_read);
  write_table(w, pop_to_push);
  write_table(w, read_to_push);
}

std::vector<uint8_t> CommitTemplateDfas::to_record() const {
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  write_record(w);
  return out;
}

CommitTemplateDfas CommitTemplateDfas::read_record(util::RecordReader& r) {
  CommitTemplateDfas out;
  out.pop = LabelDfa::read_record(r);
  out.read = LabelDfa::read_record(r);
  out.push = LabelDfa::read_record(r);
  out.pop_to_read = read_table(r);
  out.pop_to_push = read_table(r);
  out.read_to_push = read_table(r);
  return out;
}

Result<CommitTemplateDfas> CommitTemplateDfas::from_record(std::span<const uint8_t> bytes) {
  return util::read_record(bytes,
                           [](util::RecordReader& r) { return CommitTemplateDfas::read_record(r); });
}

nlohmann::ordered_json CommitTemplateDfas::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pop"] = pop.to_json();
  out["read"] = read.to_json();
  out["push"] = push.to_json();
  out["pop_to_read"] = table_json(pop_to_read);
  out["pop_to_push"] = table_json(pop_to_push);
  out["read_to_push"] = table_json(read_to_push);
  return out;
}

void write_commit_template_list(util::RecordWriter& w,
                                std::span<const SharedCommitTemplateDfas> list) {
  w.len(list.size());
  for (const auto& entry : list) {
    w.tag(entry != nullptr);
    if (entry) entry->write_record(w);
  }
}

std::vector<SharedCommitTemplateDfas> read_commit_template_list(util::RecordReader& r) {
  const uint64_t count = r.len();
  std::vector<SharedCommitTemplateDfas> out;
  out.reserve(util::RecordReader::reserve_hint(std::min<uint64_t>(count, r.remaining()),
                                               sizeof(SharedCommitTemplateDfas)));
  for (uint64_t i = 0; i < count; ++i) {
    if (r.tag()) {
      out.push_back(std::make_shared<const CommitTemplateDfas>(CommitTemplateDfas::read_record(r)));
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

Result<std::vector<SharedCommitTemplateDfas>> commit_template_list_from_record(
    std::span<const uint8_t> bytes) {
  return util::read_record(bytes,
                           [](util::RecordReader& r) { return read_commit_template_list(r); });
}

}  // namespace zorvane::artifact
