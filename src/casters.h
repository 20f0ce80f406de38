// The binding library's casts of the module's two classes that Python can
// create without constructing. Every unit of the module includes this header
// first, so no unit can instantiate the default casts instead.
#ifndef TRIVEX_EVAL_CASTERS_H_
#define TRIVEX_EVAL_CASTERS_H_

#include <pybind11/pybind11.h>

#include <typeinfo>

#include "dataset.h"
#include "kernels.h"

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
    : public constructed_only_caster<coco_eval::COCOeval::LightweightDataset> {};

}  // namespace detail
}  // namespace pybind11

#endif  // TRIVEX_EVAL_CASTERS_H_
