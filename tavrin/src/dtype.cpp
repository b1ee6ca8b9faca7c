/*
 * Describes an element type as a kind, a size used by fixed-size lists, and an owned chain of
 * child types for list kinds. Copying, assigning, destroying, comparing and printing all walk that
 * chain in a loop rather than by recursion, so deep nesting does not grow the call stack. The list
 * factories start from Int8 and then set the kind and child themselves.
 */
#include "tavrin/dtype.hpp"

#include <vector>

namespace tavrin {

DType::DType(Kind kind) : kind_(kind) {
  if (is_list()) child_ = std::make_unique<DType>(Kind::Bool);
}

DType DType::fixed_size_list(DType child, uint32_t size) {
  DType d(Kind::Int8);
  d.kind_ = Kind::FixedSizeList;
  d.size_ = size;
  d.child_ = std::make_unique<DType>(std::move(child));
  return d;
}

DType DType::list(DType child) {
  DType d(Kind::Int8);
  d.kind_ = Kind::List;
  d.child_ = std::make_unique<DType>(std::move(child));
  return d;
}

DType::DType(const DType& other) : kind_(other.kind_), size_(other.size_) {
  DType* dst = this;
  const DType* src = &other;
  while (src->child_) {
    const DType* s = src->child_.get();
    // A list kind is passed as Int8 and its real kind set just below, the same way the factories
    // build, so this loop alone decides each child.
    dst->child_ = std::make_unique<DType>(s->kind_ == Kind::FixedSizeList || s->kind_ == Kind::List
                                              ? Kind::Int8
                                              : s->kind_);
    dst->child_->kind_ = s->kind_;
    dst->child_->size_ = s->size_;
    dst = dst->child_.get();
    src = s;
  }
}

DType& DType::operator=(const DType& other) {
  if (this != &other) {
    // Copy first, then move in: if copying throws, *this keeps its old chain.
    DType copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DType& DType::operator=(DType&& other) noexcept {
  if (this != &other) {
    // The old chain is detached before taking other's, then freed one node at a time, each node's
    // child moved out first so no destructor recurses.
    std::unique_ptr<DType> old = std::move(child_);
    kind_ = other.kind_;
    size_ = other.size_;
    child_ = std::move(other.child_);
    while (old) {
      std::unique_ptr<DType> next = std::move(old->child_);
      old = std::move(next);
    }
  }
  return *this;
}

DType::~DType() {
  std::unique_ptr<DType> c = std::move(child_);
  while (c) {
    std::unique_ptr<DType> next = std::move(c->child_);
    c = std::move(next);
  }
}

bool DType::has_data_path() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Binary:
    case Kind::FixedSizeList:
    case Kind::List:
      return false;
    default:
      return true;
  }
}

const char* kind_name(DType::Kind kind) {
  switch (kind) {
    case DType::Kind::Bool: return "Bool";
    case DType::Kind::Int8: return "Int8";
    case DType::Kind::Int16: return "Int16";
    case DType::Kind::Int32: return "Int32";
    case DType::Kind::Int64: return "Int64";
    case DType::Kind::UInt8: return "UInt8";
    case DType::Kind::UInt16: return "UInt16";
    case DType::Kind::UInt32: return "UInt32";
    case DType::Kind::UInt64: return "UInt64";
    case DType::Kind::Float32: return "Float32";
    case DType::Kind::Float64: return "Float64";
    case DType::Kind::String: return "String";
    case DType::Kind::Binary: return "Binary";
    case DType::Kind::FixedSizeList: return "FixedSizeList";
    case DType::Kind::List: return "List";
    case DType::Kind::TimestampNs: return "TimestampNs";
  }
  return "?";
}

std::string DType::debug() const {
  std::string out;
  std::vector<const DType*> lists;
  const DType* d = this;
  // For a List of FixedSizeList(Int32, 4), the walk opens each level going down and the reverse
  // pass closes them, adding sizes: List { child: FixedSizeList { child: Int32, size: 4 } }.
  while (d->child_) {
    out += kind_name(d->kind_);
    out += " { child: ";
    lists.push_back(d);
    d = d->child_.get();
  }
  out += kind_name(d->kind_);
  for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
    if ((*it)->kind_ == Kind::FixedSizeList) {
      out += ", size: ";
      out += std::to_string((*it)->size_);
    }
    out += " }";
  }
  return out;
}

bool operator==(const DType& a, const DType& b) {
  const DType* x = &a;
  const DType* y = &b;
  while (true) {
    // size_ is compared at every level, not only for fixed-size lists; the chains match only if
    // they end at the same depth.
    if (x->kind_ != y->kind_ || x->size_ != y->size_) return false;
    if (!x->child_ || !y->child_) return !x->child_ && !y->child_;
    x = x->child_.get();
    y = y->child_.get();
  }
}

}  // namespace tavrin
