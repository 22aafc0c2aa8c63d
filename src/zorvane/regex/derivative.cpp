#include "zorvane/regex/derivative.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

namespace zorvane::regex {

namespace {

// Flags of a node: its nullability when it is the same in every context,
// and which context it reads.
constexpr uint8_t kAlways = 1;     // nullable whatever the context
constexpr uint8_t kNever = 2;      // never nullable
constexpr uint8_t kReadsCtx = 4;   // depends on the byte before
constexpr uint8_t kReadsNext = 8;  // depends on the byte after
constexpr uint8_t kLineAssert = 16;

// Walks are recursive over the expression's structure; parsed trees are
// bounded by the parser's nesting limit, and this guard keeps hand-built
// expressions from overflowing the stack.
constexpr int kMaxDepth = 2000;

struct TooDeep {};
struct TooBig {};

constexpr uint16_t kEnd = 256;
constexpr uint8_t kCtxOther = 0;
constexpr uint8_t kCtxStart = 1;
constexpr uint8_t kCtxNl = 2;
constexpr uint8_t kCtxCr = 3;

bool has_byte(const ByteSet& s, uint8_t b) { return (s[b >> 6] >> (b & 63)) & 1; }

uint8_t ctx_after(uint8_t b) { return b == '\n' ? kCtxNl : b == '\r' ? kCtxCr : kCtxOther; }

bool assertion_holds(Look look, uint8_t ctx, uint16_t next) {
  switch (look) {
    case Look::Start: return ctx == kCtxStart;
    case Look::End: return next == kEnd;
    case Look::StartLF: return ctx == kCtxStart || ctx == kCtxNl;
    case Look::EndLF: return next == kEnd || next == '\n';
    case Look::StartCRLF:
      return ctx == kCtxStart || ctx == kCtxNl || (ctx == kCtxCr && next != '\n');
    case Look::EndCRLF: return next == kEnd || next == '\r' || (next == '\n' && ctx != kCtxCr);
    default: return false;
  }
}

}  // namespace

ExprBuilder::ExprBuilder() {
  Node n{};
  n.kind = ExprKind::Nothing;
  n.flags = kNever;
  intern(n, {});
  n.kind = ExprKind::Epsilon;
  n.flags = kAlways;
  intern(n, {});
  n = Node{};
  n.kind = ExprKind::Not;
  n.flags = kAlways;
  n.a = kNothing;
  intern(n, {});
}

size_t ExprBuilder::FixedKeyHash::operator()(const FixedKey& k) const {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (uint32_t w : k.w) h = (h ^ w) * 0x100000001B3ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

ExprId ExprBuilder::intern(Node n, std::span<const ExprId> list) {
  const FixedKey fixed{{static_cast<uint32_t>(n.kind) | (uint32_t{n.look} << 8) |
                            (uint32_t{n.has_max} << 16),
                        n.a, n.b, n.min, n.max}};
  std::string key;
  if (list.empty()) {
    // Most nodes have no list: a fixed-size key, no allocation.
    if (auto it = fixed_.find(fixed); it != fixed_.end()) return it->second;
  } else {
    key.reserve(20 + list.size() * 4);
    for (uint32_t w : fixed.w) key.append(reinterpret_cast<const char*>(&w), 4);
    for (ExprId x : list) key.append(reinterpret_cast<const char*>(&x), 4);
    if (auto it = interned_.find(key); it != interned_.end()) return it->second;
  }
  if (nodes_.size() >= kMaxExprNodes) throw TooBig{};
  n.list_begin = static_cast<uint32_t>(lists_.size());
  n.list_len = static_cast<uint32_t>(list.size());
  lists_.insert(lists_.end(), list.begin(), list.end());
  const auto id = static_cast<ExprId>(nodes_.size());
  nodes_.push_back(n);
  if (list.empty()) {
    fixed_.emplace(fixed, id);
  } else {
    interned_.emplace(std::move(key), id);
  }
  return id;
}

ExprId ExprBuilder::bytes(const ByteSet& set) {
  if (set == ByteSet{}) return kNothing;
  // Sets are interned by value; the node refers to the set by index.
  auto [it, fresh] = set_index_.emplace(set, static_cast<uint32_t>(sets_.size()));
  if (fresh) sets_.push_back(set);
  Node n{};
  n.kind = ExprKind::Bytes;
  n.flags = kNever;
  n.a = it->second;
  return intern(n, {});
}

ExprId ExprBuilder::byte_range(uint8_t lo, uint8_t hi) {
  if (lo == hi && single_[lo] != 0) return single_[lo];
  ByteSet s{};
  for (unsigned b = lo; b <= hi; ++b) s[b >> 6] |= uint64_t{1} << (b & 63);
  const ExprId id = bytes(s);
  if (lo == hi) single_[lo] = id;
  return id;
}

ExprId ExprBuilder::assertion(Look look) {
  Node n{};
  n.kind = ExprKind::Assert;
  n.look = static_cast<uint8_t>(look);
  switch (look) {
    case Look::Start: n.flags = kReadsCtx; break;
    case Look::End: n.flags = kReadsNext; break;
    case Look::StartLF: n.flags = kReadsCtx | kLineAssert; break;
    case Look::EndLF: n.flags = kReadsNext | kLineAssert; break;
    default: n.flags = kReadsCtx | kReadsNext | kLineAssert; break;
  }
  return intern(n, {});
}

ExprId ExprBuilder::concat(ExprId a, ExprId b) {
  if (a == kNothing || b == kNothing) return kNothing;
  if (a == kEpsilon) return b;
  if (b == kEpsilon) return a;
  if (nodes_[a].kind == ExprKind::Concat) {
    // Keep concatenations right-leaning: the left child is never a concatenation.
    std::vector<ExprId> spine;
    ExprId cur = a;
    while (nodes_[cur].kind == ExprKind::Concat) {
      spine.push_back(nodes_[cur].a);
      cur = nodes_[cur].b;
    }
    spine.push_back(cur);
    ExprId r = b;
    for (size_t i = spine.size(); i-- > 0;) r = concat(spine[i], r);
    return r;
  }
  const Node& x = nodes_[a];
  const Node& y = nodes_[b];
  Node n{};
  n.kind = ExprKind::Concat;
  n.a = a;
  n.b = b;
  uint8_t f = (x.flags | y.flags) & (kReadsCtx | kReadsNext | kLineAssert);
  if ((x.flags & kAlways) && (y.flags & kAlways)) f |= kAlways;
  if ((x.flags & kNever) || (y.flags & kNever)) f |= kNever;
  n.flags = f;
  return intern(n, {});
}

ExprId ExprBuilder::alternation(std::span<const ExprId> parts) {
  std::vector<ExprId> flat;
  ByteSet merged{};
  bool any_set = false;
  auto add = [&](ExprId p) {
    const Node& n = nodes_[p];
    if (n.kind == ExprKind::Bytes) {
      for (int k = 0; k < 4; ++k) merged[k] |= sets_[n.a][k];
      any_set = true;
    } else if (p != kNothing) {
      flat.push_back(p);
    }
  };
  for (ExprId p : parts) {
    if (p == kTop) return kTop;
    if (nodes_[p].kind == ExprKind::Or) {
      const Node n = nodes_[p];
      for (uint32_t k = 0; k < n.list_len; ++k) add(lists_[n.list_begin + k]);
    } else {
      add(p);
    }
  }
  if (any_set) flat.push_back(bytes(merged));
  std::sort(flat.begin(), flat.end());
  flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
  if (flat.empty()) return kNothing;
  if (flat.size() == 1) return flat[0];
  Node n{};
  n.kind = ExprKind::Or;
  uint8_t f = kNever;
  for (ExprId p : flat) {
    const Node& c = nodes_[p];
    f |= c.flags & (kReadsCtx | kReadsNext | kLineAssert);
    if (c.flags & kAlways) f |= kAlways;
    if (!(c.flags & kNever)) f &= static_cast<uint8_t>(~kNever);
  }
  if (f & kAlways) f &= static_cast<uint8_t>(~kNever);
  n.flags = f;
  return intern(n, flat);
}

ExprId ExprBuilder::conjunction(std::span<const ExprId> parts) {
  std::vector<ExprId> flat;
  ByteSet merged;
  merged.fill(~uint64_t{0});
  bool any_set = false;
  auto add = [&](ExprId p) {
    const Node& n = nodes_[p];
    if (n.kind == ExprKind::Bytes) {
      for (int k = 0; k < 4; ++k) merged[k] &= sets_[n.a][k];
      any_set = true;
    } else if (p != kTop) {
      flat.push_back(p);
    }
  };
  for (ExprId p : parts) {
    if (p == kNothing) return kNothing;
    if (nodes_[p].kind == ExprKind::And) {
      const Node n = nodes_[p];
      for (uint32_t k = 0; k < n.list_len; ++k) add(lists_[n.list_begin + k]);
    } else {
      add(p);
    }
  }
  if (any_set) {
    const ExprId s = bytes(merged);
    if (s == kNothing) return kNothing;
    flat.push_back(s);
  }
  std::sort(flat.begin(), flat.end());
  flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
  if (flat.empty()) return kTop;
  if (flat.size() == 1) return flat[0];
  Node n{};
  n.kind = ExprKind::And;
  uint8_t f = kAlways;
  for (ExprId p : flat) {
    const Node& c = nodes_[p];
    f |= c.flags & (kReadsCtx | kReadsNext | kLineAssert);
    if (c.flags & kNever) f |= kNever;
    if (!(c.flags & kAlways)) f &= static_cast<uint8_t>(~kAlways);
  }
  if (f & kNever) f &= static_cast<uint8_t>(~kAlways);
  n.flags = f;
  return intern(n, flat);
}

ExprId ExprBuilder::complement(ExprId a) {
  if (nodes_[a].kind == ExprKind::Not) return nodes_[a].a;
  Node n{};
  n.kind = ExprKind::Not;
  n.a = a;
  const uint8_t f = nodes_[a].flags;
  n.flags = (f & (kReadsCtx | kReadsNext | kLineAssert)) | ((f & kAlways) ? kNever : 0) |
            ((f & kNever) ? kAlways : 0);
  return intern(n, {});
}

ExprId ExprBuilder::repeat(ExprId a, uint32_t min, std::optional<uint32_t> max) {
  if (max && *max < min) return kNothing;
  if (max && *max == 0) return kEpsilon;
  if (a == kNothing) return min == 0 ? kEpsilon : kNothing;
  if (a == kEpsilon) return kEpsilon;
  if (min == 1 && max == 1u) return a;
  const Node& x = nodes_[a];
  if (x.kind == ExprKind::Bytes && min == 0 && !max && sets_[x.a] == ByteSet{~0ull, ~0ull, ~0ull, ~0ull}) {
    return kTop;  // any byte, any number of times
  }
  Node n{};
  n.kind = ExprKind::Repeat;
  n.a = a;
  n.min = min;
  n.has_max = max.has_value();
  n.max = max.value_or(0);
  uint8_t f = x.flags & (kReadsCtx | kReadsNext | kLineAssert);
  if (min == 0 || (x.flags & kAlways)) f |= kAlways;
  if ((x.flags & kNever) && min > 0) f |= kNever;
  n.flags = f;
  return intern(n, {});
}

bool ExprBuilder::depends_on_context(ExprId e) const { return nodes_[e].flags & kReadsCtx; }

bool ExprBuilder::nullable(ExprId e, uint8_t ctx, uint16_t next) { return null(e, ctx, next, 0); }

bool ExprBuilder::null(ExprId e, uint8_t ctx, uint16_t next, int depth) {
  if (depth > kMaxDepth) throw TooDeep{};
  const Node n = nodes_[e];
  if (n.flags & kAlways) return true;
  if (n.flags & kNever) return false;
  // Memoised: derivatives share sub-terms, so an unmemoised walk could
  // revisit them exponentially often.
  if (!(n.flags & kReadsCtx)) ctx = kCtxOther;
  if (!(n.flags & kReadsNext)) next = 0;
  const uint64_t key = (uint64_t{e} << 16) | (uint64_t{ctx} << 9) | next;
  if (auto it = null_memo_.find(key); it != null_memo_.end()) return it->second;
  const bool r = null_uncached(n, e, ctx, next, depth);
  null_memo_.emplace(key, r);
  return r;
}

bool ExprBuilder::null_uncached(const Node& n, ExprId e, uint8_t ctx, uint16_t next, int depth) {
  switch (n.kind) {
    case ExprKind::Assert: return assertion_holds(static_cast<Look>(n.look), ctx, next);
    case ExprKind::Concat: {
      ExprId cur = e;
      while (nodes_[cur].kind == ExprKind::Concat) {
        if (!null(nodes_[cur].a, ctx, next, depth + 1)) return false;
        cur = nodes_[cur].b;
      }
      return null(cur, ctx, next, depth + 1);
    }
    case ExprKind::Or:
      for (uint32_t k = 0; k < n.list_len; ++k) {
        if (null(lists_[n.list_begin + k], ctx, next, depth + 1)) return true;
      }
      return false;
    case ExprKind::And:
      for (uint32_t k = 0; k < n.list_len; ++k) {
        if (!null(lists_[n.list_begin + k], ctx, next, depth + 1)) return false;
      }
      return true;
    case ExprKind::Not: return !null(n.a, ctx, next, depth + 1);
    case ExprKind::Repeat: return n.min == 0 || null(n.a, ctx, next, depth + 1);
    default: return false;
  }
}

ExprId ExprBuilder::derivative(ExprId e, uint8_t ctx, uint8_t byte) { return deriv(e, ctx, byte, 0); }

ExprId ExprBuilder::deriv(ExprId e, uint8_t ctx, uint8_t byte, int depth) {
  if (depth > kMaxDepth) throw TooDeep{};
  const Node n = nodes_[e];
  if (!(n.flags & kReadsCtx)) ctx = kCtxOther;
  const uint64_t key = (uint64_t{e} << 16) | (uint64_t{ctx} << 8) | byte;
  if (auto it = deriv_memo_.find(key); it != deriv_memo_.end()) return it->second;
  ExprId r = kNothing;
  switch (n.kind) {
    case ExprKind::Nothing:
    case ExprKind::Epsilon:
    case ExprKind::Assert:
      r = kNothing;
      break;
    case ExprKind::Bytes:
      r = has_byte(sets_[n.a], byte) ? kEpsilon : kNothing;
      break;
    case ExprKind::Concat: {
      // Along the right spine without recursion: d(a.rest) = d(a).rest,
      // plus d(rest) while a can be empty here.
      std::vector<ExprId> terms;
      ExprId cur = e;
      for (;;) {
        const Node c = nodes_[cur];
        if (c.kind != ExprKind::Concat) {
          terms.push_back(deriv(cur, ctx, byte, depth + 1));
          break;
        }
        terms.push_back(concat(deriv(c.a, ctx, byte, depth + 1), c.b));
        if (!null(c.a, ctx, byte, depth + 1)) break;
        cur = c.b;
      }
      r = alternation(terms);
      break;
    }
    case ExprKind::Or:
    case ExprKind::And: {
      std::vector<ExprId> terms;
      terms.reserve(n.list_len);
      for (uint32_t k = 0; k < n.list_len; ++k) {
        terms.push_back(deriv(lists_[n.list_begin + k], ctx, byte, depth + 1));
      }
      r = n.kind == ExprKind::Or ? alternation(terms) : conjunction(terms);
      break;
    }
    case ExprKind::Not:
      r = complement(deriv(n.a, ctx, byte, depth + 1));
      break;
    case ExprKind::Repeat: {
      // Iterations that are empty at this position absorb the count, so the
      // rest needs no minimum then (the union over their number is exact).
      const ExprId d = deriv(n.a, ctx, byte, depth + 1);
      const uint32_t min = null(n.a, ctx, byte, depth + 1) ? 0 : (n.min > 0 ? n.min - 1 : 0);
      std::optional<uint32_t> max;
      if (n.has_max) max = n.max - 1;
      r = concat(d, repeat(n.a, min, max));
      break;
    }
  }
  deriv_memo_.emplace(key, r);
  return r;
}

void ExprBuilder::collect(ExprId root, std::vector<ByteSet>& sets, bool& line_asserts) const {
  std::vector<bool> seen(nodes_.size());
  std::vector<bool> set_seen(sets_.size());
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ExprId e = stack.back();
    stack.pop_back();
    if (seen[e]) continue;
    seen[e] = true;
    const Node& n = nodes_[e];
    if (n.flags & kLineAssert) line_asserts = true;
    switch (n.kind) {
      case ExprKind::Bytes:
        if (!set_seen[n.a]) {
          set_seen[n.a] = true;
          sets.push_back(sets_[n.a]);
        }
        break;
      case ExprKind::Concat:
        stack.push_back(n.a);
        stack.push_back(n.b);
        break;
      case ExprKind::Not:
      case ExprKind::Repeat:
        stack.push_back(n.a);
        break;
      case ExprKind::Or:
      case ExprKind::And:
        for (uint32_t k = 0; k < n.list_len; ++k) stack.push_back(lists_[n.list_begin + k]);
        break;
      default:
        break;
    }
  }
}

ExprId ExprBuilder::utf8_class(const std::vector<ClassRange>& ranges) {
  // UTF-8 sequences of every range, merged into a trie on their leading
  // byte ranges so that a large class derives cheaply.
  std::vector<lexer::Utf8Sequence> seqs;
  for (const auto& r : ranges) {
    auto s = lexer::utf8_sequences(r.lo, r.hi);
    seqs.insert(seqs.end(), s.begin(), s.end());
  }
  struct Builder {
    ExprBuilder& b;
    ExprId build(std::span<const lexer::Utf8Sequence> s, uint8_t at) {
      std::vector<ExprId> alts;
      size_t i = 0;
      while (i < s.size()) {
        if (s[i].len <= at) {
          alts.push_back(kEpsilon);
          ++i;
          continue;
        }
        size_t j = i + 1;
        while (j < s.size() && s[j].len > at && s[j].ranges[at] == s[i].ranges[at]) ++j;
        const ExprId head = b.byte_range(s[i].ranges[at].lo, s[i].ranges[at].hi);
        alts.push_back(b.concat(head, build(s.subspan(i, j - i), static_cast<uint8_t>(at + 1))));
        i = j;
      }
      return b.alternation(alts);
    }
  };
  return Builder{*this}.build(seqs, 0);
}

ExprId ExprBuilder::lower_onto(const Hir& h, ExprId tail, int depth) {
  // Sequences are built from the right onto their tail, so that a long
  // literal or concatenation is never re-associated (copied) afterwards.
  if (depth > kMaxDepth) throw TooDeep{};
  if (h.kind == HirKind::Literal) {
    ExprId r = tail;
    for (size_t i = h.literal.size(); i-- > 0;) {
      const auto b = static_cast<uint8_t>(h.literal[i]);
      r = concat(byte_range(b, b), r);
    }
    return r;
  }
  if (h.kind == HirKind::Concat) {
    ExprId r = tail;
    for (size_t i = h.subs.size(); i-- > 0;) r = lower_onto(h.subs[i], r, depth + 1);
    return r;
  }
  if (h.kind == HirKind::Capture) return lower_onto(h.subs[0], tail, depth + 1);
  return concat(lower(h, depth), tail);
}

ExprId ExprBuilder::lower(const Hir& h, int depth) {
  if (depth > kMaxDepth) throw TooDeep{};
  switch (h.kind) {
    case HirKind::Empty: return kEpsilon;
    case HirKind::Literal: return lower_onto(h, kEpsilon, depth);
    case HirKind::Class: {
      if (h.byte_class) {
        ByteSet s{};
        for (const auto& r : h.ranges) {
          for (uint32_t b = r.lo; b <= std::min<uint32_t>(r.hi, 255); ++b) {
            s[b >> 6] |= uint64_t{1} << (b & 63);
          }
        }
        return bytes(s);
      }
      return utf8_class(h.ranges);
    }
    case HirKind::Look:
      if (h.look == Look::WordUnicode || h.look == Look::WordUnicodeNegate) {
        throw std::string("word boundary assertions are not supported");
      }
      return assertion(h.look);
    case HirKind::Repetition:
      return repeat(lower(h.subs[0], depth + 1), h.min, h.max);
    case HirKind::Capture:
      return lower(h.subs[0], depth + 1);
    case HirKind::Concat: return lower_onto(h, kEpsilon, depth);
    case HirKind::Alternation: {
      std::vector<ExprId> alts;
      for (const auto& s : h.subs) alts.push_back(lower(s, depth + 1));
      return alternation(alts);
    }
  }
  return kNothing;
}

namespace {

std::string too_deep_text() {
  return fmt::format("expression nested deeper than {} levels", kMaxDepth);
}
std::string too_big_text() {
  return fmt::format("expression grew beyond {} nodes", kMaxExprNodes);
}

}  // namespace

std::expected<ExprId, std::string> ExprBuilder::from_hir(const Hir& hir, ExprId tail) {
  try {
    return lower_onto(hir, tail, 0);
  } catch (const std::string& s) {
    return std::unexpected(s);
  } catch (const TooDeep&) {
    return std::unexpected(too_deep_text());
  } catch (const TooBig&) {
    return std::unexpected(too_big_text());
  }
}

std::expected<ExprId, std::string> ExprBuilder::parse(std::string_view pattern,
                                                      ParseOptions options,
                                                      Anchoring anchoring) {
  auto hir = regex::parse(pattern, options);
  if (!hir) return std::unexpected(hir.error().text());
  if (anchoring == Anchoring::Full) return from_hir(*hir);
  try {
    // Unicode patterns describe UTF-8 text, so the text around a match is
    // UTF-8 too: two Unicode patterns then overlap only on real strings.
    const ExprId pad =
        options.unicode ? repeat(utf8_class({{0, 0x10FFFF}}), 0, std::nullopt) : kTop;
    auto e = from_hir(*hir, pad);
    if (!e) return e;
    return concat(pad, *e);
  } catch (const TooBig&) {
    return std::unexpected(too_big_text());
  }
}

std::expected<RegexExpr, std::string> parse_regex_expr(std::string_view pattern,
                                                       ParseOptions options, Anchoring anchoring,
                                                       std::shared_ptr<ExprBuilder> builder) {
  if (!builder) builder = std::make_shared<ExprBuilder>();
  auto e = builder->parse(pattern, options, anchoring);
  if (!e) return std::unexpected(e.error());
  return RegexExpr{std::move(builder), *e};
}

std::expected<RegexExpr, std::string> intersect(const RegexExpr& a, const RegexExpr& b) {
  if (!a.builder || a.builder != b.builder) {
    return std::unexpected(std::string("cannot intersect expressions of different builders"));
  }
  const ExprId parts[] = {a.id, b.id};
  try {
    return RegexExpr{a.builder, a.builder->conjunction(parts)};
  } catch (const TooBig&) {
    return std::unexpected(too_big_text());
  }
}

std::expected<LazyDfa, std::string> LazyDfa::compile(const RegexExpr& re, uint64_t work_limit) {
  LazyDfa d;
  d.builder_ = re.builder;
  d.work_limit_ = work_limit;
  std::vector<ByteSet> sets;
  bool line = false;
  re.builder->collect(re.id, sets, line);
  if (line) {
    // Line assertions read "\n" and "\r" around them: give each its own class.
    for (uint8_t b : {uint8_t{'\n'}, uint8_t{'\r'}}) {
      ByteSet s{};
      s[b >> 6] |= uint64_t{1} << (b & 63);
      sets.push_back(s);
    }
  }
  // Partition refinement: a byte's class is the set of byte sets it is in;
  // classes are numbered by their lowest byte.
  std::array<uint32_t, 256> cls{};
  uint32_t count = 1;
  for (const auto& s : sets) {
    std::unordered_map<uint64_t, uint32_t> split;
    for (unsigned b = 0; b < 256; ++b) {
      const uint64_t key = (uint64_t{cls[b]} << 1) | (has_byte(s, static_cast<uint8_t>(b)) ? 1 : 0);
      auto it = split.find(key);
      if (it == split.end()) it = split.emplace(key, static_cast<uint32_t>(split.size())).first;
      cls[b] = it->second;
    }
    count = static_cast<uint32_t>(split.size());
  }
  (void)count;
  std::unordered_map<uint32_t, uint8_t> renumber;
  for (unsigned b = 0; b < 256; ++b) {
    auto it = renumber.find(cls[b]);
    if (it == renumber.end()) {
      it = renumber.emplace(cls[b], static_cast<uint8_t>(renumber.size())).first;
      d.representative_.push_back(static_cast<uint8_t>(b));
    }
    d.byte_to_class_[b] = it->second;
  }
  d.classes_ = d.representative_.size();
  try {
    d.state_for(re.id, kCtxStart);
  } catch (const TooDeep&) {
    return std::unexpected(too_deep_text());
  }
  return d;
}

LazyDfa::StateId LazyDfa::state_for(ExprId e, uint8_t ctx) {
  if (!builder_->depends_on_context(e)) ctx = kCtxOther;
  const uint64_t key = (uint64_t{e} << 2) | ctx;
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  const auto id = static_cast<StateId>(states_.size());
  states_.push_back({e, ctx, builder_->nullable(e, ctx, kEnd)});
  transitions_.resize(transitions_.size() + classes_, UINT32_MAX);
  index_.emplace(key, id);
  return id;
}

std::expected<LazyDfa::StateId, std::string> LazyDfa::successor(StateId s, uint8_t byte) {
  const uint8_t c = byte_to_class_[byte];
  const size_t slot = size_t{s} * classes_ + c;
  if (transitions_[slot] != UINT32_MAX) return transitions_[slot];
  if (steps_ >= work_limit_) {
    return std::unexpected(fmt::format("work limit of {} derivative steps exceeded", work_limit_));
  }
  ++steps_;
  try {
    const uint8_t rep = representative_[c];
    const State st = states_[s];
    const ExprId next = builder_->derivative(st.expr, st.ctx, rep);
    const StateId t = state_for(next, ctx_after(rep));
    transitions_[slot] = t;
    return t;
  } catch (const TooDeep&) {
    return std::unexpected(too_deep_text());
  } catch (const TooBig&) {
    return std::unexpected(too_big_text());
  }
}

std::expected<bool, std::string> LazyDfa::matches(std::string_view text) {
  StateId s = initial_state();
  for (char ch : text) {
    auto t = successor(s, static_cast<uint8_t>(ch));
    if (!t) return std::unexpected(t.error());
    s = *t;
  }
  return is_accepting(s);
}

std::expected<bool, std::string> is_empty(const RegexExpr& re, uint64_t step_budget) {
  if (re.id == ExprBuilder::kNothing) return true;
  auto dfa = LazyDfa::compile(re, step_budget);
  if (!dfa) return std::unexpected(dfa.error());
  // Breadth-first over the reachable states; the first accepting one ends it.
  for (LazyDfa::StateId s = 0; s < dfa->state_count(); ++s) {
    if (dfa->is_accepting(s)) return false;
    if (dfa->is_dead(s)) continue;
    for (size_t c = 0; c < dfa->alphabet_size(); ++c) {
      // The lowest byte of class c stands for it.
      uint8_t byte = 0;
      while (dfa->byte_to_class()[byte] != c) ++byte;
      auto t = dfa->successor(s, byte);
      if (!t) {
        return std::unexpected(fmt::format("emptiness check gave up: {}", t.error()));
      }
    }
  }
  return true;
}

}  // namespace zorvane::regex
