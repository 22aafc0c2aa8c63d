// The field serialisers of the constraint's token maps inside a saved core
// record, steered by per-thread switches that the save and load code sets
// around one record (and restores afterwards with `ScopedSwitch`):
//
// token bytes (`token_bytes_serde`), switches PACKED, EXTERNAL, DEFER_UNPACK:
//   PACKED off: the plain map (u64 count, then u32 id and byte string each).
//   PACKED and EXTERNAL: an empty byte string (eight zero bytes); the table
//     lives in a section of its own. Reading a non-empty one fails with
//     "external packed token-byte placeholder must be empty".
//   PACKED only: the "TBP2" table as a byte string; reading with
//     DEFER_UNPACK parses it in place into the per-thread DEFERRED slot and
//     yields an empty map, otherwise unpacks it.
// original-token map (`original_token_map_serde`), switches PACKED, EXTERNAL:
//   EXTERNAL: one zero byte ("invalid external original-token map
//   placeholder" otherwise); PACKED: the "OTM2" table as a byte string;
//   else the plain u32 list.
// inverse maps (`internal_token_inverse_serde`, `internal_tsid_inverse_serde`),
//   switch OMIT_INVERSE: nothing written or read, an empty list back;
//   otherwise the plain list of lists.
//
// A reader must run with the writer's switch settings. Errors surface as
// util::DecodeError, which `util::read_record` turns into
// Error::serialization carrying the message. With ZORVANE_PROFILE_SERIALIZATION
// present, packed reads (and packed map writes) print one profile line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "zorvane/runtime/constraint/packed_token_bytes.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::runtime {

// Sets a per-thread switch for one scope and restores its previous value.
class ScopedSwitch {
 public:
  ScopedSwitch(bool& flag, bool value) : flag_(flag), previous_(flag) { flag_ = value; }
  ~ScopedSwitch() { flag_ = previous_; }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  bool& flag_;
  bool previous_;
};

namespace token_bytes_serde {
struct Switches {
  bool packed = false;
  bool external = false;
  bool defer_unpack = false;
};
Switches& switches();  // this thread's
// The table a DEFER_UNPACK read parsed; the loader takes it after the record.
std::shared_ptr<const PackedTokenBytes>& deferred();
void serialize(util::RecordWriter& w, const TokenBytesMap& map);
TokenBytesMap deserialize(util::RecordReader& r);
}  // namespace token_bytes_serde

namespace original_token_map_serde {
struct Switches {
  bool packed = false;
  bool external = false;
};
Switches& switches();
void serialize(util::RecordWriter& w, const std::vector<uint32_t>& map);
std::vector<uint32_t> deserialize(util::RecordReader& r);
}  // namespace original_token_map_serde

namespace internal_token_inverse_serde {
bool& omit_inverse();
void serialize(util::RecordWriter& w, const std::vector<std::vector<uint32_t>>& inverse);
std::vector<std::vector<uint32_t>> deserialize(util::RecordReader& r);
}  // namespace internal_token_inverse_serde

namespace internal_tsid_inverse_serde {
bool& omit_inverse();
void serialize(util::RecordWriter& w, const std::vector<std::vector<uint32_t>>& inverse);
std::vector<std::vector<uint32_t>> deserialize(util::RecordReader& r);
}  // namespace internal_tsid_inverse_serde

}  // namespace zorvane::runtime
