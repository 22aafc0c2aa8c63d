#include "zorvane/runtime/constraint/token_bytes_artifact_serde.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "zorvane/runtime/constraint/packed_original_token_map.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

bool profiling() { return util::switches::profile_serialization(); }

std::vector<std::vector<uint32_t>> read_lists(util::RecordReader& r) {
  const uint64_t n = r.len();
  std::vector<std::vector<uint32_t>> out;
  out.reserve(util::RecordReader::reserve_hint(n, sizeof(std::vector<uint32_t>)));
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t m = r.len();
    std::vector<uint32_t> list;
    list.reserve(util::RecordReader::reserve_hint(m, 4));
    for (uint64_t j = 0; j < m; ++j) list.push_back(r.u32());
    out.push_back(std::move(list));
  }
  return out;
}

void write_lists(util::RecordWriter& w, const std::vector<std::vector<uint32_t>>& lists) {
  w.len(lists.size());
  for (const auto& list : lists) {
    w.len(list.size());
    for (uint32_t v : list) w.u32(v);
  }
}

}  // namespace

namespace token_bytes_serde {

Switches& switches() {
  thread_local Switches s;
  return s;
}

std::shared_ptr<const PackedTokenBytes>& deferred() {
  thread_local std::shared_ptr<const PackedTokenBytes> slot;
  return slot;
}

void serialize(util::RecordWriter& w, const TokenBytesMap& map) {
  const Switches& s = switches();
  if (!s.packed) {
    w.len(map.size());
    for (const auto& [id, bytes] : map) {
      w.u32(id);
      w.bytes(bytes);
    }
  } else if (s.external) {
    w.len(0);
  } else {
    w.bytes(pack(map));
  }
}

TokenBytesMap deserialize(util::RecordReader& r) {
  const Switches& s = switches();
  if (!s.packed) {
    TokenBytesMap map;
    const uint64_t n = r.len();
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t id = r.u32();
      map[id] = r.bytes();
    }
    return map;
  }
  const auto start = Clock::now();
  std::vector<uint8_t> wire = r.bytes();
  if (s.external) {
    if (!wire.empty()) util::fail_decode("external packed token-byte placeholder must be empty");
    return {};
  }
  const double vec_ms = util::ms_since(start);
  const size_t wire_len = wire.size();
  if (s.defer_unpack) {
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(wire));
    auto parsed = PackedTokenBytes::parse_backed(shared, 0, wire_len);
    if (!parsed) util::fail_decode(parsed.error().message());
    deferred() = *std::move(parsed);
    if (profiling()) {
      std::fprintf(stderr, "%s",
                   fmt::format("[zorvane/profile][token_bytes_decode] wire_bytes={} vec_ms={:.3} unpack_ms={:.3} "
                               "total_ms={:.3}\n",
                               wire_len, vec_ms, util::ms_since(start) - vec_ms, util::ms_since(start))
                       .c_str());
    }
    return {};
  }
  const auto step = Clock::now();
  auto map = unpack(wire);
  if (profiling()) {
    std::fprintf(stderr, "%s",
                 fmt::format("[zorvane/profile][token_bytes_decode] wire_bytes={} vec_ms={:.3} unpack_ms={:.3} "
                             "total_ms={:.3}\n",
                             wire_len, vec_ms, util::ms_since(step), util::ms_since(start))
                     .c_str());
  }
  if (!map) util::fail_decode(map.error().message());
  return **map;
}

}  // namespace token_bytes_serde

namespace original_token_map_serde {

Switches& switches() {
  thread_local Switches s;
  return s;
}

void serialize(util::RecordWriter& w, const std::vector<uint32_t>& map) {
  const Switches& s = switches();
  if (s.external) {
    w.u8(0);
  } else if (s.packed) {
    const auto start = Clock::now();
    const std::vector<uint8_t> packed = pack_fixed(map);
    const double pack_ms = util::ms_since(start);
    w.bytes(packed);
    if (profiling()) {
      std::fprintf(stderr, "%s",
                   fmt::format("[zorvane/profile][original_token_map_encode] entries={} wire_bytes={} "
                               "pack_ms={:.3} total_ms={:.3}\n",
                               map.size(), packed.size(), pack_ms, util::ms_since(start))
                       .c_str());
    }
  } else {
    w.len(map.size());
    for (uint32_t v : map) w.u32(v);
  }
}

std::vector<uint32_t> deserialize(util::RecordReader& r) {
  const Switches& s = switches();
  if (s.external) {
    if (r.u8() != 0) util::fail_decode("invalid external original-token map placeholder");
    return {};
  }
  if (s.packed) {
    const auto start = Clock::now();
    const std::vector<uint8_t> wire = r.bytes();
    auto map = unpack_original_token_map(wire);
    if (profiling()) {
      std::fprintf(stderr, "%s",
                   fmt::format("[zorvane/profile][original_token_map_decode] wire_bytes={} ms={:.3}\n",
                               wire.size(), util::ms_since(start))
                       .c_str());
    }
    if (!map) util::fail_decode(map.error().message());
    return *std::move(map);
  }
  const uint64_t n = r.len();
  std::vector<uint32_t> out;
  out.reserve(util::RecordReader::reserve_hint(n, 4));
  for (uint64_t i = 0; i < n; ++i) out.push_back(r.u32());
  return out;
}

}  // namespace original_token_map_serde

namespace internal_token_inverse_serde {
bool& omit_inverse() {
  thread_local bool omit = false;
  return omit;
}
void serialize(util::RecordWriter& w, const std::vector<std::vector<uint32_t>>& inverse) {
  if (!omit_inverse()) write_lists(w, inverse);
}
std::vector<std::vector<uint32_t>> deserialize(util::RecordReader& r) {
  return omit_inverse() ? std::vector<std::vector<uint32_t>>{} : read_lists(r);
}
}  // namespace internal_token_inverse_serde

namespace internal_tsid_inverse_serde {
bool& omit_inverse() {
  thread_local bool omit = false;
  return omit;
}
void serialize(util::RecordWriter& w, const std::vector<std::vector<uint32_t>>& inverse) {
  if (!omit_inverse()) write_lists(w, inverse);
}
std::vector<std::vector<uint32_t>> deserialize(util::RecordReader& r) {
  return omit_inverse() ? std::vector<std::vector<uint32_t>>{} : read_lists(r);
}
}  // namespace internal_tsid_inverse_serde

}  // namespace zorvane::runtime
