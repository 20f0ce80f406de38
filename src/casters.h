// The binding library, as the core module's units see it, with its casts of
// the module's two classes that Python can create without constructing. The
// units and their headers include the binding library only through this
// header, so no unit can instantiate the default casts instead.
#ifndef TRIVEX_EVAL_CASTERS_H_
#define TRIVEX_EVAL_CASTERS_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "kernels.h"

namespace coco_eval::COCOeval {
// Defined in dataset.h, which includes this header.
class LightweightDataset;
}  // namespace coco_eval::COCOeval

namespace pybind11 {
namespace detail {

// `Cls.__new__(Cls)` makes an instance whose native value was never
// constructed, and the binding library would hand out raw storage for it.
// Such an instance fits no argument (self included) until __init__ or
// __setstate__ has run, so it raises TypeError instead of reading garbage.
template <typename T>
class constructed_only_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    const type_info* info = get_type_info(typeid(T));
    if (info != nullptr && src && PyObject_TypeCheck(src.ptr(), info->type)) {
      auto* inst = reinterpret_cast<instance*>(src.ptr());
      // Look without allocating, unlike the base class.
      const value_and_holder v_h = inst->get_value_and_holder(info, false);
      if (!v_h || !v_h.holder_constructed()) return false;
    }
    return type_caster_base<T>::load(src, convert);
  }
};

template <>
class type_caster<coco_eval::COCOeval::ImageEvaluation>
    : public constructed_only_caster<coco_eval::COCOeval::ImageEvaluation> {};
template <>
class type_caster<coco_eval::COCOeval::LightweightDataset>
    : public constructed_only_caster<coco_eval::COCOeval::LightweightDataset> {
};

}  // namespace detail
}  // namespace pybind11

namespace coco_eval::COCOeval {

// The records of COCOevalAccumulate as the caller's objects hold them.
struct EvaluationList {
  std::vector<const ImageEvaluation*> records;
};

}  // namespace coco_eval::COCOeval

namespace pybind11 {
namespace detail {

// A sequence of ImageEvaluation, converted as a list of them would be, except
// that a None item stops the conversion at once with an empty RuntimeError:
// the items after it are not examined.
template <>
class type_caster<coco_eval::COCOeval::EvaluationList> {
 public:
  PYBIND11_TYPE_CASTER(
      coco_eval::COCOeval::EvaluationList,
      const_name("list[") +
          make_caster<coco_eval::COCOeval::ImageEvaluation>::name +
          const_name("]"));

  bool load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) ||
        isinstance<str>(src)) {
      return false;
    }
    const auto items = reinterpret_borrow<sequence>(src);
    value.records.clear();
    value.records.reserve(items.size());
    for (const auto& item : items) {
      if (item.is_none()) throw std::runtime_error("");
      make_caster<coco_eval::COCOeval::ImageEvaluation> record;
      if (!record.load(item, convert)) return false;
      value.records.push_back(
          &cast_op<const coco_eval::COCOeval::ImageEvaluation&>(record));
    }
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // TRIVEX_EVAL_CASTERS_H_
